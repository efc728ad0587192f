// Benchmark tool for the packet engine.
//   packet_bench relay <server-pid> [plain|offload]
//                                  the engine on a configured utunN, every flow
//                                  relayed to a real socket in the network
//                                  namespace of <server-pid>; prints the tun
//                                  name, then runs until stdin closes, then
//                                  prints its CPU seconds. A line "loss P" on
//                                  stdin drops that share of the packets in
//                                  both directions (seeded). "plain" moves one
//                                  packet per syscall with the packet-information
//                                  header; "offload" (the default) uses the
//                                  batched device with segmentation offload.
//   packet_bench ceiling <seconds>    tun write ceiling: 1240-byte UDP packets to
//                                  a local socket through a configured utunN.
//   packet_bench tick <flows>         ns per mrp_tick with that many idle flows.
//   packet_bench echo-server <port>   a TCP echo server (request/response peer).
//   packet_bench pingpong <addr> <port> <count>   1-byte round trips.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "packet/internal.h"
#include "tests/packet/netns.h"
#include "tests/packet/packet_builder.h"

namespace mb::packet::test {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds on the monotonic clock. The relay passes them to mrp_tick, so a change of the wall
// clock cannot move the engine's time.
uint64_t now_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

// Owns one descriptor and closes it on scope exit; -1 means there is nothing to close. Copying is
// deleted because two owners would close the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Relays every engine flow to a kernel socket in another namespace.
class Relay {
 public:
  // `io` null: the plain device `tun`, one packet per syscall.
  Relay(int tun, mr_tun_io* io, int own_ns, int server_ns)
      : tun_(io ? mr_tun_io_fd(io) : tun), io_(io), own_ns_(own_ns), server_ns_(server_ns) {
    // The epoll set must exist before add() is used. It is level-triggered, so input left unread
    // after a round is reported again by the next wait.
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    add(tun_, EPOLLIN);
    add(0, EPOLLIN);
    mrp_callbacks c{&Relay::on_open, &Relay::on_data, &Relay::on_close, &Relay::on_output, &Relay::on_fin};
    engine_ = mrp_new(this, c);
  }
  // Frees only the engine and the epoll set. The tun device is borrowed, and relay() closes it
  // after this object is gone.
  ~Relay() {
    mrp_free(engine_);
    ::close(ep_);
  }

  // Single-threaded loop: advance the engine's time, run queued aborts, wait, handle the ready
  // descriptors, then write out what the callbacks gathered. It returns only when stdin ends or
  // fails.
  void run() {
    std::vector<uint8_t> buf(65575);
    for (;;) {
      mrp_tick(engine_, now_ms());
      act();
      epoll_event ev[64];
      // A paused flow has EPOLLIN switched off, and no descriptor signals that the engine has room
      // again, so the wait shrinks to 1 ms to poll for it. Otherwise 100 ms bounds the gap between
      // ticks.
      int n = ::epoll_wait(ep_, ev, 64, paused_.empty() ? 100 : 1);
      // The wait may have taken up to 100 ms, so the time is refreshed before packets are handled.
      mrp_tick(engine_, now_ms());
      for (int i = 0; i < n; ++i) {
        int fd = ev[i].data.fd;
        if (fd == 0 && !read_command()) return;  // stdin closed: stop
        if (fd == 0) continue;
        if (fd == tun_ && io_) {
          (void)mr_tun_io_receive(io_, &Relay::on_packet, this, kFramesPerRound);
          (void)mr_tun_io_flush(io_);
          flush_dirty();
        } else if (fd == tun_) {
          for (int k = 0; k < kReadsPerRound; ++k) {
            ssize_t r = mr_tun_read(tun_, buf.data(), buf.size());
            if (r < 0) {
              // These two errors concern a single packet: it is skipped but still uses one of the
              // round's 64 reads. Other errors, including EAGAIN on an empty device, end the
              // batch.
              if (errno == EMSGSIZE || errno == EPROTO) continue;
              break;
            }
            if (!lost()) mrp_input(engine_, buf.data(), static_cast<size_t>(r));
          }
          // Flushing after the whole batch rather than per packet lets on_data merge many TCP
          // segments into one send.
          flush_dirty();
        } else {
          socket_event(fd, ev[i].events);
        }
        // Running the aborts after each event keeps them outside engine calls without holding them
        // until the end of the round.
        act();
      }
      // Covers flows whose on_data ran outside the tun branches, for example during a tick or a
      // socket event.
      flush_dirty();
      retry_paused();
      if (io_) (void)mr_tun_io_flush(io_);
    }
  }

