/*
 * Reduces the system's default routes to one comparable string. defaultFingerprint() runs the ip
 * tool once per address family, and exactDefaultRows() turns each JSON answer into gateway and
 * interface rows, which are then joined with newlines. An answer that cannot be parsed throws
 * instead of yielding no rows, so it is not mistaken for a missing route.
 */
#include "helper/default_route.h"

#include <algorithm>

#include "base/core/app_error.h"
#include "base/core/json_util.h"
#include "netplan/route_model.h"
#include "netplan/tool_runner.h"

namespace mb::helper {
namespace {

constexpr const char* kIp = "/sbin/ip";

// One gateway row, unless the interface is a tunnel.
void addRow(std::vector<std::string>& rows, const Json& gateway, const Json& device) {
  if (!device.is_string()) throw AppError(kUnknownDefaultRow);
  const std::string& interface = device.get_ref<const std::string&>();
  if (!netplan::validInterface(interface)) throw AppError(kUnknownDefaultInterface);
  // Tested before the gateway, so a tunnel's row is dropped even when its gateway is not a string.
  if (interface.starts_with("utun")) return;
  if (!gateway.is_string()) throw AppError(kUnknownDefaultRow);
  rows.push_back(gateway.get<std::string>() + "\t" + interface);
}

std::string familyRows(const char* family) {
  const std::string output = netplan::execute(kIp, {"-j", family, "route", "show", "table", "main", "default"});
  const std::vector<std::string> rows = exactDefaultRows(output);
  std::string text;
  for (const std::string& row : rows) text += (text.empty() ? "" : "\n") + row;
  return text;
}

}  // namespace

std::vector<std::string> exactDefaultRows(std::string_view ipJson) {
  Json table;
  try {
    table = parseJson(ipJson);
  } catch (const std::exception&) {
    throw AppError(kUnknownRouteResponse);
  }
  if (!table.is_array()) throw AppError(kUnknownRouteResponse);
  std::vector<std::string> rows;
  for (const Json& route : table) {
    const std::string* destination = stringMember(route, "dst");
    if (!route.is_object() || destination == nullptr || *destination != "default") throw AppError(kUnknownDefaultRow);
    // A multipath route gives a row for each hop with a gateway; its own top-level gateway and dev
    // are not read.
    if (const Json* hops = member(route, "nexthops")) {
      if (!hops->is_array()) throw AppError(kUnknownDefaultRow);
      for (const Json& hop : *hops) {
        if (!hop.is_object()) throw AppError(kUnknownDefaultRow);
        const Json* gateway = member(hop, "gateway");
        const Json* device = member(hop, "dev");
        if (device == nullptr) throw AppError(kUnknownDefaultRow);
        if (gateway != nullptr) addRow(rows, *gateway, *device);
      }
      continue;
    }
    const Json* gateway = member(route, "gateway");
    const Json* device = member(route, "dev");
    if (device == nullptr) {
      // unreachable, prohibit or blackhole defaults lead nowhere physical.
      if (gateway == nullptr && member(route, "type") != nullptr) continue;
      throw AppError(kUnknownDefaultRow);
    }
    // A route without a gateway adds no row, but its interface must still have a valid name.
    if (gateway != nullptr) {
      addRow(rows, *gateway, *device);
    } else if (!device->is_string() || !netplan::validInterface(device->get_ref<const std::string&>())) {
      throw AppError(device->is_string() ? kUnknownDefaultInterface : kUnknownDefaultRow);
    }
  }
  // Sorting hides the tool's output order and puts equal rows side by side, as unique() needs. Two
  // routes that differ only in metric become one row.
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

std::string defaultFingerprint() {
  const std::string v4 = familyRows("-4");
  const std::string v6 = familyRows("-6");
  if (v4.empty() && v6.empty()) throw AppError(kNoPhysicalDefault);
  // The newline stays when one family is empty, so an IPv4 row alone ends with it and an IPv6 row
  // alone starts with it.
  return v4 + "\n" + v6;
}

}  // namespace mb::helper
