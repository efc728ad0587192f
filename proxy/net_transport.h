// The byte pipe to the proxy server over the network: TCP, TLS over TCP or
// a connected UDP socket, dialling up to 4 of the server's addresses in turn.
#pragma once

#include <chrono>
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
  // Receive batching of a busy TLS download. A server's records arrive a
  // segment at a time, and reading each one as it lands costs a wakeup of
  // this thread, and one the server pays for in its write, per record. Once
  // kBatchBytes arrive within kBatchDelay, the socket wakes the reader only
  // when kBatchBytes are waiting (SO_RCVLOWAT), and a reader that has waited
  // kBatchDelay takes what is there and stops batching until the stream is
  // that busy again: a tail smaller than a batch is late by at most that.
  static constexpr std::size_t kBatchBytes = 65536;
  static constexpr std::chrono::microseconds kBatchDelay{1000};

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
  // Batched reading (kBatchBytes): waits until the socket holds a batch, or
  // until kBatchDelay has passed, then reads what is there.
  void waitCipher();
  void cipherReady();
  void batchLate();
  void noteReceived(std::size_t size);
  bool setLowWater(int bytes);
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
  bool batching_ = false;  // the socket's low-water mark is kBatchBytes
  bool waiting_ = false;   // a wait for a batch is outstanding
  QueueTimer batchTimer_;
  std::chrono::steady_clock::time_point windowStart_;  // see noteReceived()
  std::size_t windowBytes_ = 0;
  std::shared_ptr<Bytes> readBuffer_;  // kReadBytes, reused by every read
  std::deque<Bytes> outgoing_;        // sends waiting for the write in flight
  bool writing_ = false;              // a write is in flight (it owns its buffers)
  std::size_t inFlightPackets_ = 0;   // sends in the write in flight
  std::size_t pendingBytes_ = 0;      // bytes queued and in flight
  bool finishRequested_ = false;    // half-close once outgoing_ drains
};

}  // namespace mb::proxy
