// The proxy server's numeric addresses: the order every caller relies on,
// the blocking lookup, and the lookup a connection runs without holding its
// queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "proxy/serial_queue.h"

namespace mb::proxy {

// Addresses are numeric texts: dotted-decimal IPv4, or IPv6 in the system's
// numeric form without brackets and never with a zone suffix.
namespace endpoints {

// Most addresses a name yields: the transport dials the first 4 and the VPN
// helper probes the first 4, so 8 keeps both families of a dual-stack name
// without carrying a long tail of a large pool.
inline constexpr std::size_t kMaxAddresses = 8;

// True when the host is a numeric IPv4 or IPv6 address (inet_pton).
bool isLiteral(std::string_view host);

// Addresses already in text form, put in the fixed order: scoped and
// repeated entries dropped, IPv4 first, each family in plain text order, at
// most kMaxAddresses; throws when none remain.
std::vector<std::string> order(const std::vector<std::string>& texts);

// Between 1 and kMaxAddresses distinct addresses for the host in the fixed
// order; a numeric host returns itself without a lookup. Blocks on the
// system resolver, so it is not for a connection's queue.
std::vector<std::string> resolve(std::string_view host, std::uint16_t port);

}  // namespace endpoints

// One lookup of a proxy server's name that does not hold the queue: the
// system resolver (getaddrinfo with no flags, stream sockets, TCP) runs on
// Asio's resolver thread, and the ordered addresses come back on the queue.
// Lookups of one io_context share that thread, so a slow lookup delays the
// next lookup, never the queue.
class EndpointLookup {
 public:
  // The addresses in the fixed order, or the error that ended the lookup.
  using Completion = std::function<void(std::vector<std::string> addresses, std::exception_ptr error)>;

  explicit EndpointLookup(SerialQueue& queue);
  ~EndpointLookup();
  EndpointLookup(const EndpointLookup&) = delete;
  EndpointLookup& operator=(const EndpointLookup&) = delete;

  // Looks the host up; `done` runs once, later, on the queue, unless
  // cancel() comes first. Call on the queue, one lookup at a time.
  void start(const std::string& host, std::uint16_t port, Completion done);
  // The pending completion, if any, will not run.
  void cancel();

 private:
  asio::ip::tcp::resolver resolver_;
  std::shared_ptr<std::uint64_t> generation_;  // bumped by cancel(); a stale completion is dropped
};

}  // namespace mb::proxy
