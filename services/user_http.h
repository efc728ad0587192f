// UserHttp: the user services' one guarded HTTPS fetch. It reaches only the
// four allowed hosts, never follows a redirect, never sends or keeps a
// cookie, and caps the body while it streams, so an outside endpoint can
// neither send the app elsewhere nor make it hold more than the caller's
// limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/async/cancel.h"
#include "base/async/task.h"
#include "base/net/http_session.h"
#include "services/service_hosts.h"

namespace mb::services {

inline constexpr const char* kSecureAddressRequired = "A secure service address is required.";
inline constexpr const char* kAddressNotAllowed = "The service address is not allowed.";
inline constexpr const char* kRemoteServiceFailed = "The remote service failed or returned an oversized response.";
inline constexpr const char* kRemoteResponseTooLarge = "The remote response exceeded the size limit.";

// The session's waits: 18 s for further data keeps a stalled endpoint from
// holding the interface; 45 s bounds a whole fetch.
inline constexpr std::chrono::seconds kUserHttpIdleTimeout{18};
inline constexpr std::chrono::seconds kUserHttpFetchTimeout{45};
// Every request also carries this wait of its own.
inline constexpr std::chrono::seconds kUserRequestTimeout{60};

class UserHttp {
 public:
  // The allowed hosts are the translation endpoint, MyMemory, the service
  // host and the forum's primary host (not its second host). `caFile` is
  // for tests only; "" uses the system's trust store.
  explicit UserHttp(const ServiceHosts& hosts, std::string caFile = "");
  UserHttp(const UserHttp&) = delete;
  UserHttp& operator=(const UserHttp&) = delete;

  // Sends the request as the caller built it (plus the app's User-Agent) and
  // gives at most `maximum` body bytes. Refusals of the address happen
  // before anything is sent. Transport failures and cancellation pass
  // through unchanged.
  Task<std::string> bounded(HttpRequest request, std::size_t maximum,
                            std::shared_ptr<CancelToken> cancel = nullptr);

 private:
  std::vector<std::string> allowed_;  // lower case
  std::shared_ptr<HttpSession> session_;
};

}  // namespace mb::services
