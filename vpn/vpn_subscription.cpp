// The subscription side of the VPN service: the stored URL, the node list
// read from it, latency through each node, and the messaging website test.
#include <algorithm>
#include <chrono>
#include <memory>

#include "base/async/started.h"
#include "base/core/app_error.h"
#include "base/core/identity.h"
#include "base/core/unicode.h"
#include "base/core/url.h"
#include "proxy/app_probe.h"
#include "proxy/subscription.h"
#include "vpn/https_fetch.h"
#include "vpn/vpn_controller.h"

namespace mb::vpn {
namespace {

constexpr const char* kNoSubscription = "Add a Clash subscription URL before loading nodes.";
constexpr const char* kIncompleteUrl = "Enter a complete https:// subscription URL.";
constexpr const char* kNotUtf8 = "The VPN subscription is not UTF-8.";
constexpr const char* kNoUsableNodes =
    "This subscription has no Shadowsocks, VMess, Trojan, or VLESS nodes that Marrowby can use yet.";
constexpr const char* kReachable = "WeChat's HTTPS website is reachable.";
constexpr const char* kUnreachable = "WeChat's HTTPS website could not be reached: ";

// One probe's outcome, with the order in which the batch's probes finished.
struct ProbeResult {
  std::string nodeId;
  std::optional<std::int64_t> ms;
  int finished = 0;
};

// Both parameters are taken by value, so the suspended coroutine depends on nothing of the
// caller's. Failures end up as an empty ms, which lets latency() await a batch without one bad
// node ending it.
Task<ProbeResult> probe(proxy::ProxyNode node, std::shared_ptr<int> finishedSoFar) {
  ProbeResult result{node.id, std::nullopt, 0};
  try {
    const double ms = co_await proxy::probeEgressLatency(node, kLatencyProbeSeconds);
    result.ms = static_cast<std::int64_t>(ms);  // toward zero
  } catch (...) {
    // A failed or slow probe is a missing measurement, not an error.
  }
  // Failed probes take a number too, so each result in a batch has its own place: the first to
  // finish gets 1. The plain int relies on the probes resuming on one thread.
  result.finished = ++*finishedSoFar;
  co_return result;
}

}  // namespace

SubscriptionInfo VpnController::subscriptionInfo() const {
  SubscriptionInfo info;
  info.url = settings_.subscriptionUrl();
  info.configured = !info.url.empty();
  info.suggestedURL = AppIdentity::defaultSubscriptionURL();
  return info;
}

SubscriptionInfo VpnController::setSubscription(std::string url) {
  // The check comes first: if it throws, the stored URL, the catalog and the measurements stay as
  // they were. The remembered node is kept, and nodes() selects it again if the new list has the
  // same id.
  const std::string checked = proxy::validateClashSubscriptionURL(url);
  settings_.setSubscriptionUrl(checked);
  catalog_.clear();
  measurements_.clear();
  return subscriptionInfo();
}

SubscriptionInfo VpnController::clearSubscription() {
  settings_.removeSubscriptionUrl();
  catalog_.clear();
  measurements_.clear();
  settings_.removeNode();
  return subscriptionInfo();
}

std::vector<PublicNode> VpnController::publicNodes() const {
  std::vector<PublicNode> nodes;
  nodes.reserve(catalog_.size());
  for (const proxy::ProxyNode& node : catalog_) {
    PublicNode item{node.id, node.name, node.type, node.server, node.port, std::nullopt};
    if (auto found = measurements_.find(node.id); found != measurements_.end()) item.latency = found->second;
    nodes.push_back(std::move(item));
  }
  return nodes;
}

Task<NodeList> VpnController::nodes() {
  // Holds the controller alive while the coroutine is suspended in the fetch.
  std::shared_ptr<VpnController> self = shared_from_this();
  const std::string stored = settings_.subscriptionUrl();
  if (stored.empty()) throw AppError(kNoSubscription);
  // The text comes from the store, so it is validated again before use; setSubscription only
  // checked what was passed to it.
  const std::string url = proxy::validateClashSubscriptionURL(stored);
  if (!parseUrl(url)) throw AppError(kIncompleteUrl);
  const HttpReply reply = co_await fetch(url, kMaxSubscriptionDownload, kSubscriptionTimeout);
  if (!isValidUtf8(reply.body)) throw AppError(kNotUtf8);
  const std::vector<Json> dictionaries = proxy::subscriptionNodes(reply.body);
  // The dictionaries pass through the node's own JSON form; one entry that
  // does not decode refuses the whole list.
  const Json list = parseJson(writeJson(Json(dictionaries)));
  std::vector<proxy::ProxyNode> decoded;
  for (const Json& entry : list) decoded.push_back(proxy::nodeFromJson(entry));
  std::vector<proxy::ProxyNode> usable;
  for (proxy::ProxyNode& node : decoded) {
    try {
      node.validate();
      usable.push_back(std::move(node));
    } catch (...) {
      // Nodes this client cannot use are left out without a note.
    }
  }
  if (usable.empty()) throw AppError(kNoUsableNodes);
  // Replaced only after the whole list has passed, so any earlier throw leaves the previous
  // catalog in place. Measurements stay, and a node that returns with the same id keeps its
  // latency.
  catalog_ = std::move(usable);

  NodeList result;
  result.nodes = publicNodes();
  const std::optional<std::string> storedNode = settings_.node();
  const bool known = storedNode && std::any_of(catalog_.begin(), catalog_.end(),
                                                [&](const proxy::ProxyNode& n) { return n.id == *storedNode; });
  // A remembered node missing from the new list gives way to the first usable one, which exists
  // because an empty list threw above. The fallback is only reported, not stored.
  result.selectedNode = known ? *storedNode : catalog_.front().id;
  result.subscription = subscriptionInfo();
  co_return result;
}

Task<LatencyReport> VpnController::latency() {
  std::shared_ptr<VpnController> self = shared_from_this();
  // Errors from loading, such as a missing subscription, pass on to the caller.
  if (catalog_.empty()) co_await nodes();
  LatencyReport report;
  // The catalog as it is now, even if the subscription changes between batches.
  const std::vector<proxy::ProxyNode> snapshot = catalog_;
  // Ten nodes make batches 0-3, 4-7 and 8-9; a batch starts only when the one before has finished,
  // so one slow probe holds back the next batch.
  for (std::size_t start = 0; start < snapshot.size(); start += kLatencyBatch) {
    auto finishedSoFar = std::make_shared<int>(0);
    std::vector<Started<ProbeResult>> running;
    for (std::size_t i = start; i < std::min(snapshot.size(), start + kLatencyBatch); ++i) {
      running.emplace_back(probe(snapshot[i], finishedSoFar));
    }
    std::vector<ProbeResult> batch;
    for (auto& started : running) batch.push_back(co_await started);
    // Awaiting gave the results in start order. If node A finished second and B first, B now comes
    // first.
    std::sort(batch.begin(), batch.end(), [](const ProbeResult& a, const ProbeResult& b) { return a.finished < b.finished; });
    for (ProbeResult& result : batch) {
      if (result.ms) {
        measurements_[result.nodeId] = *result.ms;
      } else {
        // A failed probe drops the older figure, so the node shows no latency instead of an
        // outdated one.
        measurements_.erase(result.nodeId);
      }
      // The id is moved out last, after it has served as the map key.
      report.results.push_back(LatencyResult{std::move(result.nodeId), result.ms});
    }
  }
  // Built from the current catalog, not the snapshot, so after a subscription change these nodes
  // can differ from the results.
  report.nodes = publicNodes();
  co_return report;
}

Task<Reachability> VpnController::wechat() {
  std::shared_ptr<VpnController> self = shared_from_this();
  const auto started = std::chrono::steady_clock::now();
  Reachability result;
  std::string error;
  try {
    const HttpReply reply = co_await fetch("https://" + options_.messagingHost + "/", kMaxReachabilityDownload,
                                           kReachabilityTimeout);
    result.ok = true;
    result.reachable = true;
    // Any reply that fetch returns counts as reachable; its status is passed on without being
    // judged here.
    result.status = reply.response.status;
    // Covers the whole fetch, body included, on a clock that system time changes do not affect.
    result.latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    result.message = kReachable;
  } catch (...) {
    error = describe(std::current_exception());
  }
  if (!result.ok) result.message = kUnreachable + error;
  co_return result;
}

}  // namespace mb::vpn