 private:
  // One engine flow and its socket. For UDP each element of out is one datagram; for TCP the
  // element borders carry no meaning. While connecting is set, flush() sends nothing and the bytes
  // wait in out.
  struct Conn {
    uint64_t id = 0;
    int fd = -1;
    bool udp = false;
    bool connecting = true;
    // Set when the application has finished sending. The half-close waits until out is empty,
    // since shutting down earlier would cut off queued bytes.
    bool shut_after_drain = false;
    std::deque<std::vector<uint8_t>> out;
  };

  void add(int fd, uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.fd = fd;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e);
  }
  // Replaces the whole interest set, so callers name every event they still want. Errors and
  // hang-ups are reported by epoll even when not asked for.
  void mod(int fd, uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.fd = fd;
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &e);
  }

  // A socket stays in the network namespace it was created in. The thread therefore enters the
  // server's namespace only around socket() and returns at once, and the later connect still goes
  // out through the server's side.
  static void on_open(void* ctx, uint64_t id, const char* host, uint16_t port, int udp) {
    auto* self = static_cast<Relay*>(ctx);
    bool v6 = std::strchr(host, ':') != nullptr;
    ::setns(self->server_ns_, CLONE_NEWNET);
    // Non-blocking, because one slow connect or send would stall every other flow on this thread.
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::setns(self->own_ns_, CLONE_NEWNET);
    if (fd < 0) {
      // This runs inside an engine call, so the abort is queued for act() instead of calling back
      // into the engine here.
      self->actions_.push_back({id, 'a'});
      return;
    }
    int one = 1;
    if (!udp) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      inet_pton(AF_INET6, host, &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      inet_pton(AF_INET, host, &a->sin_addr);
      len = sizeof *a;
    }
    ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    // The connection attempt is normally still in progress here. Its outcome is read later through
    // SO_ERROR, when epoll reports the socket writable or failed; a connected UDP socket takes the
    // same path.
    Conn& c = self->conns_[id];
    c.id = id;
    c.fd = fd;
    c.udp = udp;
    self->by_fd_[fd] = id;
    self->add(fd, EPOLLOUT | EPOLLIN | EPOLLRDHUP);
  }
  // Only queues the bytes and marks the flow; flush_dirty() does the sending. Data for an id
  // without a socket is dropped, which covers a flow whose socket() failed and whose abort is
  // still queued.
  static void on_data(void* ctx, uint64_t id, const uint8_t* d, size_t n) {
    auto* self = static_cast<Relay*>(ctx);
    auto it = self->conns_.find(id);
    if (it == self->conns_.end()) return;
    Conn& c = it->second;
    // TCP bytes are gathered and written once per read round.
    if (!c.udp && !c.out.empty() && c.out.back().size() < 262144) {
      c.out.back().insert(c.out.back().end(), d, d + n);
    } else {
      c.out.emplace_back(d, d + n);
    }
    // An id may be listed several times in a round. The first flush does the work, and later ones
    // find the queue empty or blocked.
    self->dirty_.push_back(id);
  }
  static void on_fin(void* ctx, uint64_t id) {
    auto* self = static_cast<Relay*>(ctx);
    auto it = self->conns_.find(id);
    if (it == self->conns_.end()) return;
    it->second.shut_after_drain = true;
    // With nothing queued this shuts down the sending side at once. If the socket is still
    // connecting, flush() returns early and the flag stays set for the flush that follows the
    // connect.
    self->flush(it->second);
  }
  static void on_close(void* ctx, uint64_t id) {
    auto* self = static_cast<Relay*>(ctx);
    auto it = self->conns_.find(id);
    if (it == self->conns_.end()) return;
    // All indexes drop the flow before its descriptor is closed, since the kernel may hand the
    // same number to the next socket. An id left in dirty_ does no harm, because flush_dirty()
    // looks it up again.
    self->by_fd_.erase(it->second.fd);
    self->paused_.erase(id);
    ::close(it->second.fd);
    self->conns_.erase(it);
  }
  static void on_output(void* ctx, const uint8_t* p, size_t n) {
    auto* self = static_cast<Relay*>(ctx);
    // The packet is dropped without telling the engine, as a lossy link would do, so recovery is
    // left to the protocol.
    if (self->lost()) return;
    if (self->io_) (void)mr_tun_io_send(self->io_, p, n);
    else (void)mr_tun_write(self->tun_, p, n);
  }
  static void on_packet(void* ctx, const uint8_t* p, size_t n) {
    auto* self = static_cast<Relay*>(ctx);
    if (!self->lost()) mrp_input(self->engine_, p, n);
  }

  // Sends from the front of the queue until it is empty or the socket is full. It does not arm
  // EPOLLOUT itself; callers do that when bytes remain.
  void flush(Conn& c) {
    if (c.connecting) return;
    while (!c.out.empty()) {
      std::vector<uint8_t>& f = c.out.front();
      ssize_t w = ::send(c.fd, f.data(), f.size(), MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EAGAIN) break;
        // Queued, not called directly, because on_fin reaches this code from inside the engine.
        actions_.push_back({c.id, 'a'});
        return;
      }
      // A TCP send may be partial: if 600 bytes of a 1000-byte chunk are accepted, the last 400
      // stay at the front. A datagram goes out whole, so it is always removed.
      if (c.udp || static_cast<size_t>(w) == f.size()) c.out.pop_front();
      else f.erase(f.begin(), f.begin() + w);
    }
    // The flag is cleared after the shutdown so that it happens once. UDP has no half-close to
    // pass on.
    if (c.out.empty() && c.shut_after_drain && !c.udp) {
      ::shutdown(c.fd, SHUT_WR);
      c.shut_after_drain = false;
    }
  }

  void socket_event(int fd, uint32_t events) {
    auto f = by_fd_.find(fd);
    // An earlier event of the same batch may have closed this flow, in which case the event is
    // stale and ignored.
    if (f == by_fd_.end()) return;
    Conn& c = conns_[f->second];
    // The first writable or error event ends the connect. SO_ERROR tells success from failure, and
    // a failure is passed to the application's side as an abort.
    if (c.connecting && (events & (EPOLLOUT | EPOLLERR))) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err) {
        mrp_remote_abort(engine_, c.id);
        return;
      }
      // Cleared before mrp_remote_open, so that an on_fin raised within that call would not be
      // held back by flush().
      c.connecting = false;
      mrp_remote_open(engine_, c.id);
      mod(fd, EPOLLIN | EPOLLRDHUP);
    }
    if (conns_.find(f->second) == conns_.end()) return;
    if (events & EPOLLOUT) flush(c);
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) read_socket(c);
    if (!c.out.empty() && conns_.count(c.id)) mod(fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP);
  }

  void read_socket(Conn& c) {
    uint8_t buf[65536];
    // Copied first, because the engine calls below can close the flow and with it the entry c
    // refers to.
    uint64_t id = c.id;
    // At most 16 reads of up to 32768 bytes, 512 KiB per call, so one busy socket cannot keep the
    // others waiting. The rest is reported by the next wait.
    for (int i = 0; i < 16; ++i) {
      // Room is asked for before every read, since bytes taken from a TCP socket cannot be put
      // back. Left in the kernel, they fill the receive window and slow the sender.
      size_t cap = mrp_remote_capacity(engine_, id);
      if (cap == 0) {
        // Without room, EPOLLIN is switched off, or the unread data would wake the loop
        // continuously. retry_paused() switches it on again; EPOLLOUT stays only if bytes are
        // waiting to be sent.
        paused_[id] = c.fd;
        mod(c.fd, c.out.empty() ? EPOLLRDHUP : EPOLLOUT | EPOLLRDHUP);
        return;
      }
      ssize_t r = ::recv(c.fd, buf, std::min<size_t>({cap, sizeof buf, 32768}), 0);
      if (r < 0) {
        if (errno != EAGAIN) mrp_remote_abort(engine_, id);
        return;
      }
      // Zero means end of stream for TCP only. An empty UDP datagram also gives zero and is passed
      // on as data.
      if (r == 0 && !c.udp) {
        mrp_remote_close(engine_, id);
        mod(c.fd, 0);
        return;
      }
      if (mrp_remote_data(engine_, id, buf, static_cast<size_t>(r)) != 0) return;
    }
  }

  // Resumes reading for flows the engine has room for again, restoring EPOLLIN and keeping
  // EPOLLOUT if output is still queued.
  void retry_paused() {
    for (auto it = paused_.begin(); it != paused_.end();) {
      uint64_t id = it->first;
      if (mrp_remote_capacity(engine_, id) > 0 && conns_.count(id)) {
        int fd = it->second;
        // Erased before reading, because read_socket() may pause the flow again. Its id then sorts
        // before the iterator, so this pass does not visit it twice.
        it = paused_.erase(it);
        mod(fd, EPOLLIN | EPOLLRDHUP | (conns_[id].out.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT)));
        read_socket(conns_[id]);
      } else {
        ++it;
      }
    }
  }

  // Reads one command line from stdin; false at its end.
  bool read_command() {
    char line[64];
    // One byte is kept for the terminating NUL. Each read is taken as one command, so a sender
    // should write a whole line at once. Unknown lines are ignored.
    ssize_t n = ::read(0, line, sizeof line - 1);
    if (n <= 0) return false;
    line[n] = 0;
    // P is a fraction, not a percentage: "loss 0.01" drops about one packet in a hundred.
    if (std::strncmp(line, "loss ", 5) == 0) loss_ = std::atof(line + 5);
    return true;
  }

  // With no loss set, the test stops before drawing a random number, so ordinary runs do not pay
  // for the generator.
  bool lost() { return loss_ > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < loss_; }

  // Works from ids rather than references, since a flow can close between gathering and flushing.
  // A flow with bytes left over gets EPOLLOUT, so the socket itself reports when it can take more.
  void flush_dirty() {
    for (uint64_t id : dirty_) {
      auto it = conns_.find(id);
      if (it != conns_.end()) {
        flush(it->second);
        if (!it->second.out.empty()) mod(it->second.fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP);
      }
    }
    dirty_.clear();
  }

  // Engine calls the callbacks asked for; run after the engine call returned.
  void act() {
    while (!actions_.empty()) {
      // Copied and removed before the call, because callbacks during the abort may queue further
      // actions; the loop picks those up too.
      auto a = actions_.front();
      actions_.pop_front();
      if (a.second == 'a') mrp_remote_abort(engine_, a.first);
    }
  }

  // Device reads per wake-up, so that sockets get their turn.
  static constexpr int kReadsPerRound = 64;
  // Offloaded frames per wake-up: each holds up to a whole window, and the
  // bytes read should reach their sockets before more is read.
  static constexpr size_t kFramesPerRound = 4;
  // In offload mode this is the descriptor inside io_, used for epoll only; packets then go
  // through io_.
  int tun_;
  mr_tun_io* io_;
  int own_ns_;
  int server_ns_;
  int ep_ = -1;
  mrp_engine* engine_ = nullptr;
  std::map<uint64_t, Conn> conns_;
  // Finds the flow for an epoll event, which carries only the descriptor. It must change together
  // with conns_.
  std::map<int, uint64_t> by_fd_;
  // Flows with reading switched off because the engine had no room, with their descriptors.
  std::map<uint64_t, int> paused_;
  // Flow id and action code; 'a', an abort, is the only code used.
  std::deque<std::pair<uint64_t, char>> actions_;
  std::vector<uint64_t> dirty_;  // flows with bytes gathered this round
  double loss_ = 0;              // share of packets dropped, both directions
  std::mt19937_64 rng_{42};
};

