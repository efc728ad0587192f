// What the app core needs of the VPN service.
#pragma once

#include <functional>
#include <string>

#include "base/async/task.h"
#include "base/core/json_util.h"

namespace mb::vpn {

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

  // Receives each new status; set by the application delegate.
  std::function<void(const Json&)> onChange;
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
