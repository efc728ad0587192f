// UDP flows and the tunnel device against the kernel, in a namespace each
// test creates.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "packet/mr_packet.h"
#include "tests/packet/kernel_peer.h"
#include "tests/packet/packet_builder.h"
#include "tests/support/time_scale.h"

namespace mb::packet::test {
namespace {

using std::chrono::seconds;

constexpr uint16_t kEcho = 7;
constexpr uint16_t kSink = 9;

Socket udp_socket(int family) {
  Socket s(::socket(family == 4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // The division treats the scaled count as milliseconds: 10000 becomes 10 whole seconds, and any
  // fraction is dropped. With this timeout a lost datagram ends recv with an error instead of
  // blocking the test for good.
  timeval tv{mb::test::scaled(seconds(10)).count() / 1000, 0};
  ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Room for the largest datagrams the tests send, over 65000 bytes each. The kernel may grant
  // less than is asked for, and the result is not checked.
  int big = 1 << 20;
  ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  return s;
}

// remote_address fills len as well as the address, so it has to run before sendto. Returns what
// sendto returns and leaves its errno for the caller's message.
ssize_t send_to(const Socket& s, int family, uint16_t port, const std::vector<uint8_t>& d) {
  socklen_t len;
  sockaddr_storage to = remote_address(family, port, &len);
  return ::sendto(s.fd(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), len);
}

// The seed shifts the sequence: byte 0 with seed 2 equals byte 2 with seed 0. Giving each datagram
// its own seed makes content taken from another one show up in the comparison.
std::vector<uint8_t> pattern(size_t n, uint64_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = pattern_byte(i + seed);
  return b;
}

// The parameter is the IP version, 4 or 6.
class UdpKernel : public ::testing::TestWithParam<int> {};

TEST_P(UdpKernel, DatagramsUpToTheLargestSizeCrossFragmentedBothWays) {
  int fam = GetParam();
  PB_EXPECT_CHILD(run_in_netns([&] {
    std::map<uint16_t, Behaviour> b;
    b[kEcho].echo = true;
    return with_engine(b, {}, [&](EngineHost& host) -> std::string {
      // One socket sends all three datagrams, so they share a source port and belong to one flow.
      // The record check after the loop relies on that.
      Socket s = udp_socket(fam);
      // 100 bytes, 8000 bytes (the kernel fragments at MTU 1280) and the
      // largest datagram, which comes back as one oversized packet.
      size_t largest = fam == 4 ? 65507 : 65527;
      // A 16-bit length of 65535 covers the whole IPv4 packet, which leaves 65535 - 20 - 8 = 65507
      // bytes for data. In IPv6 it does not count the 40-byte header, which leaves 65535 - 8 =
      // 65527.
      std::vector<size_t> sizes = {100, 8000, largest};
      for (size_t i = 0; i < sizes.size(); ++i) {
        std::vector<uint8_t> d = pattern(sizes[i], i);
        PB_CHECK(send_to(s, fam, kEcho, d) == static_cast<ssize_t>(d.size()), std::string("sendto: ") + std::strerror(errno));
        // Larger than any datagram sent, so an echo that came back too long would show in n rather
        // than be cut to fit.
        std::vector<uint8_t> back(70000);
        ssize_t n = ::recv(s.fd(), back.data(), back.size(), 0);
        PB_CHECK(n == static_cast<ssize_t>(d.size()), "echo of " + std::to_string(d.size()) + ": " + std::to_string(n));
        back.resize(static_cast<size_t>(n));
        PB_CHECK(back == d, "echo content");
      }
      // Looked up by the socket's local port, and only after the last echo is back, by which time
      // the engine must have handled all three datagrams.
      FlowRecord r = host.record(local_port(s));
      PB_CHECK(r.udp && r.datagrams == sizes, "one on_data per datagram");
      PB_CHECK(r.host == (fam == 4 ? kRemote4 : kRemote6) && r.remote_port == kEcho, "announced destination");
      return "";
    });
  }, seconds(60)));
}

TEST_P(UdpKernel, TheFlowTableStopsAt1024Conversations) {
  int fam = GetParam();
  PB_EXPECT_CHILD(run_in_netns([&] {
    std::map<uint16_t, Behaviour> b;
    b[kSink] = Behaviour{};
    return with_engine(b, {}, [&](EngineHost& host) -> std::string {
      // Source ports run from 20000 to 21024, one conversation each. Every 64th sender, beginning
      // with port 20063, waits for its own flow to open before the loop goes on.
      for (int i = 0; i < 1025; ++i) {
        Socket s = udp_socket(fam);
        sockaddr_storage local{};
        socklen_t len;
        // Binding fixes the source port, so that the waits can name the flow they expect. The
        // address stays zero, which lets the kernel choose it.
        if (fam == 4) {
          auto* a = reinterpret_cast<sockaddr_in*>(&local);
          a->sin_family = AF_INET;
          a->sin_port = htons(static_cast<uint16_t>(20000 + i));
          len = sizeof *a;
        } else {
          auto* a = reinterpret_cast<sockaddr_in6*>(&local);
          a->sin6_family = AF_INET6;
          a->sin6_port = htons(static_cast<uint16_t>(20000 + i));
          len = sizeof *a;
        }
        PB_CHECK(::bind(s.fd(), reinterpret_cast<sockaddr*>(&local), len) == 0, "bind");
        PB_CHECK(send_to(s, fam, kSink, {1, 2, 3}) == 3, "sendto");
        // Pace the senders so that no datagram is lost before the engine.
        if (i % 64 == 63) host.wait_for(uint16_t(20000 + i), [](const FlowRecord& r) { return r.id != 0; }, 2000);
      }
      // The 1024th conversation opens; the 1025th, sent after it, is given a
      // moment in which it must not open one more.
      PB_CHECK(host.wait_for(uint16_t(20000 + 1023), [](const FlowRecord& r) { return r.id != 0; }, 5000),
               "the 1024th conversation did not open");
      // The absence of a flow gives no event to wait for, so a fixed pause stands in for one.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // The count has to match exactly: a lower number means a datagram was lost on the way, a
      // higher one that the limit did not hold.
      size_t opened = host.open_count();
      PB_CHECK(opened == 1024, "opened " + std::to_string(opened));
      return "";
    });
  }, seconds(60)));
}

INSTANTIATE_TEST_SUITE_P(Families, UdpKernel, ::testing::Values(4, 6),
                         [](const auto& info) { return "IPv" + std::to_string(info.param); });

// Reads packets until one matches `want`, skipping what the kernel sends on
// its own (router solicitations, MLD reports). Returns the read result.
ssize_t read_until(int fd, uint8_t* buf, size_t cap, const std::function<bool(ssize_t, int)>& want) {
  // Gives up after 50 packets, or as soon as 2 seconds pass with none. The result -2 keeps that
  // apart from the -1 of a failed read, which a caller may be waiting for.
  for (int i = 0; i < 50; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return -2;
    ssize_t n = mr_tun_read(fd, buf, cap);
    // Saved before the predicate runs, since that may change errno, and put back for the caller on
    // a match.
    int err = errno;
    if (want(n, err)) {
      errno = err;
      return n;
    }
  }
  return -2;
}

// A negative n from a failed read is refused first, so p is not touched then. The protocol sits at
// byte 9 in IPv4 and byte 6 in IPv6, and 17 is UDP. The destination port is 2 bytes into the UDP
// header, at offset 22 or 42. Packets with IPv4 options or IPv6 extension headers are not handled.
bool is_udp_to(const uint8_t* p, ssize_t n, uint16_t port) {
  if (n < 28) return false;
  int v = p[0] >> 4;
  size_t hl = v == 4 ? 20 : 40;
  uint8_t proto = v == 4 ? p[9] : p[6];
  return proto == 17 && static_cast<size_t>(n) >= hl + 8 && wire::get16(p + hl + 2) == port;
}

TEST(TunDevice, OpensReadsAndWritesFramedPackets) {
  PB_EXPECT_CHILD(run_in_netns([]() -> std::string {
    std::string name, error;
    int fd = open_configured_tun(&name, &error);
    PB_CHECK(fd >= 0, error);
    // The namespace is new, so numbering starts at 0; the second open below must then get unit 1.
    PB_CHECK(name == "utun0", "first unit: " + name);
    char small[16];
    // Filled with a non-zero byte so that the zero expected at small[15] can only have been
    // written by the open.
    std::memset(small, 'x', sizeof small);
    int second = mr_tun_open(small, sizeof small);
    PB_CHECK(second >= 0, std::string("second open: ") + std::strerror(errno));
    PB_CHECK(std::string(small) == "utun1" && small[15] == 0, "second unit");
    PB_CHECK((::fcntl(second, F_GETFL) & O_NONBLOCK) && (::fcntl(second, F_GETFD) & FD_CLOEXEC), "flags");
    ::close(second);
    errno = 0;
    PB_CHECK(mr_tun_open(small, 15) == -1 && errno == EINVAL, "15-byte name buffer");

    std::vector<uint8_t> buf(65575);
    // A packet larger than the buffer is lost with EMSGSIZE; the next one reads.
    Socket u4 = udp_socket(4);
    PB_CHECK(send_to(u4, 4, 5000, std::vector<uint8_t>(1000, 1)) == 1000, "send 1000");
    // The packet is 20 + 8 + 1000 = 1028 bytes, far more than the 100 offered. The predicate looks
    // for the failure itself, so packets that fit are skipped.
    ssize_t n = read_until(fd, buf.data(), 100, [](ssize_t r, int e) { return r < 0 && e == EMSGSIZE; });
    PB_CHECK(n == -1, "EMSGSIZE for a truncated packet");
    PB_CHECK(send_to(u4, 4, 5001, {1, 2, 3}) == 3, "send small");
    n = read_until(fd, buf.data(), buf.size(), [&](ssize_t r, int) { return is_udp_to(buf.data(), r, 5001); });
    // 20 bytes of IPv4 header, 8 of UDP and 3 of data. A tun_pi left in front would make it 35.
    PB_CHECK(n == 31 && (buf[0] >> 4) == 4, "IPv4 packet without the header: " + std::to_string(n));
    Socket u6 = udp_socket(6);
    PB_CHECK(send_to(u6, 6, 5002, {4, 5}) == 2, "send v6");
    n = read_until(fd, buf.data(), buf.size(), [&](ssize_t r, int) { return is_udp_to(buf.data(), r, 5002); });
    // 40 + 8 + 2 bytes.
    PB_CHECK(n == 50 && (buf[0] >> 4) == 6, "IPv6 packet: " + std::to_string(n));
    errno = 0;
    // One byte less than an IPv6 header. The call has to refuse the size itself, as nothing need
    // be waiting on the device.
    PB_CHECK(mr_tun_read(fd, buf.data(), 39) == -1 && errno == EINVAL, "39-byte buffer");

    // Writes: argument checks, and a packet the kernel delivers to a socket.
    uint8_t one = 0x45;
    errno = 0;
    PB_CHECK(mr_tun_write(fd, &one, 0) == -1 && errno == EINVAL, "0 bytes");
    errno = 0;
    PB_CHECK(mr_tun_write(fd, buf.data(), 65576) == -1 && errno == EINVAL, "65576 bytes");
    uint8_t v5[20] = {0x55};
    errno = 0;
    PB_CHECK(mr_tun_write(fd, v5, sizeof v5) == -1 && errno == EAFNOSUPPORT, "version 5");
    Socket rx = udp_socket(4);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(6000);
    // Bound before the packet is written, because the kernel drops a datagram for a port that no
    // socket holds.
    PB_CHECK(::bind(rx.fd(), reinterpret_cast<sockaddr*>(&local), sizeof local) == 0, "bind");
    // Written to the device, the packet enters the kernel as if it came from the network, so the
    // remote address is the source and the tunnel's own address the destination.
    wire::Ip ip;
    ip.src = kRemote4;
    ip.dst = kTunAddress4;
    wire::Udp udp;
    udp.sport = 53;
    udp.dport = 6000;
    udp.payload = {'h', 'e', 'l', 'l', 'o'};
    std::vector<uint8_t> pkt = wire::udp_packet(ip, udp);
    PB_CHECK(mr_tun_write(fd, pkt.data(), pkt.size()) == static_cast<ssize_t>(pkt.size()), "write returns the packet length");
    char got[16];
    PB_CHECK(::recv(rx.fd(), got, sizeof got, 0) == 5 && std::memcmp(got, "hello", 5) == 0, "the kernel received it");

    // A deleted interface fails the descriptor instead of reading 0 bytes.
    PB_CHECK(run_program({"/sbin/ip", "link", "del", name}) == 0, "ip link del");
    // poll reports POLLERR without being asked for it, so POLLIN is enough in the events.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 1000);
    PB_CHECK(p.revents & POLLERR, "POLLERR after deletion");
    errno = 0;
    // EBADFD says that the descriptor is in a bad state, unlike EBADF, which would mean it is not
    // open. It is still open here and has to be closed.
    PB_CHECK(mr_tun_read(fd, buf.data(), buf.size()) == -1 && errno == EBADFD,
             std::string("read after deletion: ") + std::strerror(errno));
    ::close(fd);
    return "";
  }, seconds(60)));
}

}  // namespace
}  // namespace mb::packet::test
