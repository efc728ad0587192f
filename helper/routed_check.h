// The check through the freshly configured tunnel: a blocking HTTPS GET of
// /generate_204 on the connectivity-check host, with the VPN fetch's rules
// (https only, also after redirects; no proxy; 4096 bytes; 20 seconds). It
// runs on the probe thread: its DNS query and its connection both pass
// through this helper's own tunnel, so it must never block the runtime's
// queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace mb::helper {

inline constexpr std::size_t kRoutedCheckMaximum = 4096;
inline constexpr std::chrono::seconds kRoutedCheckTimeout{20};

// The final status of a GET of `url`; throws the fetch's sentences or the
// transport's error.
long blockingFetchStatus(const std::string& url, std::size_t maximum, std::chrono::milliseconds timeout);

}  // namespace mb::helper
