// A small packet builder and an independent packet checker for the engine's
// tests and fuzzers. Deliberately written apart from packet/: its own
// checksum, its own header layouts.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace mb::packet::test::wire {

using Bytes = std::vector<uint8_t>;

// Bits of the TCP flags byte, combined with OR: SYN | ACK is 0x12, one of the values check_emitted
// accepts.
inline constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10, URG = 0x20;

// memcpy that accepts an empty source (whose data() may be null).
inline void copy_in(uint8_t* to, const uint8_t* from, size_t n) {
  if (n) std::memcpy(to, from, n);
}

// Network byte order, written byte by byte, so neither alignment nor the host's order matters:
// 0x1234 becomes 0x12, 0x34.
inline void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void put32(uint8_t* p, uint32_t v) { put16(p, uint16_t(v >> 16)); put16(p + 2, uint16_t(v)); }
inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) << 16 | get16(p + 2); }

// Plain 16-bit word one's-complement sum, folded after every addition.
inline uint32_t sum16(uint32_t s, const uint8_t* p, size_t n) {
  // Folding keeps the sum within 16 bits: 0xFFFF + 1 = 0x10000 becomes 1. The test is i + 1 < n
  // because n - 1 would wrap for an empty input.
  for (size_t i = 0; i + 1 < n; i += 2) {
    s += uint32_t(p[i]) << 8 | p[i + 1];
    s = (s & 0xFFFF) + (s >> 16);
  }
  // An odd last byte is the high half of a word padded with zero. When several pieces are summed
  // in turn, only the final one may therefore have an odd length.
  if (n & 1) {
    s += uint32_t(p[n - 1]) << 8;
    s = (s & 0xFFFF) + (s >> 16);
  }
  return s;
}
inline uint16_t csum(const uint8_t* p, size_t n) { return uint16_t(~sum16(0, p, n)); }

inline Bytes address(int family, const std::string& text) {
  Bytes b(family == 4 ? 4 : 16);
  inet_pton(family == 4 ? AF_INET : AF_INET6, text.c_str(), b.data());
  return b;
}

inline uint16_t pseudo_checksum(int family, const Bytes& src, const Bytes& dst, uint8_t proto,
                                const uint8_t* t, size_t n) {
  uint32_t s = sum16(0, src.data(), src.size());
  s = sum16(s, dst.data(), dst.size());
  // IPv4 adds a zero, the protocol and a 16-bit length; IPv6 a 32-bit length, three zeros and the
  // protocol. Twenty bytes of TCP over IPv4 give 00 06 00 14.
  uint8_t tail[8] = {};
  if (family == 4) {
    tail[1] = proto;
    put16(tail + 2, uint16_t(n));
    s = sum16(s, tail, 4);
  } else {
    put32(tail, uint32_t(n));
    tail[7] = proto;
    s = sum16(s, tail, 8);
  }
  // With the segment's checksum field still 0 this is the value to store; over a finished, intact
  // segment it is 0. The builders use the first property, check_emitted the second.
  return uint16_t(~sum16(s, t, n));
}

// An IPv6 extension header: type and its body after the two first bytes.
struct Extension {
  uint8_t type = 0;
  Bytes body;  // padded to a multiple of 8 with the two leading bytes
};

// Describes an IP header to build. The defaults give a well-formed IPv4 packet; the delta, bad and
// override fields falsify single header values for malformed-input tests. An override of -1 means
// that the value is derived.
struct Ip {
  int family = 4;
  std::string src = "198.18.0.1";
  std::string dst = "10.77.0.5";
  uint8_t ttl = 64;
  uint16_t ident = 7;
  uint16_t frag = 0;               // IPv4 flags and fragment offset field
  Bytes options;                   // IPv4 options (padded by the caller)
  std::vector<Extension> extensions;  // IPv6, in order
  int total_length_delta = 0;
  bool bad_header_checksum = false;
  int version_override = -1;
  int ihl_override = -1;

  // Setting `family` alone would leave IPv4 text in the addresses, which inet_pton does not parse
  // as IPv6.
  static Ip v6(std::string s = "fd00:7777::1", std::string d = "fd00:77::5") {
    Ip ip;
    ip.family = 6;
    ip.src = std::move(s);
    ip.dst = std::move(d);
    return ip;
  }
};

