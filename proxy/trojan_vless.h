// Trojan and VLESS: one request header, then TCP payload unchanged; a UDP
// association travels inside the same stream with a length framing.
#pragma once

#include <string_view>

#include "proxy/session.h"

namespace mb::proxy {

// Most bytes either session holds while it waits for a complete record:
// many whole datagrams (each at most 64 KiB), so only a server that stops
// mid-record meets it.
inline constexpr std::size_t kMaxFramingBuffer = 0x100000;

class TrojanSession : public ProxySession {
 public:
  // Largest datagram payload: the largest UDP payload over IPv4.
  static constexpr std::size_t kMaxDatagram = 65507;

  // The 56-byte lower-case hex SHA-224 of the password.
  static Bytes token(std::string_view password);

  TrojanSession(Bytes token, Bytes destination, bool udp);

  bool usesDatagramSocket() const override { return false; }
  std::optional<Bytes> openingBytes() override;
  void encode(Bytes&& data, BufferPool& buffers, std::vector<Bytes>& out) override;
  void decode(ByteView data, std::vector<ByteView>& out) override;
  void transportEnded() override;

 private:
  Bytes token_;
  Bytes destination_;  // SOCKS address
  bool udp_;
  bool headerSent_ = false;
  RecordReader incoming_;  // UDP only
};

class VLESSSession : public ProxySession {
 public:
  // Largest datagram payload: what the 16-bit length prefix can carry.
  static constexpr std::size_t kMaxDatagram = 65535;

  VLESSSession(std::string_view uuid, std::string_view host, std::uint16_t port, bool udp);

  bool usesDatagramSocket() const override { return false; }
  std::optional<Bytes> openingBytes() override;
  void encode(Bytes&& data, BufferPool& buffers, std::vector<Bytes>& out) override;
  void decode(ByteView data, std::vector<ByteView>& out) override;
  void transportEnded() override;

 private:
  Bytes request_;
  bool udp_;
  bool headerSent_ = false;
  bool responseHeaderDone_ = false;
  RecordReader incoming_;
};

// The VLESS and VMess address form: big-endian port, type 1 (IPv4),
// 2 (length-prefixed domain) or 3 (IPv6), address.
Bytes portFirstAddress(std::string_view host, std::uint16_t port);

}  // namespace mb::proxy
