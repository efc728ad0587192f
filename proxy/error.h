// The error type of the proxy client core.
#pragma once

#include <exception>
#include <string>

namespace mb::proxy {

// A failure of node validation, planning, resolution, a transport or a
// protocol session. The four message kinds carry their sentence; the others
// have fixed texts without a final period.
class ProxyError : public std::exception {
 public:
  enum class Kind {
    configuration,
    unsupported,
    malformed,
    dial,
    authentication,
    nonceExhausted,
    bufferLimit,
    randomness,
    closed,
    timeout,
  };

  static ProxyError configuration(std::string message) { return {Kind::configuration, std::move(message)}; }
  static ProxyError unsupported(std::string message) { return {Kind::unsupported, std::move(message)}; }
  static ProxyError malformed(std::string message) { return {Kind::malformed, std::move(message)}; }
  static ProxyError dial(std::string message) { return {Kind::dial, std::move(message)}; }
  static ProxyError authentication() { return {Kind::authentication, {}}; }
  static ProxyError nonceExhausted() { return {Kind::nonceExhausted, {}}; }
  static ProxyError bufferLimit() { return {Kind::bufferLimit, {}}; }
  static ProxyError randomness() { return {Kind::randomness, {}}; }
  static ProxyError closed() { return {Kind::closed, {}}; }
  static ProxyError timeout() { return {Kind::timeout, {}}; }

  Kind kind() const noexcept { return kind_; }
  // The sentence shown to the user.
  const std::string& description() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  ProxyError(Kind kind, std::string message);

  Kind kind_;
  std::string description_;
};

// The sentence of any error a connection reports: a ProxyError's
// description, another exception's what(), or "unknown".
std::string errorText(const std::exception_ptr& error);

}  // namespace mb::proxy
