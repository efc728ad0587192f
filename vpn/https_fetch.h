// The VPN's bounded HTTPS download on the app's main context: https only
// (also after redirects), no proxy, a byte cap, a time-out and the rules of
// fetch_rules.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/async/task.h"
#include "base/net/bounded_response.h"
#include "vpn/fetch_rules.h"

namespace mb::vpn {

// Downloads `url`; throws the rules' sentences or the transport's error.
Task<HttpReply> fetch(std::string url, std::size_t maximum, std::chrono::milliseconds timeout);

}  // namespace mb::vpn
