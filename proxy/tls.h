// TLS for the network transport, which owns the TCP socket: the transport
// reads ciphertext into the channel's input buffer, many records at a time,
// and sends the records the channel writes into its output buffer, many at
// a time. OpenSSL itself never touches the socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>

#include "proxy/bytes.h"
#include "proxy/plan.h"

struct ssl_st;
struct bio_st;
struct bio_method_st;

namespace mb::proxy {

class TlsChannel {
 public:
  // Ciphertext taken from the socket in one read: eight full records, so a
  // busy download costs one system call for every 128 KiB.
  static constexpr std::size_t kInputBytes = 131072;

  // The client side: TLS 1.2 at least, SNI unless the server name is
  // numeric, and the system's trust store checked against the server name
  // unless the plan is insecure.
  explicit TlsChannel(const TransportPlan& plan);
  ~TlsChannel();
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  // What a step of the channel came to.
  enum class Progress {
    done,      // finished, or `into` is full
    wantRead,  // needs more ciphertext from the socket
    ended,     // the server closed the session in order
    failed,    // error() says why
  };

  // Where the next read from the socket goes, after the ciphertext not yet
  // used; the buffer is shared so that a read in flight keeps it alive.
  const std::shared_ptr<Bytes>& input() const { return input_; }
  MutableByteView inputSpace();
  // `size` bytes were read into inputSpace().
  void received(std::size_t size) { inputEnd_ += size; }
  // The socket reached its end: OpenSSL reads the end after the last byte.
  void inputEnded() { inputEnded_ = true; }
  // True when ciphertext not yet given to OpenSSL, or plaintext it opened,
  // waits to be read; false when it needs the socket.
  bool buffered() const;

  // Advances the handshake; what it wants sent waits in output().
  Progress handshake();
  // Seals plaintext into records appended to output().
  void seal(ByteView plain);
  // Opens the records that can be read now into `into`, up to `size` bytes.
  struct Opened {
    std::size_t size;
    Progress progress;
  };
  Opened open(std::uint8_t* into, std::size_t size);
  // Why the channel failed.
  std::exception_ptr error() const { return error_; }
  // Records waiting to leave, in order. The transport swaps them out for an
  // empty buffer when it sends them.
  Bytes& output() { return output_; }

 private:
  Progress failure(int result, bool handshaking);

  struct SslFree {
    void operator()(ssl_st* ssl) const;
  };
  // OpenSSL's input: the ciphertext between inputStart_ and inputEnd_.
  static int readInput(bio_st* bio, char* into, std::size_t size, std::size_t* read);
  static const bio_method_st* inputMethod();

  std::unique_ptr<ssl_st, SslFree> ssl_;
  std::shared_ptr<Bytes> input_;  // kInputBytes
  std::size_t inputStart_ = 0;    // first byte OpenSSL has not read
  std::size_t inputEnd_ = 0;      // end of the ciphertext read so far
  bool inputEnded_ = false;
  Bytes output_;
  std::exception_ptr error_;
};

}  // namespace mb::proxy
