/*
 * Writes the VPN service's typed results as JSON through overloads of toJson. Required fields
 * stand in the initialiser lists and optional ones go through put; the node list and the latency
 * report share nodesJson.
 */
#include "app/bridge/vpn_contract.h"

namespace mb::bridge {

using vpn::PublicNode;
using vpn::LatencyResult;

namespace {

// Tests presence, not value: a stored false or 0 is written, and only an empty optional leaves its
// key out.
template <typename T>
void put(Json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

// Fields are copied by name, so one added to PublicNode stays away from the page until it is
// listed here. No nodes gives an empty array, not null.
Json nodesJson(const std::vector<PublicNode>& nodes) {
  Json list = Json::array();
  for (const PublicNode& node : nodes) {
    Json item{{"id", node.id}, {"name", node.name}, {"type", node.type}, {"server", node.server}, {"port", node.port}};
    put(item, "latency", node.latency);
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace

Json toJson(const VpnStatus& status) {
  Json json{{"state", vpn::stateName(status.state)}, {"connected", status.connected}, {"canDisconnect", status.canDisconnect}};
  put(json, "cleanupRequired", status.cleanupRequired);
  put(json, "message", status.message);
  put(json, "nodeId", status.nodeId);
  put(json, "nodeName", status.nodeName);
  put(json, "connectedAt", status.connectedAt);
  put(json, "interface", status.interface);
  put(json, "latency", status.latency);
  put(json, "fairUseThrottled", status.fairUseThrottled);
  put(json, "fairUseMessage", status.fairUseMessage);
  return json;
}

Json toJson(const SubscriptionInfo& info) {
  return Json{{"url", info.url}, {"configured", info.configured}, {"suggestedURL", info.suggestedURL}};
}

Json toJson(const NodeList& list) {
  // Starting from the subscription's object puts its keys at the top level, beside "nodes", not
  // nested under a key of their own.
  Json json = toJson(list.subscription);
  json["nodes"] = nodesJson(list.nodes);
  put(json, "selectedNode", list.selectedNode);
  return json;
}

Json toJson(const LatencyReport& report) {
  Json results = Json::array();
  for (const LatencyResult& r : report.results) {
    // A result without a value keeps its entry, with "ms" as null, unlike the optional fields that
    // put leaves out.
    results.push_back(Json{{"nodeId", r.nodeId}, {"ms", r.ms ? Json(*r.ms) : Json(nullptr)}});
  }
  return Json{{"results", std::move(results)}, {"nodes", nodesJson(report.nodes)}};
}

Json toJson(const Reachability& r) {
  Json json{{"ok", r.ok}, {"reachable", r.reachable}, {"message", r.message}};
  put(json, "status", r.status);
  put(json, "latency", r.latency);
  return json;
}

}  // namespace mb::bridge
