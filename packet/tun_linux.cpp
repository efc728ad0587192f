// The tunnel device on Linux: /dev/net/tun in TUN mode with the kernel's
// 4-byte packet-information header (host-order flags, network-order
// protocol) in front of every packet.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "packet/internal.h"

namespace {

// The kernel's interface names take IFNAMSIZ bytes with their NUL.
constexpr size_t kMinNameCapacity = IFNAMSIZ;
// A read buffer must hold at least a whole IPv6 header, so that every packet
// that is not cut can be checked against its version.
constexpr size_t kMinReadCapacity = 40;
constexpr size_t kInfoHeader = sizeof(tun_pi);
constexpr char kNameTemplate[] = "utun%d";
constexpr uint16_t kProtoIpv4 = 0x0800;
constexpr uint16_t kProtoIpv6 = 0x86DD;

// Closes a descriptor on the failure paths, keeping errno.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) {
      int saved = errno;
      ::close(fd);
      errno = saved;
    }
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

}  // namespace

extern "C" {

int mr_tun_open(char* name, size_t capacity) {
  if (!name || capacity < kMinNameCapacity) {
    errno = EINVAL;
    return -1;
  }
  FdGuard fd{::open("/dev/net/tun", O_RDWR | O_CLOEXEC)};
  if (fd.fd < 0) return -1;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, kNameTemplate, sizeof kNameTemplate);
  ifr.ifr_flags = IFF_TUN;  // with the packet-information header
  if (::ioctl(fd.fd, TUNSETIFF, &ifr) < 0) return -1;
  size_t n = strnlen(ifr.ifr_name, IFNAMSIZ);
  if (n > capacity - 1) n = capacity - 1;
  std::memcpy(name, ifr.ifr_name, n);
  std::memset(name + n, 0, capacity - n);
  if (::fcntl(fd.fd, F_SETFL, O_NONBLOCK) < 0) return -1;
  return fd.release();
}

ssize_t mr_tun_read(int fd, uint8_t* buffer, size_t capacity) {
  if (!buffer || capacity < kMinReadCapacity) {
    errno = EINVAL;
    return -1;
  }
  tun_pi info{};
  iovec parts[2] = {{&info, kInfoHeader}, {buffer, capacity}};
  ssize_t n = ::readv(fd, parts, 2);
  if (n < 0) return -1;
  // The kernel cuts a packet longer than the buffer and marks it.
  if (n < static_cast<ssize_t>(kInfoHeader) + 1 || (info.flags & TUN_PKT_STRIP)) {
    errno = EMSGSIZE;
    return -1;
  }
  uint16_t proto = ntohs(info.proto);
  int version = buffer[0] >> 4;
  if (!((proto == kProtoIpv4 && version == 4) || (proto == kProtoIpv6 && version == 6))) {
    errno = EPROTO;
    return -1;
  }
  return n - static_cast<ssize_t>(kInfoHeader);
}

ssize_t mr_tun_write(int fd, const uint8_t* packet, size_t length) {
  if (!packet || length < 1 || length > mb::packet::kMaxPacket) {
    errno = EINVAL;
    return -1;
  }
  tun_pi info{};
  switch (packet[0] >> 4) {
    case 4: info.proto = htons(kProtoIpv4); break;
    case 6: info.proto = htons(kProtoIpv6); break;
    default: errno = EAFNOSUPPORT; return -1;
  }
  iovec parts[2] = {{&info, kInfoHeader}, {const_cast<uint8_t*>(packet), length}};
  ssize_t n = ::writev(fd, parts, 2);
  if (n < 0) return -1;
  if (n != static_cast<ssize_t>(length + kInfoHeader)) {
    errno = EIO;
    return -1;
  }
  return static_cast<ssize_t>(length);
}

}  // extern "C"