// IP header (with options or extension headers) in front of `transport`.
inline Bytes ip_packet(const Ip& ip, uint8_t proto, const Bytes& transport) {
  Bytes out;
  Bytes src = address(ip.family, ip.src), dst = address(ip.family, ip.dst);
  if (ip.family == 4) {
    size_t hl = 20 + ip.options.size();
    out.resize(hl + transport.size());
    uint8_t* p = out.data();
    int ihl = ip.ihl_override >= 0 ? ip.ihl_override : int(hl / 4);
    // An override changes what the header claims, not where the payload is placed. Without options
    // hl is 20, so the byte is 4 << 4 | 5 = 0x45.
    p[0] = uint8_t((ip.version_override >= 0 ? ip.version_override : 4) << 4 | ihl);
    put16(p + 2, uint16_t(out.size() + ip.total_length_delta));
    put16(p + 4, ip.ident);
    put16(p + 6, ip.frag);
    p[8] = ip.ttl;
    p[9] = proto;
    std::memcpy(p + 12, src.data(), 4);
    std::memcpy(p + 16, dst.data(), 4);
    copy_in(p + 20, ip.options.data(), ip.options.size());
    // Computed once the other header fields and options are in place, while its own two bytes are
    // still 0 from resize. Flipping the lowest bit makes a wrong checksum.
    put16(p + 10, uint16_t(csum(p, hl) ^ (ip.bad_header_checksum ? 1 : 0)));
    copy_in(p + hl, transport.data(), transport.size());
    return out;
  }
  Bytes ext;
  for (size_t i = 0; i < ip.extensions.size(); ++i) {
    const Extension& x = ip.extensions[i];
    Bytes h(2 + x.body.size());
    // Each extension names the header after it and the last names the transport protocol; the
    // fixed header's byte 6 starts the chain.
    h[0] = i + 1 < ip.extensions.size() ? ip.extensions[i + 1].type : proto;
    // Counts 8-byte units beyond the first: a 6-byte body makes 8 bytes and gives 0, a 14-byte
    // body makes 16 and gives 1.
    h[1] = uint8_t(h.size() / 8 - 1);
    copy_in(h.data() + 2, x.body.data(), x.body.size());
    ext.insert(ext.end(), h.begin(), h.end());
  }
  out.resize(40 + ext.size() + transport.size());
  uint8_t* p = out.data();
  p[0] = uint8_t((ip.version_override >= 0 ? ip.version_override : 6) << 4);
  // The IPv6 length leaves out the fixed 40 bytes but includes the extension headers.
  put16(p + 4, uint16_t(ext.size() + transport.size() + ip.total_length_delta));
  p[6] = ip.extensions.empty() ? proto : ip.extensions[0].type;
  p[7] = ip.ttl;
  std::memcpy(p + 8, src.data(), 16);
  std::memcpy(p + 24, dst.data(), 16);
  copy_in(p + 40, ext.data(), ext.size());
  copy_in(p + 40 + ext.size(), transport.data(), transport.size());
  return out;
}

struct Udp {
  uint16_t sport = 40000;
  uint16_t dport = 53;
  Bytes payload;
  bool zero_checksum = false;
  bool bad_checksum = false;
  int length_delta = 0;
};

inline Bytes udp_segment(const Ip& ip, const Udp& u) {
  Bytes t(8 + u.payload.size());
  put16(t.data(), u.sport);
  put16(t.data() + 2, u.dport);
  // Written before the checksum, which therefore covers the altered value, while the pseudo-header
  // below uses the true size.
  put16(t.data() + 4, uint16_t(t.size() + u.length_delta));
  copy_in(t.data() + 8, u.payload.data(), u.payload.size());
  if (!u.zero_checksum) {
    uint16_t c = pseudo_checksum(ip.family, address(ip.family, ip.src), address(ip.family, ip.dst),
                                 17, t.data(), t.size());
    // A UDP checksum of 0 on the wire means that none was computed, so a computed 0 is sent as
    // 0xFFFF, the other one's-complement zero.
    if (c == 0) c = 0xFFFF;
    put16(t.data() + 6, uint16_t(c ^ (u.bad_checksum ? 1 : 0)));
  }
  return t;
}
inline Bytes udp_packet(const Ip& ip, const Udp& u) { return ip_packet(ip, 17, udp_segment(ip, u)); }

struct Tcp {
  uint16_t sport = 40000;
  uint16_t dport = 80;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = ACK;
  uint16_t window = 65535;
  Bytes options;  // padded to a multiple of 4 by the builder
  Bytes payload;
  uint8_t reserved = 0;  // the data-offset byte's low nibble
  int offset_override = -1;
  bool bad_checksum = false;
};

