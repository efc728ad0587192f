/*
 * Parses addresses and route answers, and decides from their text fields whether a route on the
 * system matches, belongs to or may be replaced by a given route. Addresses are compared as bytes,
 * so different spellings of one address match. The flag tests all read the upper-case word set
 * built from the answer's "flags" field, and ownership and clone tests combine those words with
 * the exact destination match. Nothing here keeps state or changes the system, and a field that is
 * missing reads as an empty string.
 */
#include "netplan/route_model.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "base/core/ascii.h"
#include "netplan/internal.h"

namespace mb::netplan {
namespace {

// Parses the text with inet_pton into a zeroed 16-byte buffer.
std::optional<std::array<unsigned char, 16>> addressBytes(std::string_view text, int family) {
  // An IPv4 address fills only the first four bytes; the zeroed rest lets whole arrays be compared
  // for either family.
  std::array<unsigned char, 16> bytes{};
  std::string copy(text);
  // inet_pton stops at the first NUL, so without this check text with a valid address before a NUL
  // would pass.
  if (copy.find('\0') != std::string::npos) return std::nullopt;
  if (inet_pton(family == 4 ? AF_INET : AF_INET6, copy.c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

// Nine digits at most, so the largest value, 999999999, fits an int and std::stoi cannot throw.
bool isDecimal(std::string_view text) {
  return !text.empty() && text.size() <= 9 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool hasAny(const std::set<std::string>& flags, std::initializer_list<const char*> words) {
  for (const char* word : words) {
    if (flags.count(word)) return true;
  }
  return false;
}

}  // namespace

bool Route::isHost() const { return prefix == hostPrefix(family); }

std::string Route::target() const {
  return isHost() ? destination : destination + "/" + std::to_string(prefix);
}

int hostPrefix(int family) { return family == 4 ? 32 : 128; }

std::string RouteInfo::value(const std::string& key) const {
  auto it = fields.find(key);
  return it == fields.end() ? std::string() : it->second;
}

std::set<std::string> RouteInfo::flags() const {
  // "<UP, host>" loses its outer brackets, splits at the comma and gives the set HOST, UP. Callers
  // must therefore ask for upper-case words.
  std::string text = value("flags");
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && (text[begin] == '<' || text[begin] == '>')) ++begin;
  while (end > begin && (text[end - 1] == '<' || text[end - 1] == '>')) --end;
  std::set<std::string> words;
  for (const std::string& piece : split(std::string_view(text).substr(begin, end - begin), ',')) {
    if (piece.empty()) continue;
    words.insert(asciiUpper(trimHorizontal(piece)));
  }
  return words;
}

bool RouteInfo::hasFlag(std::string_view word) const { return flags().count(std::string(word)) != 0; }

std::optional<int> family(std::string_view text) {
  std::vector<std::string> pieces = split(text, '%');
  if (pieces.size() == 1) {
    if (addressBytes(pieces[0], 4)) return 4;
    if (addressBytes(pieces[0], 6)) return 6;
    return std::nullopt;
  }
  if (pieces.size() == 2 && validInterface(pieces[1]) && addressBytes(pieces[0], 6)) return 6;
  return std::nullopt;
}

bool equivalent(std::string_view a, std::string_view b) {
  std::optional<int> familyA = family(a);
  std::optional<int> familyB = family(b);
  // Text that is no address equals nothing, not even itself, so an absent gateway or mask read as
  // "" never matches.
  if (!familyA || !familyB || *familyA != *familyB) return false;
  // The scope is cut off because inet_pton is given the bare address; family() has already checked
  // it.
  auto bytesA = addressBytes(a.substr(0, a.find('%')), *familyA);
  auto bytesB = addressBytes(b.substr(0, b.find('%')), *familyB);
  return bytesA && bytesB && *bytesA == *bytesB;
}

bool validInterface(std::string_view name) {
  if (name.empty() || name.size() > kMaxInterfaceBytes || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

bool validTunnel(std::string_view name) {
  // The length test also demands a digit, since all_of is true for an empty range: "utun" fails,
  // "utun4" passes.
  if (!name.starts_with("utun") || name.size() <= 4 || name.size() > kMaxInterfaceBytes) return false;
  return std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool validService(std::string_view name) {
  // The explicit length 3 keeps the leading NUL in the searched set; as a plain literal it would
  // end there and be empty.
  return !name.empty() && name.size() <= kMaxServiceBytes &&
         name.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

bool isTunnelName(std::string_view name) { return name.starts_with("utun") || name.starts_with("tun"); }

bool exact(const RouteInfo& info, std::string_view destination, int prefix, int family) {
  std::vector<std::string> pieces = split(info.value("destination"), '/');
  // Relies on split returning at least one piece even when the destination is missing.
  std::string address = pieces[0];
  if (address == "default") address = family == 4 ? "0.0.0.0" : "::";
  if (family == 4 && address == "0") address = "0.0.0.0";
  if (!equivalent(address, destination)) return false;
  if (pieces.size() == 2) return isDecimal(pieces[1]) && std::stoi(pieces[1]) == prefix;
  if (prefix == hostPrefix(family)) return info.hasFlag("HOST");
  if (prefix == 1) {
    std::string mask = info.has("mask") ? info.value("mask") : info.value("netmask");
    return equivalent(mask, family == 4 ? "128.0.0.0" : "8000::");
  }
  // Any other prefix length is accepted only when the answer spells it out.
  return false;
}

bool owns(const RouteInfo& info, const Route& route) {
  std::set<std::string> flags = info.flags();
  if (!flags.count("PROTO2") || !flags.count("STATIC") || flags.count("WASCLONED")) return false;
  if (info.value("interface") != route.interface) return false;
  if (!exact(info, route.destination, route.prefix, route.family)) return false;
  // An interface-only route is recognised by the missing GATEWAY flag; the text of the gateway
  // field is not consulted.
  if (!route.gateway) return !flags.count("GATEWAY");
  return equivalent(info.value("gateway"), *route.gateway);
}

bool usableFlags(const RouteInfo& info) {
  std::set<std::string> flags = info.flags();
  return flags.count("UP") && !hasAny(flags, {"REJECT", "BLACKHOLE"});
}

// Does not test UP, REJECT or BLACKHOLE; that is left to usableFlags.
bool stableHostBypass(const RouteInfo& info) {
  std::set<std::string> flags = info.flags();
  return flags.count("HOST") && flags.count("STATIC") &&
         !hasAny(flags, {"WASCLONED", "DYNAMIC", "MODIFIED", "IFSCOPE"});
}

bool ephemeralHostClone(const RouteInfo& info) {
  std::set<std::string> flags = info.flags();
  return flags.count("HOST") && flags.count("WASCLONED") &&
         !hasAny(flags, {"STATIC", "PROTO1", "PROTO2", "PROTO3", "DYNAMIC", "MODIFIED", "REJECT", "BLACKHOLE"});
}

// A route without a gateway is never replaceable, because the "" put in its place equals no
// address.
bool replaceableClone(const RouteInfo& info, const Route& route) {
  return route.isHost() && ephemeralHostClone(info) && usableFlags(info) &&
         info.value("interface") == route.interface &&
         equivalent(info.value("gateway"), route.gateway.value_or("")) &&
         exact(info, route.destination, route.prefix, route.family);
}

}  // namespace mb::netplan
