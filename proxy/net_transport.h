// The byte pipe to the proxy server over the network: TCP, TLS over TCP or
// a connected UDP socket, dialling up to 4 of the server's addresses in turn.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "proxy/plan.h"
#include "proxy/serial_queue.h"
#include "proxy/session.h"
#include "proxy/tls.h"

namespace mb::proxy {

class NetworkByteTransport : public ByteTransport, public std::enable_shared_from_this<NetworkByteTransport> {
 public:
  // Addresses dialled at most: with 6-second attempts, 4 of them fit in the
  // connection's 28-second readiness time, with room left for TLS and the
  // WebSocket upgrade.
  static constexpr std::size_t kMaxCandidates = 4;
  // Bytes accepted by send() and not yet taken by the kernel: 4 MiB keeps a
  // fast sender busy across a few round trips of a long path while bounding
  // what one stalled connection holds; beyond it the sender is failed, not
  // blocked.
  static constexpr std::size_t kMaxInFlightBytes = 4194304;
  // Sends not yet taken by the kernel: bounds the queue of small datagrams
  // the way kMaxInFlightBytes bounds large writes.
  static constexpr std::size_t kMaxInFlightSends = 4096;
  // Largest single read: any UDP datagram fits whole, and one delivery
  // carries up to four full TLS records.
  static constexpr std::size_t kReadBytes = 65536;
  // Plaintext sealed into records for one send: 16 full records, so a bulk
  // upload makes one system call where a record at a time made sixteen,
  // while the batch stays within a socket's send buffer.
  static constexpr std::size_t kTlsBatchBytes = 262144;
  // Room made ready for the records of one batch, so that sealing never
  // grows the buffer: a batch's plaintext passes kTlsBatchBytes by at most
  // its last write (callers write 256 KiB at most), and its 32 full records
  // add 22 bytes each of header, content type and tag.
  static constexpr std::size_t kTlsRecordsBytes = 2 * kTlsBatchBytes + 4096;
  // TCP keep-alive starts after a minute of silence, well inside the idle
  // time-outs of home routers and carrier NATs.
  static constexpr int kKeepAliveIdleSeconds = 60;

  // A transport that dials `addresses` (numeric, in order; the first
  // kMaxCandidates are kept; see EndpointLookup). Throws "Invalid proxy
  // port" for port 0. `perAttemptSeconds` is clamped to 2...20.
  static std::shared_ptr<NetworkByteTransport> create(std::vector<std::string> addresses, std::uint16_t port,
                                                      const TransportPlan& plan, SerialQueue& queue,
                                                      double perAttemptSeconds);
  ~NetworkByteTransport() override;

  void start() override;
  void send(Bytes data) override;
  void finishWriting() override;
  void setReadEnabled(bool enabled) override;
  void close() override;
  std::size_t unsentBytes() const override { return pendingBytes_; }

 private:
  NetworkByteTransport(std::uint16_t port, TransportPlan plan, SerialQueue& queue, double perAttemptSeconds,
                       std::vector<std::string> candidates);
  void dialNext(std::exception_ptr reason);
  void dialTcp(const asio::ip::address& address);
  void dialUdp(const asio::ip::address& address);
  void continueHandshake(std::uint64_t attempt);
  void attemptFailed(std::uint64_t attempt, std::exception_ptr error);
  void becameReady(std::uint64_t attempt);
  void fail(std::exception_ptr error);
  void issueRead();
  void readDone(const std::error_code& error, std::size_t size);
  // Opens what the TLS channel holds and delivers it.
  void readTls();
  // Reads ciphertext from the socket into the TLS channel, then goes on
  // with the handshake or with readTls().
  void readCipher();
  void cipherRead(const std::error_code& error, std::size_t size);
  void pumpWrites();
  void writeDone(std::uint64_t attempt, std::size_t plainBytes, const std::error_code& error);
  void shutdownSending();
  void dropSockets();

  SerialQueue& queue_;
  bool datagram_;
  std::uint16_t port_;
  TransportPlan plan_;
  std::vector<std::string> candidates_;  // at most 4 numeric addresses
  std::size_t candidateIndex_ = 0;
  double perAttemptSeconds_;
  std::shared_ptr<asio::ip::tcp::socket> tcp_;  // TCP, plain or under TLS
  std::unique_ptr<TlsChannel> tls_;             // TLS over tcp_
  std::shared_ptr<asio::ip::udp::socket> udp_;
  std::uint64_t attempt_ = 0;  // bumped per attempt; stale completions are ignored
  QueueTimer attemptTimer_;
  std::exception_ptr lastDialError_;
  bool started_ = false, ready_ = false, closed_ = false;
  bool readEnabled_ = true, receiving_ = false;
  std::shared_ptr<Bytes> readBuffer_;  // kReadBytes, reused by every read
  std::deque<Bytes> outgoing_;        // sends waiting for the write in flight
  bool writing_ = false;              // a write is in flight (it owns its buffers)
  std::size_t inFlightPackets_ = 0;   // sends in the write in flight
  std::size_t pendingBytes_ = 0;      // bytes queued and in flight
  bool finishRequested_ = false;    // half-close once outgoing_ drains
};

}  // namespace mb::proxy