inline Bytes tcp_segment(const Ip& ip, const Tcp& s) {
  // The data offset counts 4-byte words, so a 3-byte option gets one zero byte, the end-of-options
  // kind, and the header becomes 24 bytes.
  Bytes opts = s.options;
  while (opts.size() % 4) opts.push_back(0);
  size_t hl = 20 + opts.size();
  Bytes t(hl + s.payload.size());
  uint8_t* p = t.data();
  put16(p, s.sport);
  put16(p + 2, s.dport);
  put32(p + 4, s.seq);
  put32(p + 8, s.ack);
  // The high nibble is the header length in words: 24 / 4 = 6 gives 0x60 when the reserved bits
  // are 0. An override leaves the payload where it is.
  p[12] = uint8_t((s.offset_override >= 0 ? s.offset_override : int(hl / 4)) << 4 | s.reserved);
  p[13] = s.flags;
  put16(p + 14, s.window);
  copy_in(p + 20, opts.data(), opts.size());
  copy_in(p + hl, s.payload.data(), s.payload.size());
  // Comes last because it covers header, options and payload, with its own field still 0.
  uint16_t c = pseudo_checksum(ip.family, address(ip.family, ip.src), address(ip.family, ip.dst), 6,
                               t.data(), t.size());
  put16(p + 16, uint16_t(c ^ (s.bad_checksum ? 1 : 0)));
  return t;
}
inline Bytes tcp_packet(const Ip& ip, const Tcp& s) { return ip_packet(ip, 6, tcp_segment(ip, s)); }

// Kind 2, length 4, then the value: 1200 = 0x04B0 gives 2, 4, 0x04, 0xB0.
inline Bytes mss_option(uint16_t mss) { return {2, 4, uint8_t(mss >> 8), uint8_t(mss)}; }
// The leading 1 is a no-operation option that fills the 3-byte window scale option up to 4 bytes.
inline Bytes ws_option(uint8_t shift) { return {1, 3, 3, shift}; }

// Splits an IPv4 packet (20-byte header or with options) into fragments of
// at most `chunk` payload bytes (a multiple of 8); options go only into
// the first fragment.
inline std::vector<Bytes> fragment4(const Bytes& pkt, size_t chunk) {
  size_t hl = (pkt[0] & 15) * 4;
  std::vector<Bytes> out;
  // With 100 payload bytes and a chunk of 40, the pieces are 40, 40 and 20. `chunk` must not be 0,
  // or the offset would never advance; an empty payload gives no fragments.
  for (size_t off = 0; off < pkt.size() - hl; off += chunk) {
    size_t n = std::min(chunk, pkt.size() - hl - off);
    size_t h = off == 0 ? hl : 20;
    Bytes f(h + n);
    // Identification, protocol and addresses are copied into every fragment, since the receiver
    // matches fragments by them.
    std::memcpy(f.data(), pkt.data(), 20);
    if (off == 0) std::memcpy(f.data() + 20, pkt.data() + 20, hl - 20);
    f[0] = uint8_t(0x40 | h / 4);
    std::memcpy(f.data() + h, pkt.data() + hl + off, n);
    put16(f.data() + 2, uint16_t(f.size()));
    bool more = off + n < pkt.size() - hl;
    // 0x2000 is the more-fragments bit and the offset counts 8-byte units, so those three pieces
    // carry 0x2000, 0x2005 and 0x000A.
    put16(f.data() + 6, uint16_t((more ? 0x2000 : 0) | off / 8));
    // The copied checksum belongs to the original header and has to be cleared before the new sum
    // is taken.
    put16(f.data() + 10, 0);
    put16(f.data() + 10, csum(f.data(), h));
    out.push_back(std::move(f));
  }
  return out;
}

// Splits an IPv6 packet without extension headers into fragments of at most
// `chunk` payload bytes (a multiple of 8).
inline std::vector<Bytes> fragment6(const Bytes& pkt, size_t chunk, uint32_t ident) {
  std::vector<Bytes> out;
  size_t body = pkt.size() - 40;
  for (size_t off = 0; off < body; off += chunk) {
    size_t n = std::min(chunk, body - off);
    Bytes f(48 + n);
    std::memcpy(f.data(), pkt.data(), 40);
    // 44 announces a fragment header. The original next-header value moves to that header's first
    // byte, so the transport can still be identified after reassembly.
    f[6] = 44;
    put16(f.data() + 4, uint16_t(8 + n));
    f[40] = pkt[6];
    bool more = off + n < body;
    // The offset's 8-byte units start at bit 3, so a byte offset that is a multiple of 8 fits
    // unshifted: 1200 with more to come is 0x04B0 | 1 = 0x04B1.
    put16(f.data() + 42, uint16_t(off | (more ? 1 : 0)));
    put32(f.data() + 44, ident);
    std::memcpy(f.data() + 48, pkt.data() + 40 + off, n);
    out.push_back(std::move(f));
  }
  return out;
}

// A parsed packet as the engine emits it (no options or extension headers).
struct Parsed {
  int family = 0;
  uint8_t proto = 0;
  std::string src, dst;
  uint16_t ident = 0;
  uint16_t sport = 0, dport = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  size_t header = 0;  // transport header bytes
  Bytes options;
  Bytes payload;
  uint16_t transport_checksum = 0;
};

