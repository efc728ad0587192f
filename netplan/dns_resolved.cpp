/*
 * Drives systemd-resolved by running resolvectl and reading its text output. The functions in the
 * resolved namespace only build commands or parse strings; the class methods turn a service name
 * into a link, hand the commands to execute and parse what comes back. In dns and setDNS, a name
 * that interfaceOf rejects throws before a command is run. setDNS ends by querying the link again,
 * so the servers must come back in the order they were sent.
 */
#include "netplan/dns_resolved.h"

#include "base/core/app_error.h"
#include "base/core/json_util.h"
#include "netplan/internal.h"
#include "netplan/route_model.h"
#include "netplan/tool_runner.h"

namespace mb::netplan {
namespace resolved {

std::string serviceFor(std::string_view interface) {
  return validInterface(interface) ? std::string(kLinkServicePrefix) + std::string(interface) : std::string();
}

std::string interfaceOf(std::string_view service) {
  if (!service.starts_with(kLinkServicePrefix)) return {};
  std::string_view interface = service.substr(kLinkServicePrefix.size());
  return validInterface(interface) ? std::string(interface) : std::string();
}

Command readDns(const std::string& link) { return {kResolvectlPath, {"dns", link}}; }

std::vector<Command> setDns(const std::string& link, const std::vector<std::string>& servers) {
  // Without servers the "dns" command below would be identical to the query of readDns and clear
  // nothing. "revert" also undoes the domain and default-route settings.
  if (servers.empty()) return {{kResolvectlPath, {"revert", link}}};
  Command dns{kResolvectlPath, {"dns", link}};
  dns.args.insert(dns.args.end(), servers.begin(), servers.end());
  return {dns, {kResolvectlPath, {"domain", link, "~."}}, {kResolvectlPath, {"default-route", link, "true"}}};
}

Command flushCaches() { return {kResolvectlPath, {"flush-caches"}}; }

Command listLinks(const std::string& ipPath) { return {ipPath, {"-j", "link", "show"}}; }

std::vector<std::string> parseDns(std::string_view output) {
  std::string text = trimSpace(output);
  std::size_t colon = text.find("):");
  if (!text.starts_with("Link ") || colon == std::string::npos || text.find('\n') != std::string::npos) {
    throw AppError("Unexpected DNS configuration.");
  }
  std::vector<std::string> servers;
  for (const std::string& token : split(trimSpace(std::string_view(text).substr(colon + 2)), ' ')) {
    // A link without servers leaves an empty remainder, which split returns as one empty piece;
    // skipping it yields an empty list. Repeated spaces are absorbed the same way.
    if (token.empty()) continue;
    if (!family(token) || servers.size() == kMaxDnsServers) throw AppError("Unexpected DNS configuration.");
    servers.push_back(token);
  }
  return servers;
}

std::vector<std::string> parseTunnelLinks(std::string_view json) {
  Json links;
  try {
    links = parseJson(json);
  } catch (const AppError&) {
    // The parser's own error is replaced, so callers see one message for malformed JSON and for an
    // unexpected structure.
    throw AppError("Unexpected network service list.");
  }
  if (!links.is_array()) throw AppError("Unexpected network service list.");
  std::vector<std::string> names;
  for (const Json& link : links) {
    const std::string* name = stringMember(link, "ifname");
    // One entry without a name rejects the whole list, whereas a named link that is not a tunnel
    // is just left out.
    if (!name) throw AppError("Unexpected network service list.");
    if (validTunnel(*name)) names.push_back(serviceFor(*name));
  }
  return names;
}

}  // namespace resolved

std::vector<std::string> ResolvedDns::serviceNames(bool includeDisabled) {
  // Answers from the configured name without running a command, so the link need not exist yet.
  if (!includeDisabled) return {resolved::serviceFor(tunnel_)};
  return resolved::parseTunnelLinks(execute(resolved::listLinks(ipPath_)));
}

// Judges only the form of the name; it does not ask whether the link exists or is up.
bool ResolvedDns::serviceActive(const std::string& name) { return !resolved::interfaceOf(name).empty(); }

std::vector<std::string> ResolvedDns::dns(const std::string& name) {
  std::string link = resolved::interfaceOf(name);
  if (link.empty()) throw AppError("Unexpected DNS configuration.");
  return resolved::parseDns(execute(resolved::readDns(link)));
}

void ResolvedDns::setDNS(const std::vector<std::string>& servers, const std::string& name) {
  std::string link = resolved::interfaceOf(name);
  if (link.empty()) throw AppError("Unexpected DNS configuration.");
  for (const Command& command : resolved::setDns(link, servers)) execute(command);
  confirmDns(dns(name), servers);
}

void ResolvedDns::flush() {
  execute(resolved::flushCaches());
}

}  // namespace mb::netplan
