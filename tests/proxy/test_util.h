// Hex helpers and a command runner for the proxy tests.
#pragma once

#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "proxy/bytes.h"
#include "proxy/error.h"
#include "proxy/session.h"

namespace mb::proxy::test {

inline std::string hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

inline Bytes unhex(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline Bytes repeat(std::uint8_t value, std::size_t count) { return Bytes(count, value); }

// The payloads the session decodes from one read, copied.
inline std::vector<Bytes> decoded(ProxySession& session, const Bytes& data) {
  std::vector<ByteView> views;
  session.decode(data, views);
  std::vector<Bytes> out;
  for (ByteView view : views) out.push_back(toBytes(view));
  return out;
}

// The byte strings the session encodes one write into.
inline std::vector<Bytes> encoded(ProxySession& session, Bytes data) {
  BufferPool pool;
  std::vector<Bytes> out;
  session.encode(std::move(data), pool, out);
  return out;
}

// The description of the ProxyError the action throws, or "no error".
inline std::string errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const ProxyError& e) {
    return e.description();
  }
  return "no error";
}

// Standard output of a shell command (test fixtures only).
inline std::string shell(const std::string& command) {
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  if (!pipe) return out;
  std::array<char, 4096> buffer{};
  std::size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) out.append(buffer.data(), n);
  return out;
}

}  // namespace mb::proxy::test
