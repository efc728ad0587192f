#include "vpn/control_reply.h"

#include <charconv>
#include <cstdio>
#include <optional>

#include "base/core/app_error.h"
#include "base/core/fs.h"

namespace mb::vpn {
namespace {

// /proc/net/tcp of a namespace with a few thousand sockets stays under this.
constexpr std::size_t kMaxSocketTable = 16 * 1024 * 1024;
constexpr const char* kListenState = "0A";

std::optional<std::string> readTable(const char* path) {
  try {
    return readFileBounded(path, kMaxSocketTable);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool loopbackOrAny(std::string_view hexAddress) {
  return hexAddress == "0100007F" || hexAddress == "00000000" ||
         hexAddress == "00000000000000000000000000000000" || hexAddress == "0000000000000000FFFF00000100007F" ||
         hexAddress == "00000000000000000000000001000000";
}

}  // namespace

Json interpretControlReply(long status, std::string_view body) {
  if (body.size() > kMaxControlReply || status < 100) throw AppError(kInvalidControlResponse);
  Json reply = jsonObject(body, kMaxControlReply);
  if (status == 200) return reply;
  if (const std::string* message = stringMember(reply, "message")) throw AppError(*message);
  throw AppError(kHelperRejected);
}

std::vector<std::uint32_t> listenerOwners(std::string_view table, std::uint16_t port) {
  std::vector<std::uint32_t> owners;
  char portHex[5];
  std::snprintf(portHex, sizeof portHex, "%04X", port);
  std::size_t at = table.find('\n');  // past the header line
  while (at != std::string_view::npos && at < table.size()) {
    const std::size_t end = table.find('\n', at + 1);
    std::string_view line = table.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1);
    at = end;
    std::vector<std::string_view> fields;
    for (std::size_t i = 0; i < line.size() && fields.size() < 8;) {
      while (i < line.size() && line[i] == ' ') ++i;
      const std::size_t start = i;
      while (i < line.size() && line[i] != ' ') ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() < 8 || fields[3] != kListenState) continue;
    const std::size_t colon = fields[1].find(':');
    if (colon == std::string_view::npos || fields[1].substr(colon + 1) != portHex) continue;
    if (!loopbackOrAny(fields[1].substr(0, colon))) continue;
    std::uint32_t uid = 0;
    const auto [end2, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
    if (ec != std::errc() || end2 != fields[7].data() + fields[7].size()) {
      owners.push_back(UINT32_MAX);  // unreadable: never root
    } else {
      owners.push_back(uid);
    }
  }
  return owners;
}

void requireRootListener() {
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const std::optional<std::string> table = readTable(path);
    if (!table) {
      if (std::string_view(path).ends_with("6")) continue;  // a kernel without IPv6
      throw AppError(kInvalidControlResponse);               // the owner cannot be checked
    }
    for (std::uint32_t owner : listenerOwners(*table, kHelperControlPort)) {
      if (owner != 0) throw AppError(kInvalidControlResponse);
    }
  }
}

}  // namespace mb::vpn
