// What the app core needs of the VPN service.
#pragma once

#include <string>

#include "base/async/task.h"
#include "base/core/json_util.h"

namespace mb::vpn {

// Told of each new VPN status.
class VpnEvents {
 public:
  virtual ~VpnEvents() = default;
  virtual void vpnChanged(const Json& status) = 0;
};

class VpnService {
 public:
  virtual ~VpnService() = default;

  // The status shown to the page, always an object.
  virtual Json status() const = 0;
  virtual Json subscriptionInfo() = 0;
  virtual Json setSubscription(std::string url) = 0;
  virtual Json clearSubscription() = 0;
  virtual Task<Json> nodes() = 0;
  virtual Task<Json> connect(std::string nodeId) = 0;
  // Throws when the network restoration is not confirmed; the quit and the
  // data clearing depend on that failure.
  virtual Task<Json> disconnect() = 0;
  virtual Task<Json> latency() = 0;
  virtual Task<Json> wechat() = 0;
};

// Until the VPN subsystem lands: always disconnected, nothing else works.
class UnavailableVpnService final : public VpnService {
 public:
  static constexpr const char* kUnavailable = "The VPN is not available in this build.";

  Json status() const override;
  Json subscriptionInfo() override;
  Json setSubscription(std::string url) override;
  Json clearSubscription() override;
  Task<Json> nodes() override;
  Task<Json> connect(std::string nodeId) override;
  Task<Json> disconnect() override;
  Task<Json> latency() override;
  Task<Json> wechat() override;
};

}  // namespace mb::vpn
