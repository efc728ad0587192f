// Frames of a tunnel that exchanges the kernel's virtio-net header: the
// kernel's large TCP frames are cut into the segments the engine takes, and
// the engine's bursts are joined into large frames the kernel takes whole.
#include <endian.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "packet/bytes.h"
#include "packet/checksum.h"
#include "packet/internal.h"

namespace mb::packet {
namespace {

constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpPsh = 0x08;
constexpr uint8_t kTcpAck = 0x10;
constexpr uint8_t kTcpCwr = 0x80;
// The TCP checksum field, from the start of the TCP header.
constexpr uint16_t kTcpChecksumAt = 16;
// The frames of the most packets and bytes that may wait: every frame holds
// at least one packet and its header.
constexpr size_t kArenaBytes = kMaxQueuedBytes + kMaxQueuedPackets * kVnetHeader;
// Segments joined into one frame. The kernel acknowledges a frame once, and
// the engine's slow start grows by one segment per acknowledgement and its
// fast retransmit needs three duplicates: frames of 8 segments keep about
// 27 acknowledgements per 256 KiB window, while whole 54-segment frames left
// a lost segment to the retransmission time-out far more often.
constexpr uint32_t kMaxFrameSegments = 8;
// An IP length field holds at most this; a joined frame stays within it.
constexpr size_t kMaxIpLength = 65535;

bool after(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

// The parts of an IP packet that carries TCP, or nothing.
struct TcpPacket {
  bool valid = false;
  uint8_t version = 0;
  size_t ip_length = 0;    // IP header
  size_t total = 0;        // IP packet as its header counts it
  size_t tcp_length = 0;   // TCP header
  const uint8_t* tcp = nullptr;
  size_t payload() const { return total - ip_length - tcp_length; }
};

// Reads the IP and TCP headers, with every length within `length`. IPv4
// fragments and IPv6 extension headers are not TCP packets here.
TcpPacket parse_tcp(const uint8_t* p, size_t length) {
  TcpPacket t;
  if (length < 20) return t;
  t.version = p[0] >> 4;
  if (t.version == 4) {
    t.ip_length = static_cast<size_t>(p[0] & 0x0F) * 4;
    t.total = load16(p + 2);
    if (t.ip_length < 20 || p[9] != kTcp || (load16(p + 6) & 0x3FFF) != 0) return t;
  } else if (t.version == 6) {
    if (length < kIpv6Header) return t;
    t.ip_length = kIpv6Header;
    t.total = kIpv6Header + load16(p + 4);
    if (p[6] != kTcp) return t;
  } else {
    return t;
  }
  if (t.total > length || t.total < t.ip_length + 20) return t;
  t.tcp = p + t.ip_length;
  t.tcp_length = static_cast<size_t>(t.tcp[12] >> 4) * 4;
  if (t.tcp_length < 20 || t.ip_length + t.tcp_length > t.total) return t;
  t.valid = true;
  return t;
}

const uint8_t* source_of(const uint8_t* p) { return p + (p[0] >> 4 == 4 ? 12 : 8); }
const uint8_t* destination_of(const uint8_t* p) { return p + (p[0] >> 4 == 4 ? 16 : 24); }
uint8_t family_of(const uint8_t* p) { return p[0] >> 4 == 4 ? 4 : 6; }

void set_ipv4_checksum(uint8_t* p, size_t ip_length) {
  store16(p + 10, 0);
  store16(p + 10, checksum(p, ip_length));
}

// Sets the IP length fields of a packet of `total` bytes.
void set_ip_length(uint8_t* p, size_t ip_length, size_t total) {
  if (p[0] >> 4 == 4) {
    store16(p + 2, static_cast<uint16_t>(total));
    set_ipv4_checksum(p, ip_length);
  } else {
    store16(p + 4, static_cast<uint16_t>(total - kIpv6Header));
  }
}

// The length the IP header gives, or `length` when there is none.
size_t ip_total(const uint8_t* p, size_t length) {
  if (p[0] >> 4 == 4 && length >= 20) return load16(p + 2);
  if (p[0] >> 4 == 6 && length >= kIpv6Header) return kIpv6Header + load16(p + 4);
  return length;
}

// The kernel left the transport checksum to us: the field holds the
// pseudo-header's sum, and the sum from `start` to the packet's end
// completes it.
void complete_checksum(uint8_t* p, size_t length, size_t start, size_t offset) {
  size_t end = std::min(length, ip_total(p, length));
  if (start >= end || offset > end - start || end - start - offset < 2) return;
  uint16_t sum = static_cast<uint16_t>(~checksum_fold(checksum_add(0, p + start, end - start)));
  // A UDP checksum of 0 means none; its one's-complement twin says the same sum.
  store16(p + start + offset, sum == 0 ? 0xFFFF : sum);
}

}  // namespace

int split_frame(uint8_t* frame, size_t length, uint8_t* scratch, PacketSink sink, void* ctx) {
  if (length <= kVnetHeader) return -1;
  VnetHeader h;
  std::memcpy(&h, frame, sizeof h);
  uint8_t* p = frame + kVnetHeader;
  size_t n = length - kVnetHeader;
  uint8_t gso = h.gso_type & static_cast<uint8_t>(~kGsoEcn);
  if (gso == kGsoNone) {
    if (h.flags & kVnetNeedsChecksum) complete_checksum(p, n, le16toh(h.csum_start), le16toh(h.csum_offset));
    sink(ctx, p, n);
    return 1;
  }
  TcpPacket t = parse_tcp(p, n);
  bool matches = (gso == kGsoTcp4 && t.version == 4) ||
                 (gso == kGsoTcp6 && t.version == 6);
  size_t size = le16toh(h.gso_size);
  if (!t.valid || !matches || size == 0) return -1;
  size_t headers = t.ip_length + t.tcp_length;
  size_t left = t.payload();
  uint32_t seq = load32(t.tcp + 4);
  uint16_t ident = t.version == 4 ? load16(p + 4) : 0;
  uint8_t flags = t.tcp[13];
  uint8_t family = family_of(p);
  int count = 0;
  size_t offset = 0;
  // Each segment is built in place: its headers go just before its payload,
  // over bytes of segments already handed over.
  std::memcpy(scratch, p, headers);
  // Every segment carries the headers with its own sequence number; the
  // FIN and PSH go with the last segment only, the CWR with the first.
  do {
    size_t piece = std::min(size, left);
    uint8_t* at = p + offset;
    std::memcpy(at, scratch, headers);
    if (t.version == 4) store16(at + 4, static_cast<uint16_t>(ident + count));
    set_ip_length(at, t.ip_length, headers + piece);
    uint8_t* tcp = at + t.ip_length;
    store32(tcp + 4, seq + static_cast<uint32_t>(offset));
    uint8_t f = flags;
    if (piece < left) f = static_cast<uint8_t>(f & ~(kTcpFin | kTcpPsh));
    if (count > 0) f = static_cast<uint8_t>(f & ~kTcpCwr);
    tcp[13] = f;
    store16(tcp + kTcpChecksumAt, 0);
    store16(tcp + kTcpChecksumAt,
            transport_checksum(family, source_of(at), destination_of(at), kTcp, tcp, t.tcp_length + piece));
    sink(ctx, at, headers + piece);
    ++count;
    offset += piece;
    left -= piece;
  } while (left > 0);
  return count;
}

FrameQueue::FrameQueue() : arena_(new uint8_t[kArenaBytes]) {}

void FrameQueue::clear() {
  used_ = 0;
  packets_ = 0;
  bytes_ = 0;
  frames_.clear();
  tail_ = Tail::none;
}

void FrameQueue::remove_written(const std::vector<char>& written) {
  size_t kept = 0;
  size_t at = 0;
  for (size_t i = 0; i < frames_.size(); ++i) {
    Frame f = frames_[i];
    if (i < written.size() && written[i]) {
      packets_ -= f.packets;
      bytes_ -= f.bytes;
      continue;
    }
    if (f.offset != at) std::memmove(arena_.get() + at, arena_.get() + f.offset, f.length);
    f.offset = at;
    at += f.length;
    frames_[kept++] = f;
  }
  frames_.resize(kept);
  used_ = at;
  tail_ = Tail::none;
}

bool FrameQueue::add(const uint8_t* packet, size_t length) {
  if (!packet || length < 1 || length > kMaxPacket) {
    errno = EINVAL;
    return false;
  }
  int version = packet[0] >> 4;
  if (version != 4 && version != 6) {
    errno = EAFNOSUPPORT;
    return false;
  }
  TcpPacket t = parse_tcp(packet, length);
  bool plain = t.valid && t.total == length && t.tcp_length == 20;
  uint8_t flags = plain ? t.tcp[13] : 0;
  bool data = plain && t.payload() > 0 && (flags & kTcpAck) && (flags & ~(kTcpAck | kTcpPsh)) == 0;
  bool pure_ack = plain && t.payload() == 0 && flags == kTcpAck;
  if (pure_ack && tail_ == Tail::pureAck) {
    Frame& last = frames_.back();
    const uint8_t* old = arena_.get() + last.offset + kVnetHeader;
    size_t address = version == 4 ? 8 : 32;
    // A later ACK of the same flow covers an earlier one; equal ones stay,
    // since the kernel counts duplicates to find a loss.
    if (last.length == kVnetHeader + length && old[0] == packet[0] &&
        std::memcmp(source_of(old), source_of(packet), address) == 0 &&
        std::memcmp(old + t.ip_length, t.tcp, 4) == 0 &&
        after(load32(t.tcp + 8), load32(old + t.ip_length + 8))) {
      std::memcpy(arena_.get() + last.offset + kVnetHeader, packet, length);
      return true;
    }
  }
  if (packets_ >= kMaxQueuedPackets || bytes_ + length > kMaxQueuedBytes || kArenaBytes - used_ < kVnetHeader + length) {
    errno = ENOBUFS;
    return false;
  }
  if (data && append_segment(packet, t.ip_length, t.ip_length + t.tcp_length, length)) {
    frames_.back().packets += 1;
    frames_.back().bytes += length;
    packets_ += 1;
    bytes_ += length;
    return true;
  }
  seal();
  uint8_t* at = arena_.get() + used_;
  std::memset(at, 0, kVnetHeader);
  std::memcpy(at + kVnetHeader, packet, length);
  frames_.push_back({used_, kVnetHeader + length, 1, length});
  used_ += kVnetHeader + length;
  packets_ += 1;
  bytes_ += length;
  tail_ = data ? Tail::segments : pure_ack ? Tail::pureAck : Tail::other;
  if (data) {
    tail_ip_length_ = t.ip_length;
    tail_segment_ = static_cast<uint16_t>(t.payload());
    tail_next_seq_ = load32(t.tcp + 4) + static_cast<uint32_t>(t.payload());
    tail_segments_ = 1;
    tail_full_ = false;
  } else if (pure_ack) {
    tail_ip_length_ = t.ip_length;
  }
  return true;
}

// Joins a data segment to the last frame when it continues the same flow's
// run: same addresses, ports, acknowledgement, window and flags, the next
// sequence number, and no longer than the frame's segments.
bool FrameQueue::append_segment(const uint8_t* packet, size_t ip_length, size_t payload_at, size_t length) {
  if (tail_ != Tail::segments || tail_full_ || ip_length != tail_ip_length_) return false;
  Frame& last = frames_.back();
  const uint8_t* old = arena_.get() + last.offset + kVnetHeader;
  size_t piece = length - payload_at;
  if (tail_segments_ >= kMaxFrameSegments) return false;
  if (piece > tail_segment_ || last.length - kVnetHeader + piece > kMaxIpLength) return false;
  if (kArenaBytes - used_ < piece) return false;
  const uint8_t* tcp = packet + ip_length;
  const uint8_t* old_tcp = old + ip_length;
  bool same_ip = packet[0] >> 4 == 4
                     ? packet[0] == old[0] && packet[1] == old[1] && packet[8] == old[8] &&
                           std::memcmp(packet + 12, old + 12, 8) == 0 && (packet[6] & 0xE0) == (old[6] & 0xE0)
                     : std::memcmp(packet, old, 4) == 0 && packet[7] == old[7] &&
                           std::memcmp(packet + 8, old + 8, 32) == 0;
  if (!same_ip || std::memcmp(tcp, old_tcp, 4) != 0 || load32(tcp + 4) != tail_next_seq_ ||
      std::memcmp(tcp + 8, old_tcp + 8, 8) != 0) {
    return false;
  }
  std::memcpy(arena_.get() + used_, packet + payload_at, piece);
  used_ += piece;
  last.length += piece;
  tail_next_seq_ += static_cast<uint32_t>(piece);
  tail_segments_ += 1;
  if (piece < tail_segment_) tail_full_ = true;
  return true;
}

void FrameQueue::seal() {
  if (tail_ == Tail::segments && tail_segments_ > 1) {
    Frame& last = frames_.back();
    uint8_t* frame = arena_.get() + last.offset;
    uint8_t* p = frame + kVnetHeader;
    size_t total = last.length - kVnetHeader;
    size_t ip_length = tail_ip_length_;
    VnetHeader h{};
    h.flags = kVnetNeedsChecksum;
    h.gso_type = family_of(p) == 4 ? kGsoTcp4 : kGsoTcp6;
    h.hdr_len = htole16(static_cast<uint16_t>(ip_length + 20));
    h.gso_size = htole16(tail_segment_);
    h.csum_start = htole16(static_cast<uint16_t>(ip_length));
    h.csum_offset = htole16(kTcpChecksumAt);
    std::memcpy(frame, &h, sizeof h);
    set_ip_length(p, ip_length, total);
    // The checksum field holds the pseudo-header's sum; the kernel adds the
    // rest of each segment.
    size_t address = family_of(p) == 4 ? 4 : 16;
    uint64_t sum = checksum_add(0, source_of(p), address);
    sum = checksum_add(sum, destination_of(p), address);
    sum += kTcp;
    sum += total - ip_length;
    store16(p + ip_length + kTcpChecksumAt, checksum_fold(sum));
  }
  tail_ = Tail::none;
}

}  // namespace mb::packet
