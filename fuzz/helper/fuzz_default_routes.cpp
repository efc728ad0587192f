// The default-route reader on arbitrary `ip -j` text: rows it returns are
// sorted "gateway<TAB>interface" pairs with a valid interface name.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/core/app_error.h"
#include "helper/default_route.h"
#include "netplan/route_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const auto rows = mb::helper::exactDefaultRows(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!std::is_sorted(rows.begin(), rows.end())) __builtin_trap();
    for (const std::string& row : rows) {
      const std::size_t tab = row.rfind('\t');
      if (tab == std::string::npos || !mb::netplan::validInterface(row.substr(tab + 1))) __builtin_trap();
    }
  } catch (const mb::AppError&) {
  }
  return 0;
}
