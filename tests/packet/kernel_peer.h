// Application-side helpers for tests that run inside a namespace child:
// plain kernel sockets towards the routed test nets, and checks that turn
// into the child's failure message.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>

#include "tests/packet/engine_host.h"
#include "tests/packet/netns.h"

namespace mb::packet::test {

#define PB_CHECK(cond, what)                                                                  \
  do {                                                                                        \
    if (!(cond)) return std::string(what) + " [" #cond "] at line " + std::to_string(__LINE__); \
  } while (0)

// Expects a namespace child to have succeeded, showing its message if not.
#define PB_EXPECT_CHILD(expr, ...)                    \
  do {                                                \
    const std::string child_message = (expr);         \
    EXPECT_EQ(child_message, "") __VA_OPT__(<< __VA_ARGS__); \
  } while (0)

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() { reset(); }
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept {
    reset();
    fd_ = o.fd_;
    o.fd_ = -1;
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The remote address of the routed test net for a family, as sockaddr.
sockaddr_storage remote_address(int family, uint16_t port, socklen_t* length);
// A TCP socket with send/receive time-outs of `timeout_s`, stretched by the
// tests' time scale.
Socket tcp_socket(int family, int timeout_s = 60);
// Blocking connect; returns 0 or errno.
int tcp_connect(const Socket& s, int family, uint16_t port);
uint16_t local_port(const Socket& s);
// Sends `n` pattern bytes (offset by `seed`), hashing them. false on error.
bool send_pattern(const Socket& s, uint64_t n, std::string* sha, uint64_t seed = 1);
// Reads until end of stream, hashing. Returns the count, or -1 with errno.
long long receive_all(const Socket& s, std::string* sha, int* error = nullptr);

// Which tunnel device the engine host runs on.
enum class Device { plain, offload };

// Opens the TUN, runs the engine host with the given behaviours and runs
// `body`; afterwards the kernel's error counters must be 0 unless
// `allow_kernel_errors`.
std::string with_engine(const std::map<uint16_t, Behaviour>& behaviours, const Impairment& impairment,
                        const std::function<std::string(EngineHost&)>& body,
                        bool allow_kernel_errors = false, Device device = Device::plain);

}  // namespace mb::packet::test
