/*
 * Turns a proxy server's host name into a short, predictable list of numeric addresses. The
 * blocking resolve() and the asynchronous EndpointLookup both pass their results through
 * endpoints::order(), so the two agree on order and limit. Cancellation rests on a counter shared
 * between the lookup and its pending handler.
 */
#include "proxy/resolver.h"

#include <arpa/inet.h>

#include <algorithm>

#include "proxy/error.h"

namespace mb::proxy {
namespace {

std::exception_ptr unresolved() {
  return std::make_exception_ptr(ProxyError::configuration("The proxy server name could not be resolved"));
}

// The lookup's entries as numeric texts; only IPv4 and IPv6 entries exist.
std::vector<std::string> texts(const asio::ip::tcp::resolver::results_type& results) {
  std::vector<std::string> out;
  for (const auto& entry : results) out.push_back(entry.endpoint().address().to_string());
  return out;
}

// A context that is never run: it only lends its resolver service to the
// blocking lookup, which runs getaddrinfo on the caller's thread.
asio::io_context& blockingContext() {
  // Deliberately not deleted, so it outlives any static object that might still resolve during
  // shutdown.
  static auto* context = new asio::io_context;
  return *context;
}

}  // namespace

namespace endpoints {

bool isLiteral(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise; the 16-byte buffer
  // fits the larger IPv6 form.
  const std::string text(host);
  std::uint8_t buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

std::vector<std::string> order(const std::vector<std::string>& texts) {
  std::vector<std::string> list;
  for (const std::string& text : texts) {
    if (text.find('%') != std::string::npos) continue;
    if (std::find(list.begin(), list.end(), text) != list.end()) continue;
    list.push_back(text);
  }
  // Text order is not numeric order: between IPv4 addresses differing only in the last octet, 10
  // comes before 2.
  std::stable_sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) {
    const bool a6 = a.find(':') != std::string::npos;
    const bool b6 = b.find(':') != std::string::npos;
    if (a6 != b6) return !a6;
    return a < b;
  });
  if (list.empty()) throw ProxyError::configuration("The proxy server has no usable IP endpoint");
  // The cut follows the sort, so IPv6 gives way first: 6 IPv4 and 4 IPv6 entries leave 6 and 2.
  if (list.size() > kMaxAddresses) list.resize(kMaxAddresses);
  return list;
}

std::vector<std::string> resolve(std::string_view host, std::uint16_t port) {
  if (isLiteral(host)) return {std::string(host)};
  asio::ip::tcp::resolver resolver(blockingContext());
  std::error_code error;
  const auto results = resolver.resolve(host, std::to_string(port), error);
  if (error || results.empty()) std::rethrow_exception(unresolved());
  return order(texts(results));
}

}  // namespace endpoints

EndpointLookup::EndpointLookup(SerialQueue& queue)
    : resolver_(queue.executor()), generation_(std::make_shared<std::uint64_t>(0)) {}

EndpointLookup::~EndpointLookup() { cancel(); }

void EndpointLookup::start(const std::string& host, std::uint16_t port, Completion done) {
  resolver_.async_resolve(
      host, std::to_string(port),
      [generation = generation_, started = *generation_, done = std::move(done)](
          const std::error_code& error, const asio::ip::tcp::resolver::results_type& results) {
        // The handler may already be queued when cancel() runs, where resolver_.cancel() cannot
        // recall it. Started at 0 and cancelled to 1, it sees the mismatch and returns. It holds
        // the counter by shared_ptr, so this check works even after the EndpointLookup is
        // destroyed.
        if (*generation != started) return;
        std::vector<std::string> addresses;
        std::exception_ptr failure;
        if (error || results.empty()) {
          failure = unresolved();
        } else {
          // order() throws when no usable address remains; caught here, that reaches the
          // completion instead of escaping into the thread running the io_context.
          try {
            addresses = endpoints::order(texts(results));
          } catch (...) {
            failure = std::current_exception();
          }
        }
        done(std::move(addresses), failure);
      });
}

void EndpointLookup::cancel() {
  ++*generation_;
  resolver_.cancel();
}

}  // namespace mb::proxy