// Reads at fixed offsets and does not compare them with n, so the caller must pass complete
// headers. IPv4 options or IPv6 extension headers would shift the transport header and be misread.
// Any protocol other than 6 is read with UDP's 8-byte header.
inline Parsed parse(const uint8_t* p, size_t n) {
  Parsed r;
  r.family = p[0] >> 4;
  size_t hl = r.family == 4 ? 20 : 40;
  char text[64];
  inet_ntop(r.family == 4 ? AF_INET : AF_INET6, p + (r.family == 4 ? 12 : 8), text, sizeof text);
  r.src = text;
  inet_ntop(r.family == 4 ? AF_INET : AF_INET6, p + (r.family == 4 ? 16 : 24), text, sizeof text);
  r.dst = text;
  r.proto = r.family == 4 ? p[9] : p[6];
  if (r.family == 4) r.ident = get16(p + 4);
  const uint8_t* t = p + hl;
  r.sport = get16(t);
  r.dport = get16(t + 2);
  if (r.proto == 6) {
    r.seq = get32(t + 4);
    r.ack = get32(t + 8);
    r.header = (t[12] >> 4) * 4;
    r.flags = t[13];
    r.window = get16(t + 14);
    r.transport_checksum = get16(t + 16);
    r.options.assign(t + 20, t + r.header);
  } else {
    r.header = 8;
    r.transport_checksum = get16(t + 6);
  }
  r.payload.assign(t + r.header, p + n);
  return r;
}
inline Parsed parse(const Bytes& b) { return parse(b.data(), b.size()); }

// Checks one emitted packet as a strict receiver would: "" when valid,
// else what is wrong.
inline std::string check_emitted(const uint8_t* p, size_t n) {
  // Twenty bytes cover the IPv4 reads below; the IPv6 branch asks for 40 before it goes further.
  if (n < 20) return "shorter than an IP header";
  int v = p[0] >> 4;
  size_t hl;
  uint8_t proto;
  Bytes src, dst;
  if (v == 4) {
    if (p[0] != 0x45) return "IPv4 header with options";
    if (get16(p + 2) != n) return "IPv4 total length";
    // The stored checksum is part of the sum, so an intact header adds up to 0xFFFF.
    if (sum16(0, p, 20) != 0xFFFF) return "IPv4 header checksum";
    // Don't-fragment set, no more-fragments bit and offset 0: an emitted packet must be whole.
    if (get16(p + 6) != 0x4000) return "IPv4 flags";
    if (p[8] != 64) return "IPv4 TTL";
    hl = 20;
    proto = p[9];
    src.assign(p + 12, p + 16);
    dst.assign(p + 16, p + 20);
  } else if (v == 6) {
    if (n < 40) return "shorter than an IPv6 header";
    if (get16(p + 4) != n - 40) return "IPv6 payload length";
    if (p[7] != 64) return "IPv6 hop limit";
    hl = 40;
    proto = p[6];
    src.assign(p + 8, p + 24);
    dst.assign(p + 24, p + 40);
  } else {
    return "IP version";
  }
  const uint8_t* t = p + hl;
  size_t tn = n - hl;
  if (proto == 17) {
    if (tn < 8 || get16(t + 4) != tn) return "UDP length";
    if (get16(t + 6) == 0) return "UDP checksum zero";
  } else if (proto == 6) {
    if (tn < 20) return "TCP header";
    size_t th = (t[12] >> 4) * 4;
    // Rejects a header shorter than the fixed 20 bytes or longer than the data present, so tn - th
    // below cannot wrap.
    if (th < 20 || th > tn || (t[12] & 0x0F)) return "TCP data offset";
    uint8_t f = t[13];
    // The accepted values are SYN+ACK, ACK, PSH+ACK, FIN+ACK, RST+ACK and RST alone.
    if (f != 0x12 && f != 0x10 && f != 0x18 && f != 0x11 && f != 0x14 && f != 0x04) return "TCP flags";
    // A SYN+ACK must carry 4 or 8 bytes of options; other segments must carry none.
    if ((f & SYN) ? !(th == 24 || th == 28) : th != 20) return "TCP header length";
    if (!(f & SYN) && f != 0x18 && tn != th) return "TCP payload on a control segment";
    // PSH+ACK marks data here, so it needs 1 to 1200 payload bytes, while the line above bars
    // payload from the other non-SYN kinds.
    if (f == 0x18 && (tn == th || tn - th > 1200)) return "TCP data segment size";
  } else {
    return "transport protocol";
  }
  // The sum takes in the stored checksum, so an intact segment gives 0.
  if (pseudo_checksum(v, src, dst, proto, t, tn) != 0) return "transport checksum";
  return "";
}

}  // namespace mb::packet::test::wire
