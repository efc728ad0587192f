// The tunnel device's framing against crafted frames on a socket pair,
// which readv and writev treat like the TUN descriptor. Needs no root.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "packet/mr_packet.h"

namespace mb::packet::test {
namespace {

// One send on a SOCK_SEQPACKET socket arrives as one read, so each frame keeps its edges as it
// would on a TUN descriptor. The test hands fd[0] to the code under test and plays the kernel on
// fd[1]. SOCK_NONBLOCK makes a read with nothing waiting return EAGAIN instead of hanging the
// test.
class Pair {
 public:
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fd), 0); }
  ~Pair() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  // Lays out a 4-byte tun_pi and then the packet, so a 60-byte packet travels as 64 bytes. The
  // protocol is stored in network order, while the flags go in as given.
  void send_frame(uint16_t flags, uint16_t proto, std::vector<uint8_t> packet) {
    tun_pi pi{flags, htons(proto)};
    std::vector<uint8_t> frame(sizeof pi + packet.size());
    std::memcpy(frame.data(), &pi, sizeof pi);
    // An empty vector may return a null data(), and memcpy must not be given a null pointer even
    // for zero bytes.
    if (!packet.empty()) std::memcpy(frame.data() + sizeof pi, packet.data(), packet.size());
    ASSERT_EQ(::send(fd[1], frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
  }
  int fd[2];
};

// Needs n of at least 1, since the first byte is written without a check. Its high four bits are
// the IP version: 0x45 reads as 4 and 0x60 as 6.
std::vector<uint8_t> packet(uint8_t first, size_t n) {
  std::vector<uint8_t> p(n, 0xAB);
  p[0] = first;
  return p;
}

TEST(TunFraming, ReadChecksTheHeaderAgainstTheIpVersion) {
  struct Case {
    const char* name;
    uint16_t flags;
    uint16_t proto;
    std::vector<uint8_t> packet;
    ssize_t result;
    int error;
  };
  // Expected results count the packet without its 4-byte header. The one-byte row shows that a
  // single byte is enough to carry a version, while a bare header is refused.
  std::vector<Case> cases = {
      {"IPv4", 0, 0x0800, packet(0x45, 60), 60, 0},
      {"IPv6", 0, 0x86DD, packet(0x60, 80), 80, 0},
      {"IPv4 labelled IPv6", 0, 0x86DD, packet(0x45, 60), -1, EPROTO},
      {"IPv6 labelled IPv4", 0, 0x0800, packet(0x60, 60), -1, EPROTO},
      {"version 5", 0, 0x0800, packet(0x55, 60), -1, EPROTO},
      {"truncated by the kernel", TUN_PKT_STRIP, 0x0800, packet(0x45, 60), -1, EMSGSIZE},
      {"header only", 0, 0x0800, {}, -1, EMSGSIZE},
      {"one byte", 0, 0x0800, packet(0x45, 1), 1, 0},
  };
  for (const Case& c : cases) {
    Pair p;
    p.send_frame(c.flags, c.proto, c.packet);
    std::vector<uint8_t> buf(100);
    // Cleared for each case so that an error left by the previous one cannot satisfy the check
    // below.
    errno = 0;
    ssize_t n = mr_tun_read(p.fd[0], buf.data(), buf.size());
    EXPECT_EQ(n, c.result) << c.name;
    if (c.result < 0) EXPECT_EQ(errno, c.error) << c.name;
    else EXPECT_TRUE(std::equal(c.packet.begin(), c.packet.end(), buf.begin())) << c.name;
  }
  Pair p;
  std::vector<uint8_t> buf(100);
  errno = 0;
  EXPECT_EQ(mr_tun_read(p.fd[0], buf.data(), 100), -1);
  EXPECT_EQ(errno, EAGAIN) << "nothing waiting";
}

TEST(TunFraming, WriteLabelsThePacketByItsVersion) {
  Pair p;
  std::vector<uint8_t> v6 = packet(0x60, 48);
  EXPECT_EQ(mr_tun_write(p.fd[0], v6.data(), v6.size()), 48);
  uint8_t frame[100];
  // 48 packet bytes plus the 4-byte header, although the write itself reported only the 48 it was
  // given.
  ASSERT_EQ(::recv(p.fd[1], frame, sizeof frame, 0), 52);
  tun_pi pi;
  std::memcpy(&pi, frame, sizeof pi);
  EXPECT_EQ(pi.flags, 0);
  EXPECT_EQ(ntohs(pi.proto), 0x86DD);
  EXPECT_EQ(std::memcmp(frame + 4, v6.data(), 48), 0);

  std::vector<uint8_t> v4 = packet(0x45, 20);
  EXPECT_EQ(mr_tun_write(p.fd[0], v4.data(), v4.size()), 20);
  ASSERT_EQ(::recv(p.fd[1], frame, sizeof frame, 0), 24);
  std::memcpy(&pi, frame, sizeof pi);
  EXPECT_EQ(ntohs(pi.proto), 0x0800);

  struct Bad {
    const uint8_t* data;
    size_t length;
    int error;
  };
  // The oversized packet starts with 0x45, a valid version, so its length alone can cause the
  // refusal. The version 5 packet has an acceptable length for the same reason.
  std::vector<uint8_t> big(65576, 0x45), v5 = packet(0x55, 20);
  for (const Bad& b : {Bad{v4.data(), 0, EINVAL}, Bad{big.data(), big.size(), EINVAL},
                       Bad{nullptr, 20, EINVAL}, Bad{v5.data(), v5.size(), EAFNOSUPPORT}}) {
    errno = 0;
    EXPECT_EQ(mr_tun_write(p.fd[0], b.data, b.length), -1);
    EXPECT_EQ(errno, b.error);
  }
  // Linux interface names need up to 16 bytes with the terminator (IFNAMSIZ), so 15 is one too
  // few.
  char name[15];
  errno = 0;
  EXPECT_EQ(mr_tun_open(name, sizeof name), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(mr_tun_read(p.fd[0], nullptr, 100), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace mb::packet::test
