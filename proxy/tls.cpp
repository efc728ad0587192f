#include "proxy/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <asio/ssl/error.hpp>
#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "proxy/error.h"
#include "proxy/resolver.h"

namespace mb::proxy {
namespace {

// One client context for the process: TLS 1.2 at least, the system's trust
// store (SSL_CERT_FILE and SSL_CERT_DIR are honoured).
SSL_CTX* clientContext() {
  static SSL_CTX* context = [] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) throw std::bad_alloc();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(ctx);
    return ctx;
  }();
  return context;
}

// The output side of a channel: every record OpenSSL writes is appended to
// the channel's output buffer, so writing never blocks and never fails.
int appendRecord(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  auto* out = static_cast<Bytes*>(BIO_get_data(bio));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
  *written = size;
  return 1;
}

long control(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* method(const char* name) {
  BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
  if (m == nullptr) throw std::bad_alloc();
  BIO_meth_set_ctrl(m, control);
  BIO_meth_set_create(m, create);
  return m;
}

const BIO_METHOD* outputMethod() {
  static BIO_METHOD* output = [] {
    BIO_METHOD* m = method("proxy TLS output");
    BIO_meth_set_write_ex(m, appendRecord);
    return m;
  }();
  return output;
}

// A failed call's cause is read from the thread's error queue, so the queue
// must start empty; clearing it costs a pass over all its slots, so that
// is done only when something is in it.
void clearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

std::exception_ptr sslError(unsigned long code) {
  return std::make_exception_ptr(
      std::system_error(std::error_code(static_cast<int>(code), asio::error::get_ssl_category())));
}

}  // namespace

void TlsChannel::SslFree::operator()(ssl_st* ssl) const { SSL_free(ssl); }

// The input side: OpenSSL asks for a record's header and then its body,
// each read from the ciphertext the transport received. With none left it
// waits for the socket, or meets the end once the socket ended.
int TlsChannel::readInput(BIO* bio, char* into, std::size_t size, std::size_t* read) {
  auto* channel = static_cast<TlsChannel*>(BIO_get_data(bio));
  const std::size_t count = std::min(size, channel->inputEnd_ - channel->inputStart_);
  BIO_clear_retry_flags(bio);
  if (count == 0) {
    if (!channel->inputEnded_) BIO_set_retry_read(bio);
    *read = 0;
    return 0;
  }
  std::memcpy(into, channel->input_->data() + channel->inputStart_, count);
  channel->inputStart_ += count;
  *read = count;
  return 1;
}

const BIO_METHOD* TlsChannel::inputMethod() {
  static BIO_METHOD* input = [] {
    BIO_METHOD* m = method("proxy TLS input");
    BIO_meth_set_read_ex(m, readInput);
    return m;
  }();
  return input;
}

TlsChannel::TlsChannel(const TransportPlan& plan)
    : ssl_(SSL_new(clientContext())), input_(std::make_shared<Bytes>(kInputBytes)) {
  if (!ssl_) throw std::bad_alloc();
  SSL* ssl = ssl_.get();
  BIO* input = BIO_new(inputMethod());
  BIO* output = BIO_new(outputMethod());
  if (input == nullptr || output == nullptr) {
    BIO_free(input);
    BIO_free(output);
    throw std::bad_alloc();
  }
  BIO_set_data(input, this);
  BIO_set_data(output, &output_);
  SSL_set_bio(ssl, input, output);
  if (!endpoints::isLiteral(plan.serverName)) SSL_set_tlsext_host_name(ssl, plan.serverName.c_str());
  if (plan.insecure) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    SSL_set1_host(ssl, plan.serverName.c_str());
  }
  SSL_set_connect_state(ssl);
}

TlsChannel::~TlsChannel() = default;

TlsChannel::Progress TlsChannel::handshake() {
  clearErrors();
  const int result = SSL_do_handshake(ssl_.get());
  if (result == 1) return Progress::done;
  return failure(result, true);
}

void TlsChannel::seal(ByteView plain) {
  if (plain.empty()) return;
  clearErrors();
  std::size_t written = 0;
  if (SSL_write_ex(ssl_.get(), plain.data(), plain.size(), &written) != 1 || written != plain.size()) {
    failure(0, false);
    std::rethrow_exception(error_);
  }
}

TlsChannel::Opened TlsChannel::open(std::uint8_t* into, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    clearErrors();
    std::size_t read = 0;
    const int result = SSL_read_ex(ssl_.get(), into + filled, size - filled, &read);
    if (result != 1) return {filled, failure(result, false)};
    filled += read;
  }
  return {filled, Progress::done};
}

MutableByteView TlsChannel::inputSpace() {
  // What OpenSSL has not read yet (at most a record's part) moves to the
  // front once it has read the rest.
  if (inputStart_ > 0) {
    std::memmove(input_->data(), input_->data() + inputStart_, inputEnd_ - inputStart_);
    inputEnd_ -= inputStart_;
    inputStart_ = 0;
  }
  return MutableByteView(input_->data() + inputEnd_, input_->size() - inputEnd_);
}

bool TlsChannel::buffered() const { return inputEnd_ > inputStart_ || SSL_pending(ssl_.get()) > 0; }

// Reads the cause of a failed call. An end without close_notify reads as
// "stream truncated", as asio words it.
TlsChannel::Progress TlsChannel::failure(int result, bool handshaking) {
  const int reason = SSL_get_error(ssl_.get(), result);
  if (reason == SSL_ERROR_WANT_READ) return Progress::wantRead;
  if (reason == SSL_ERROR_ZERO_RETURN) return Progress::ended;
  const unsigned long code = ERR_get_error();
  if (handshaking) {
    const long verify = SSL_get_verify_result(ssl_.get());
    if (verify != X509_V_OK) {
      error_ = std::make_exception_ptr(
          std::runtime_error(std::string("certificate verify failed (") + X509_verify_cert_error_string(verify) + ")"));
      return Progress::failed;
    }
  }
  // OpenSSL makes no system calls here, so a failure without a reason is
  // the input's end.
  const bool cut = (reason == SSL_ERROR_SYSCALL && code == 0) ||
                   (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING);
  if (cut) {
    error_ = std::make_exception_ptr(std::system_error(asio::ssl::error::stream_truncated));
  } else {
    error_ = sslError(code);
  }
  return Progress::failed;
}

}  // namespace mb::proxy
