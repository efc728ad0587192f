/*
 * Reads and changes Linux routes by running ip, and recasts its JSON answers as the RouteInfo
 * fields and flag words that the shared ownership checks read. A lookup goes from the command's
 * output through the JSON parser and preferredRoute() to a single answer, or to none when ip
 * reports no route. Changes are all built by routeChange(), and add() reads the route back before
 * it returns. No routing state is kept between calls, so each decision rests on a fresh read. A
 * reply of unexpected shape throws rather than counting as a missing route.
 */
#include "netplan/linux_tools.h"

#include <fstream>
#include <map>

#include "base/core/app_error.h"
#include "base/core/ascii.h"
#include "base/core/json_util.h"
#include "netplan/internal.h"
#include "netplan/tool_runner.h"

namespace mb::netplan {
namespace {

// rtnetlink route types and protocols (linux/rtnetlink.h).
constexpr int kTypeUnicast = 1;
constexpr int kTypeBlackhole = 6;
constexpr int kTypeUnreachable = 7;
constexpr int kTypeProhibit = 8;
constexpr int kTypeThrow = 9;
constexpr int kProtoRedirect = 1;
constexpr int kProtoBoot = 3;
constexpr int kProtoStatic = 4;

// The text names a missing route ("not in table", "no route to host", ...):
// ip's answers, and the kernel's, when a read finds nothing to report.
bool isMissingRouteDiagnostic(std::string_view text) {
  // Both sides are lower case, so "RTNETLINK answers: Network is unreachable" matches "network is
  // unreachable" wherever it stands in the output.
  std::string folded = asciiLower(text);
  for (const char* phrase : {"not in table", "not found", "route has not been found", "network is unreachable",
                             "no route to host"}) {
    if (folded.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// Routes without a device (reject and blackhole routes) belong to the
// loopback device inside the kernel.
constexpr const char* kRejectDevice = "lo";

[[noreturn]] void unknownResponse() { throw AppError("The routing utility returned an unknown route response."); }

// A numeric field of ip -N output ("210" or 210), or a name ip printed anyway.
int numberOrName(const Json* value, const std::map<std::string, int>& names, int absent) {
  if (!value) return absent;
  if (value->is_number_integer()) {
    auto n = value->get<std::int64_t>();
    // -1 equals none of the type or protocol constants, so an out-of-range number, like an unknown
    // name below, earns the route no special flag word instead of failing the read.
    return n < 0 || n > 0xffff ? -1 : static_cast<int>(n);
  }
  if (!value->is_string()) unknownResponse();
  const std::string& text = value->get_ref<const std::string&>();
  // Five digits at most keep std::stoi within int; a longer run of digits falls through to the
  // name lookup and ends as -1.
  if (!text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos) {
    return std::stoi(text);
  }
  auto it = names.find(text);
  return it == names.end() ? -1 : it->second;
}

const std::map<std::string, int>& typeNames() {
  static const std::map<std::string, int> names{{"unicast", kTypeUnicast}, {"blackhole", kTypeBlackhole},
                                                {"unreachable", kTypeUnreachable}, {"prohibit", kTypeProhibit},
                                                {"throw", kTypeThrow}};
  return names;
}

const std::map<std::string, int>& protocolNames() {
  static const std::map<std::string, int> names{
      {"redirect", kProtoRedirect}, {"kernel", 2}, {"boot", kProtoBoot}, {"static", kProtoStatic}};
  return names;
}

Json parseIpJson(std::string_view json) {
  try {
    Json value = parseJson(json);
    if (!value.is_array()) unknownResponse();
    return value;
  } catch (const JsonSyntaxError&) {
    unknownResponse();
  }
}

RouteInfo routeInfoFromEntry(const Json& entry, int protocol) {
  // A multipath entry carries several next hops, while RouteInfo has room for one interface and
  // one gateway, so it is refused rather than cut down to one path.
  if (!entry.is_object() || member(entry, "nexthops")) unknownResponse();
  const std::string* dst = stringMember(entry, "dst");
  if (!dst) unknownResponse();
  int type = numberOrName(member(entry, "type"), typeNames(), kTypeUnicast);
  int routeProtocol = numberOrName(member(entry, "protocol"), protocolNames(), 0);
  bool reject = type == kTypeUnreachable || type == kTypeProhibit || type == kTypeThrow;
  bool blackhole = type == kTypeBlackhole;

  RouteInfo info;
  info.fields["destination"] = *dst;
  if (const std::string* dev = stringMember(entry, "dev")) {
    info.fields["interface"] = *dev;
  } else if (reject || blackhole) {
    info.fields["interface"] = kRejectDevice;
  } else {
    unknownResponse();
  }
  const std::string* gateway = stringMember(entry, "gateway");
  if (gateway) info.fields["gateway"] = *gateway;
  if (const Json* metric = member(entry, "metric"); metric && metric->is_number_unsigned()) {
    info.fields["metric"] = std::to_string(metric->get<std::uint64_t>());
  }

  bool up = true;
  if (const Json* flags = member(entry, "flags")) {
    if (!flags->is_array()) unknownResponse();
    for (const Json& flag : *flags) {
      if (flag.is_string() && (flag == "linkdown" || flag == "dead")) up = false;
    }
  }
  std::vector<std::string> words;
  if (up) words.push_back("UP");
  if (gateway) words.push_back("GATEWAY");
  // ip prints a full-length prefix without a slash, so a bare address is a host route. "default"
  // has no slash either but is a network, hence the second test.
  if (dst->find('/') == std::string::npos && *dst != "default") words.push_back("HOST");
  if (routeProtocol == kProtoBoot || routeProtocol == kProtoStatic || routeProtocol == protocol) {
    words.push_back("STATIC");
  }
  if (routeProtocol == protocol) words.push_back("PROTO2");
  if (reject) words.push_back("REJECT");
  if (blackhole) words.push_back("BLACKHOLE");
  if (routeProtocol == kProtoRedirect) words.push_back("DYNAMIC");
  std::string text = "<";
  for (std::size_t i = 0; i < words.size(); ++i) text += (i ? "," : "") + words[i];
  info.fields["flags"] = text + ">";
  return info;
}

std::uint64_t metricOf(const RouteInfo& info) {
  std::string metric = info.value("metric");
  return metric.empty() ? 0 : std::stoull(metric);
}

bool isDefaultRule(const Json& rule) {
  if (!rule.is_object()) return false;
  // An extra key, such as a mark or an input interface, narrows or alters the rule, so its
  // presence alone makes the rule foreign, even at a default priority.
  for (const auto& [key, value] : rule.items()) {
    if (key != "priority" && key != "src" && key != "table") return false;
  }
  const Json* priority = member(rule, "priority");
  const std::string* src = stringMember(rule, "src");
  const std::string* table = stringMember(rule, "table");
  if (!priority || !priority->is_number_integer() || !src || *src != "all" || !table) return false;
  auto p = priority->get<std::int64_t>();
  // Priority and table must match as a pair: 32766 with table 254 is a default rule, 32766 with
  // table 100 is not. Tables are accepted by number or by name.
  return (p == 0 && (*table == "255" || *table == "local")) || (p == 32766 && (*table == "254" || *table == "main")) ||
         (p == 32767 && (*table == "253" || *table == "default"));
}

const char* familyOption(int family) { return family == 4 ? "-4" : "-6"; }

}  // namespace

std::vector<RouteInfo> routeInfosFromIpJson(std::string_view json, int protocol) {
  std::vector<RouteInfo> entries;
  for (const Json& entry : parseIpJson(json)) entries.push_back(routeInfoFromEntry(entry, protocol));
  return entries;
}

std::optional<RouteInfo> preferredRoute(const std::vector<RouteInfo>& entries) {
  const RouteInfo* best = nullptr;
  for (const RouteInfo& entry : entries) {
    // Only a strictly better entry replaces the current best, so the first one listed wins a full
    // tie. With metrics 100, absent and 0, the absent one is chosen unless only the last has
    // PROTO2.
    if (!best || metricOf(entry) < metricOf(*best) ||
        (metricOf(entry) == metricOf(*best) && entry.hasFlag("PROTO2") && !best->hasFlag("PROTO2"))) {
      best = &entry;
    }
  }
  return best ? std::optional<RouteInfo>(*best) : std::nullopt;
}

bool hasForeignRules(std::string_view json) {
  for (const Json& rule : parseIpJson(json)) {
    if (!isDefaultRule(rule)) return true;
  }
  return false;
}

LinuxTools::LinuxTools(std::unique_ptr<DnsBackend> dns, LinuxToolsOptions options)
    : dns_(std::move(dns)), options_(std::move(options)) {}

std::optional<RouteInfo> LinuxTools::lookup(int family, const std::string& target) {
  std::vector<std::string> args{"-N", "-d", "-j", familyOption(family), "route"};
  if (target == "default") {
    args.insert(args.end(), {"show", "table", "main", "exact", family == 4 ? "0.0.0.0/0" : "::/0"});
  } else if (target.find('/') != std::string::npos) {
    // `get` would answer for one address, not for the prefix.
    args.insert(args.end(), {"show", "table", "main", "exact", target});
  } else {
    // fibmatch returns the table entry that matched instead of the resolved path. An address
    // reached only through the default route is thus answered as "default"; a plain get would echo
    // the address and make it look like a host route.
    args.insert(args.end(), {"get", "fibmatch", target});
  }
  ToolResult result = executeResult(options_.ipPath, args);
  // The text is tested before the status because ip also exits with an error when there is no
  // route. In the other order, an absent route would throw instead of giving nothing.
  if (isMissingRouteDiagnostic(result.output)) return std::nullopt;
  if (result.status != 0) throw AppError("Could not inspect the existing routing table.");
  std::optional<RouteInfo> answer = preferredRoute(routeInfosFromIpJson(result.output, options_.protocol));
  if (answer && !validInterface(answer->value("interface"))) unknownResponse();
  return answer;
}

std::optional<RouteInfo> LinuxTools::defaultRoute(int family) {
  std::optional<RouteInfo> answer = lookup(family, "default");
  if (!answer) return std::nullopt;
  std::string interface = answer->value("interface");
  if (validInterface(interface) && !interface.starts_with("utun")) return answer;
  throw AppError("The default route belongs to another tunnel. Disconnect it first.");
}

// Shared by adds and deletes so that both describe a route in the same way. Naming the protocol
// restricts a delete to the plan's own routes; removeClone() leaves it out because the clone was
// not added by the plan and may carry another protocol. A capture route has no gateway and is
// bound by device alone.
std::vector<std::string> LinuxTools::routeChange(const char* verb, const Route& route, bool withProtocol) const {
  std::vector<std::string> args{familyOption(route.family), "route", verb, route.target()};
  if (route.gateway) args.insert(args.end(), {"via", *route.gateway});
  args.insert(args.end(), {"dev", route.interface});
  if (withProtocol) args.insert(args.end(), {"proto", std::to_string(options_.protocol)});
  args.insert(args.end(), {"table", "main"});
  return args;
}

void LinuxTools::add(const Route& route) {
  // Add the route; a host route hidden by a kernel cache clone replaces the clone once.
  try {
    execute(options_.ipPath, routeChange("add", route, true));
  } catch (...) {
    // Only a host route can be hidden by a cache clone, so a failed add of a network route goes
    // straight to the caller.
    if (!route.isHost()) throw;
    std::exception_ptr addError = std::current_exception();
    std::optional<RouteInfo> answer = lookup(route.family, route.target());
    // If no replaceable clone explains the failure, the caller gets the error of the add itself,
    // not one about clones.
    if (!answer || !replaceableClone(*answer, route)) std::rethrow_exception(addError);
    removeClone(*answer, route);
    execute(options_.ipPath, routeChange("add", route, true));
  }
  // Confirm by read-back; a scoped clone that still hides the route is replaced once more.
  std::optional<RouteInfo> answer = lookup(route.family, route.target());
  if (!answer) throw AppError("The operating system did not confirm the requested owned route.");
  if (owns(*answer, route)) return;
  if (answer->hasFlag("IFSCOPE") && replaceableClone(*answer, route)) {
    removeClone(*answer, route);
    answer = lookup(route.family, route.target());
    if (answer && owns(*answer, route)) return;
  }
  throw AppError("The operating system did not confirm the requested owned route.");
}

// Gateway, device and protocol are all named, so a route to the same target that differs in one of
// them is not what this delete asks for.
void LinuxTools::deleteOwned(const Route& route) { execute(options_.ipPath, routeChange("del", route, true)); }

void LinuxTools::removeClone(const RouteInfo& clone, const Route& route) {
  if (!replaceableClone(clone, route)) throw AppError("The server cache route changed before replacement.");
  execute(options_.ipPath, routeChange("del", route, false));
}

std::string LinuxTools::readJson(std::vector<std::string> args) const {
  ToolResult result = executeResult(options_.ipPath, args);
  // Unlike lookup(), no message is excused here: a failed rule read must not pass for an empty
  // rule list.
  if (result.status != 0) throw AppError("Could not inspect the existing routing table.");
  return result.output;
}

bool LinuxTools::foreignPolicyRules() {
  if (hasForeignRules(readJson({"-N", "-j", "-4", "rule", "show"}))) return true;
  // The IPv6 rules are read only when IPv6 is on, since a kernel without the protocol has no such
  // list to show.
  return ipv6Enabled() && hasForeignRules(readJson({"-N", "-j", "-6", "rule", "show"}));
}

bool LinuxTools::ipv6Enabled() {
  std::ifstream file(options_.ipv6DisabledPath);
  std::string value;
  // A kernel without IPv6 has no such file, so a missing or empty file means disabled. Otherwise
  // only "1" does: "0" gives true.
  if (!file || !std::getline(file, value)) return false;
  return trimSpace(value) != "1";
}

std::shared_ptr<NetTools> makeLinuxTools(const std::string& tunnel) {
  return std::make_shared<LinuxTools>(chooseDnsBackend("/etc/resolv.conf", tunnel));
}

}  // namespace mb::netplan
