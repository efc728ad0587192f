/*
 * Drives ordinary kernel TCP sockets against the routed test addresses while an engine host runs
 * on the tunnel. A body given to with_engine opens and connects a socket, moves hashed data
 * through it, and reports failure as a non-empty string, which is handed back unchanged. The
 * device has to be open before the host starts and has to outlive it.
 */
#include "tests/packet/kernel_peer.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tests/support/time_scale.h"

namespace mb::packet::test {

sockaddr_storage remote_address(int family, uint16_t port, socklen_t* length) {
  sockaddr_storage ss{};
  if (family == 4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, kRemote4, &a->sin_addr);
    *length = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, kRemote6, &a->sin6_addr);
    *length = sizeof(sockaddr_in6);
  }
  return ss;
}

Socket tcp_socket(int family, int timeout_s) {
  Socket s(::socket(family == 4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The scaled time-out is counted in milliseconds and cut to whole seconds: 60 s at scale 1 gives
  // 60000 / 1000 = 60. A result of 0 would mean no time-out to the kernel.
  timeval tv{mb::test::scaled(std::chrono::seconds(timeout_s)).count() / 1000, 0};
  ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return s;
}

int tcp_connect(const Socket& s, int family, uint16_t port) {
  socklen_t len;
  sockaddr_storage ss = remote_address(family, port, &len);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&ss), len) == 0) return 0;
  return errno;
}

uint16_t local_port(const Socket& s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

bool send_pattern(const Socket& s, uint64_t n, std::string* sha, uint64_t seed) {
  Sha256 h;
  std::vector<uint8_t> buf(65536);
  uint64_t pos = 0;
  while (pos < n) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(buf.size(), n - pos));
    // Bytes depend on stream position and seed, not on chunk borders: with seed 1 the first chunk
    // starts at index 1000003 and the second at 65536 + 1000003.
    for (size_t i = 0; i < chunk; ++i) buf[i] = pattern_byte(pos + i + seed * 1000003);
    size_t done = 0;
    while (done < chunk) {
      // MSG_NOSIGNAL turns a closed peer into an EPIPE error; otherwise SIGPIPE could kill the
      // child before it reports.
      ssize_t w = ::send(s.fd(), buf.data() + done, chunk - done, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += static_cast<size_t>(w);
    }
    h.update(buf.data(), chunk);
    pos += chunk;
  }
  if (sha) *sha = h.hex();
  return true;
}

long long receive_all(const Socket& s, std::string* sha, int* error) {
  Sha256 h;
  std::vector<uint8_t> buf(65536);
  long long total = 0;
  for (;;) {
    ssize_t r = ::recv(s.fd(), buf.data(), buf.size(), 0);
    if (r < 0 && errno == EINTR) continue;
    // An expired receive time-out lands here too, as EAGAIN. The count so far is dropped and *sha
    // stays untouched.
    if (r < 0) {
      if (error) *error = errno;
      return -1;
    }
    if (r == 0) break;
    h.update(buf.data(), static_cast<size_t>(r));
    total += r;
  }
  if (sha) *sha = h.hex();
  return total;
}

std::string with_engine(const std::map<uint16_t, Behaviour>& behaviours, const Impairment& impairment,
                        const std::function<std::string(EngineHost&)>& body, bool allow_kernel_errors,
                        Device device) {
  std::string name, error;
  int fd = -1;
  mr_tun_io* io = nullptr;
  if (device == Device::offload) {
    io = open_configured_tun_io(&name, &error);
    if (!io) return error;
  } else {
    fd = open_configured_tun(&name, &error);
    if (fd < 0) return error;
  }
  std::string result;
  {
    // The inner scope destroys the host before the device beneath it is closed.
    EngineHost host = io ? EngineHost(io, behaviours, impairment) : EngineHost(fd, behaviours, impairment);
    host.start();
    result = body(host);
    host.stop();
  }
  if (io) mr_tun_io_close(io);
  else ::close(fd);
  // The counters are consulted only when the body passed, so they cannot hide its own message.
  if (result.empty() && !allow_kernel_errors) {
    std::string bad = kernel_error_counters();
    if (!bad.empty()) result = "kernel error counters: " + bad;
  }
  return result;
}

}  // namespace mb::packet::test