// User plus system time of the whole process since its start, so the kernel work done in its
// system calls is counted as well.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int relay(int server_pid, bool offload) {
  std::string name, error;
  int tun = -1;
  mr_tun_io* io = nullptr;
  if (offload) io = open_configured_tun_io(&name, &error);
  else tun = open_configured_tun(&name, &error);
  if (tun < 0 && !io) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  // The relay's own namespace is opened as well, because setns needs a handle to come back to
  // after each socket is created.
  Fd own(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
  Fd server(::open(("/proc/" + std::to_string(server_pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC));
  if (own.fd < 0 || server.fd < 0) {
    std::fprintf(stderr, "cannot open the namespaces\n");
    return 1;
  }
  std::printf("%s\n", name.c_str());
  // Into a pipe, stdout is fully buffered. Without the flush, a script waiting for the device name
  // would not see it until exit.
  std::fflush(stdout);
  {
    // The inner scope destroys the relay before the CPU time is read and before the device it
    // borrows is closed.
    Relay r(tun, io, own.fd, server.fd);
    r.run();
  }
  std::printf("cpu %.3f\n", cpu_seconds());
  if (io) mr_tun_io_close(io);
  else ::close(tun);
  return 0;
}

int ceiling(int seconds) {
  std::string name, error;
  int tun = open_configured_tun(&name, &error);
  if (tun < 0) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  // Bound to the address and port the packets carry, so the kernel delivers each one to a real
  // socket, and that cost is part of the ceiling.
  Fd rx(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9);
  inet_pton(AF_INET, kTunAddress4, &a.sin_addr);
  ::bind(rx.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Asks for 8 MiB. The FORCE variant may exceed the system limit but needs network administration
  // rights.
  int big = 8 << 20;
  ::setsockopt(rx.fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0};
  std::thread drain([&] {
    std::vector<uint8_t> b(2048);
    while (!stop) {
      pollfd p{rx.fd, POLLIN, 0};
      // The 50 ms limit lets the thread notice stop even when nothing arrives.
      if (::poll(&p, 1, 50) > 0) {
        while (::recv(rx.fd, b.data(), b.size(), MSG_DONTWAIT) > 0) received++;
      }
    }
  });
  wire::Ip ip;
  ip.src = kRemote4;
  ip.dst = kTunAddress4;
  wire::Udp u;
  u.sport = 5000;
  u.dport = 9;
  u.payload.assign(1212, 0x5a);  // 1240-byte packets carrying 1200 bytes of TCP-sized payload
  wire::Bytes pkt = wire::udp_packet(ip, u);
  uint64_t written = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    // The clock is read once per 256 writes, to keep its cost out of the rate. Only successful
    // writes are counted.
    for (int i = 0; i < 256; ++i) written += mr_tun_write(tun, pkt.data(), pkt.size()) > 0;
  }
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  drain.join();
  // The bit rate counts 1200 bytes per packet, not 1240: a million packets per second gives 9.6
  // Gbit/s. The received rate shows how many of the written packets reached the socket.
  std::printf("ceiling_pps %.0f\nceiling_gbps %.3f\nceiling_received %.0f\n", written / s,
              written * 1200.0 * 8 / s / 1e9, static_cast<double>(received) / s);
  ::close(tun);
  return 0;
}

int tick_cost(int flows) {
  mrp_callbacks c{};
  c.on_open = [](void*, uint64_t, const char*, uint16_t, int) {};
  c.on_data = [](void*, uint64_t, const uint8_t*, size_t) {};
  c.on_close = [](void*, uint64_t) {};
  c.on_output = [](void*, const uint8_t*, size_t) {};
  mrp_engine* e = mrp_new(nullptr, c);
  mrp_tick(e, 1);
  for (int i = 0; i < flows; ++i) {
    wire::Tcp s;
    // Each SYN differs only in its source port, which makes it a separate flow.
    s.sport = static_cast<uint16_t>(10000 + i);
    s.flags = wire::SYN;
    wire::Bytes p = wire::tcp_packet(wire::Ip{}, s);
    mrp_input(e, p.data(), p.size());
  }
  // Relies on the engine numbering flows from 1 in order of arrival.
  for (uint64_t id = 1; id <= static_cast<uint64_t>(flows); ++id) mrp_remote_open(e, id);
  const int rounds = 20000;
  auto start = Clock::now();
  // Time moves 1 ms every 100 calls, so 20000 rounds cover just 2 to 201 ms. Most calls therefore
  // repeat the previous time, and the result is an average over both kinds.
  for (int i = 0; i < rounds; ++i) mrp_tick(e, 2 + static_cast<uint64_t>(i) / 100);
  double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / rounds;
  std::printf("tick_ns %.0f\nflows %u\n", ns, e->flow_count);
  mrp_free(e);
  return 0;
}

// Returns only if the setup fails. Each connection gets a detached thread that echoes until the
// peer closes or a send fails.
int echo_server(int port) {
  Fd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l.fd, 16) != 0) return 1;
  for (;;) {
    int c = ::accept(l.fd, nullptr, nullptr);
    if (c < 0) continue;
    std::thread([c] {
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      char b[4096];
      ssize_t n;
      while ((n = ::recv(c, b, sizeof b, 0)) > 0) {
        if (::send(c, b, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      ::close(c);
    }).detach();
  }
}

// Sends the next byte only after the previous one has returned, so each sample is one full round
// trip with nothing else in flight. Needs a count of at least 1.
int pingpong(const char* addr, int port, int count) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr, &a.sin_addr);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    return 1;
  }
  std::vector<double> us;
  char b = 'x';
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    if (::send(s.fd, &b, 1, 0) != 1 || ::recv(s.fd, &b, 1, MSG_WAITALL) != 1) return 1;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  // Percentiles are taken by index from the sorted samples: with 1000 of them, p50 is index 500
  // and p99 is index 990.
  std::printf("rtt_p50_us %.1f\nrtt_p99_us %.1f\nrtt_max_us %.1f\n", us[us.size() / 2],
              us[us.size() * 99 / 100], us.back());
  return 0;
}

}  // namespace
}  // namespace mb::packet::test

int main(int argc, char** argv) {
  using namespace mb::packet::test;
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "relay" && (argc == 3 || argc == 4)) {
    // Offload is chosen unless the last word is exactly "plain"; other words are not rejected.
    return relay(std::atoi(argv[2]), argc == 3 || std::string(argv[3]) != "plain");
  }
  if (mode == "ceiling" && argc == 3) return ceiling(std::atoi(argv[2]));
  if (mode == "tick" && argc == 3) return tick_cost(std::atoi(argv[2]));
  if (mode == "echo-server" && argc == 3) return echo_server(std::atoi(argv[2]));
  if (mode == "pingpong" && argc == 5) return pingpong(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  std::fprintf(stderr, "usage: packet_bench relay PID [plain|offload] | ceiling S | tick N | echo-server PORT | pingpong ADDR PORT N\n");
  return 2;
}
