/*
 * Converts the recovery journal to one JSON object and back. Decoding first builds the whole
 * Journal, where a missing key or wrong JSON type throws the JSON layer's error, and only then
 * checks values, where a broken rule throws an AppError. Those value checks admit just the route
 * shapes a plan is made of, which limits what recovery can be told to delete. Encoding checks
 * nothing and relies on its caller for a sound journal.
 */
#include "netplan/journal_codec.h"

#include <cstdint>
#include <limits>

#include "base/core/app_error.h"
#include "base/core/json_util.h"

namespace mb::netplan {
namespace {

const Json& required(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (!value) throw JsonSyntaxError();
  return *value;
}

// A JSON integer; values beyond int's range become a value no rule accepts.
int integer(const Json& object, const char* key) {
  const Json& value = required(object, key);
  // The parser stores non-negative integers as unsigned, and is_number_integer() is true for those
  // as well, so this test comes first. Clamping matters: 4294967297 becomes 2147483647, whereas a
  // plain cast would wrap it to 1 and pass as a valid version.
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    return n > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                            : static_cast<int>(n);
  }
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    // Only negative numbers get here from parsed text, so the lower bound alone needs a clamp.
    return n < std::numeric_limits<int>::min() ? std::numeric_limits<int>::min() : static_cast<int>(n);
  }
  throw JsonSyntaxError();
}

std::string text(const Json& value) {
  if (!value.is_string()) throw JsonSyntaxError();
  return value.get<std::string>();
}

std::string text(const Json& object, const char* key) { return text(required(object, key)); }

const Json& array(const Json& object, const char* key) {
  const Json& value = required(object, key);
  if (!value.is_array()) throw JsonSyntaxError();
  return value;
}

bool validState(int state) { return state >= kStatePlanned && state <= kStateUndone; }

Route decodeRoute(const Json& object) {
  if (!object.is_object()) throw JsonSyntaxError();
  Route route;
  route.family = integer(object, "family");
  route.destination = text(object, "destination");
  route.prefix = integer(object, "prefix");
  // An absent key and an explicit null both mean no gateway; encodeJournal() leaves the key out.
  const Json* gateway = member(object, "gateway");
  if (gateway && !gateway->is_null()) route.gateway = text(*gateway);
  route.interface = text(object, "interface");
  route.state = integer(object, "state");
  return route;
}

Service decodeService(const Json& object) {
  if (!object.is_object()) throw JsonSyntaxError();
  Service service;
  service.name = text(object, "name");
  for (const Json& server : array(object, "dns")) service.dns.push_back(text(server));
  service.state = integer(object, "state");
  return service;
}

bool validRoute(const Route& route, const std::string& tunnel) {
  if (route.family == 4) {
    if (route.prefix != 32 &&
        !(route.prefix == 1 && (route.destination == "0.0.0.0" || route.destination == "128.0.0.0"))) {
      return false;
    }
  } else if (route.prefix != 128 &&
             !(route.prefix == 1 && route.family == 6 && (route.destination == "::" || route.destination == "8000::"))) {
    return false;
  }
  // Text that is no address gives an empty optional, which differs from any number. This also
  // stops a stray family such as 5, which passes the branch above with prefix 128.
  if (family(route.destination) != route.family) return false;
  if (!validInterface(route.interface) || !validState(route.state)) return false;
  if (route.gateway && family(*route.gateway) != route.family) return false;
  if (route.isHost() && !route.gateway) return false;
  // Ties the capture routes to the tunnel named in the same journal, so recovery cannot be pointed
  // at a /1 route on another interface.
  if (route.prefix == 1 && route.interface != tunnel) return false;
  return true;
}

bool validService(const Service& service) {
  // The qualified call reaches the name check of the enclosing namespace; an unqualified one would
  // find only this function. An empty server list is valid: the service had none.
  if (!netplan::validService(service.name) || service.dns.size() > kMaxSavedDnsServers) return false;
  for (const std::string& server : service.dns) {
    if (!family(server)) return false;
  }
  return validState(service.state);
}

}  // namespace

std::string encodeJournal(const Journal& journal) {
  Json routes = Json::array();
  for (const Route& route : journal.routes) {
    Json object = {{"family", route.family},
                   {"destination", route.destination},
                   {"prefix", route.prefix},
                   {"interface", route.interface},
                   {"state", route.state}};
    if (route.gateway) object["gateway"] = *route.gateway;
    routes.push_back(std::move(object));
  }
  Json services = Json::array();
  for (const Service& service : journal.services) {
    services.push_back({{"name", service.name}, {"dns", service.dns}, {"state", service.state}});
  }
  return writeJson({{"version", journal.version},
                    {"interface", journal.interface},
                    {"routes", std::move(routes)},
                    {"services", std::move(services)}});
}

Journal decodeJournal(std::string_view bytes) {
  Json document = parseJson(bytes);
  if (!document.is_object()) throw JsonSyntaxError();
  Journal journal;
  journal.version = integer(document, "version");
  journal.interface = text(document, "interface");
  for (const Json& route : array(document, "routes")) journal.routes.push_back(decodeRoute(route));
  for (const Json& service : array(document, "services")) journal.services.push_back(decodeService(service));

  // The tunnel name is settled before the records, because validRoute() compares interfaces with
  // it.
  if (journal.version != kJournalVersion || !validTunnel(journal.interface) ||
      journal.routes.size() > kMaxJournalRoutes || journal.services.size() > kMaxJournalServices) {
    throw AppError("Invalid network recovery journal.");
  }
  for (const Route& route : journal.routes) {
    if (!validRoute(route, journal.interface)) throw AppError("Invalid route recovery record.");
  }
  for (const Service& service : journal.services) {
    if (!validService(service)) throw AppError("Invalid DNS recovery record.");
  }
  return journal;
}

}  // namespace mb::netplan
