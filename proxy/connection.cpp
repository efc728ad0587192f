/*
 * Carries one stream or datagram flow to a destination through a proxy server. Starting checks the
 * node, builds the protocol session and the transport plan, looks up the server's name if needed,
 * and opens the transport. Outgoing data passes through the session's encode() to the transport,
 * and incoming bytes through decode() to onData; writes made before readiness wait in pending_.
 * Start, send, finish and close are posted to one serial queue, which keeps them in order. Errors
 * go through fail(), which reports them and then closes.
 */
#include "proxy/connection.h"

#include "proxy/error.h"
#include "proxy/internal.h"
#include "proxy/net_transport.h"
#include "proxy/shadowsocks.h"
#include "proxy/trojan_vless.h"
#include "proxy/vmess.h"
#include "proxy/websocket.h"

namespace mb::proxy {

// Merges neighbouring items in order, dropping empty ones; an item of limit bytes or more passes
// through uncopied. With a limit of 10, sizes 4, 5, 3, 12, 2 become 9, 3, 12, 2.
std::vector<Bytes> coalesceWrites(std::vector<Bytes> items, std::size_t limit) {
  std::vector<Bytes> result;
  if (items.empty()) return result;
  if (items.size() == 1) {
    if (!items[0].empty()) result.push_back(std::move(items[0]));
    return result;
  }
  std::size_t total = 0;
  for (const Bytes& item : items) total += item.size();
  Bytes current;
  for (Bytes& item : items) {
    if (item.empty()) continue;
    if (!current.empty() && current.size() + item.size() > limit) {
      result.push_back(std::move(current));
      current = Bytes();
    }
    // Nothing is gathered at this point, since even one byte plus such an item exceeds the limit
    // and was flushed above. That keeps the order.
    if (item.size() >= limit) {
      result.push_back(std::move(item));
      continue;
    }
    if (current.empty()) current.reserve(std::min(total, limit));
    current.insert(current.end(), item.begin(), item.end());
  }
  if (!current.empty()) result.push_back(std::move(current));
  return result;
}

// The connection must be owned by a shared_ptr, because its methods call shared_from_this().
std::shared_ptr<ProxyConnection> ProxyConnection::create(ProxyNode node, std::string host, std::uint16_t port,
                                                         bool udp, SerialQueue& queue) {
  return std::shared_ptr<ProxyConnection>(new ProxyConnection(std::move(node), std::move(host), port, udp, queue));
}

ProxyConnection::ProxyConnection(ProxyNode node, std::string host, std::uint16_t port, bool udp, SerialQueue& queue)
    : node_(std::move(node)), host_(std::move(host)), port_(port), datagram_(udp), queue_(queue), timeout_(queue) {}

ProxyConnection::~ProxyConnection() {
  // doClose() leaves transport_ null, so this acts only on a connection dropped without closing,
  // and onClose is not called.
  if (transport_) transport_->close();
}

void ProxyConnection::start() {
  // The captured pointer keeps the connection alive until the posted work has run.
  queue_.post([self = shared_from_this()] { self->doStart(); });
}
void ProxyConnection::send(Bytes data) {
  queue_.post([self = shared_from_this(), data = std::move(data)]() mutable { self->doSend(std::move(data)); });
}
void ProxyConnection::finishWriting() {
  queue_.post([self = shared_from_this()] { self->doFinishWriting(); });
}
void ProxyConnection::close() {
  queue_.post([self = shared_from_this()] { self->doClose(); });
}

void ProxyConnection::setReadEnabled(bool enabled) {
  auto apply = [](ProxyConnection& connection, bool flag) {
    if (connection.transport_) connection.transport_->setReadEnabled(flag);
  };
  // On the queue the switch takes effect before the call returns. Elsewhere it is posted with a
  // weak pointer, so it does not prolong the connection's life.
  if (queue_.isCurrent()) return apply(*this, enabled);
  queue_.post([weak = weak_from_this(), enabled, apply] {
    if (auto self = weak.lock()) apply(*self, enabled);
  });
}

std::unique_ptr<ProxySession> ProxyConnection::makeSession(const ProxyNode& node, const std::string& host,
                                                           std::uint16_t port, bool udp) {
  const std::string type = asciiLower(node.type);
  if (type == "ss" || type == "shadowsocks") {
    if (!node.password || node.password->empty()) {
      throw ProxyError::configuration("Shadowsocks requires a non-empty password");
    }
    const auto cipher = shadowsocksCipher(node.cipher);
    if (!cipher) throw ProxyError::unsupported("Unsupported Shadowsocks cipher");
    Bytes master = shadowsocksMasterKey(*node.password, keyLength(*cipher));
    // socks::address() throws for a host that is neither an IP address nor a valid name, so
    // doStart() fails before any lookup or dial.
    return std::make_unique<ShadowsocksSession>(*cipher, std::move(master), socks::address(host, port), udp);
  }
  if (type == "vless") return std::make_unique<VLESSSession>(node.uuid.value_or(""), host, port, udp);
  if (type == "trojan") {
    if (!node.password || node.password->empty()) {
      throw ProxyError::configuration("Trojan requires a non-empty password");
    }
    return std::make_unique<TrojanSession>(TrojanSession::token(*node.password), socks::address(host, port), udp);
  }
  if (type == "vmess") {
    // When vmessSecurity() yields no value for the node's cipher, AES-128-GCM is used.
    return std::make_unique<VMessSession>(node.uuid.value_or(""), node.alterId.value_or(0), host, port, udp,
                                          vmessSecurity(node.cipher).value_or(VMessSecurity::aes128gcm));
  }
  throw ProxyError::unsupported("Unsupported proxy protocol");
}

void ProxyConnection::doStart() {
  if (started_ || closed_) return;
  started_ = true;
  // Check the node and the destination, then choose the session and the plan.
  try {
    node_.validate();
    if (port_ == 0) throw ProxyError::configuration("Missing destination port");
    if (datagram_ && node_.udp != true) throw ProxyError::unsupported("UDP is disabled for this server");
    auto session = makeSession(node_, host_, port_, datagram_);
    // A datagram flow gets a datagram socket only if its session asks for one; otherwise the plan
    // is made without it.
    const bool datagramSocket = datagram_ && session->usesDatagramSocket();
    plan_ = TransportPlan::make(node_, datagramSocket);
    // Stored last, so a plan that throws leaves no session behind.
    session_ = std::move(session);
  } catch (...) {
    return fail(std::current_exception());
  }
  // A numeric server needs no lookup; a name is resolved off the queue.
  if (endpoints::isLiteral(node_.server)) return openTransport({node_.server});
  lookup_ = std::make_unique<EndpointLookup>(queue_);
  lookup_->start(node_.server, node_.port,
                 [weak = weak_from_this()](std::vector<std::string> addresses, std::exception_ptr error) {
                   auto self = weak.lock();
                   // The connection may have been released or closed while the lookup ran; its
                   // result is then dropped.
                   if (!self || self->closed_) return;
                   self->lookup_.reset();
                   if (error) return self->fail(error);
                   self->openTransport(std::move(addresses));
                 });
}

void ProxyConnection::openTransport(std::vector<std::string> addresses) {
  // Build the transport over the server's addresses, WebSocket on top when
  // the plan asks for it.
  try {
    std::shared_ptr<ByteTransport> transport =
        NetworkByteTransport::create(std::move(addresses), node_.port, plan_, queue_, kPerAttemptSeconds);
    if (plan_.webSocket) {
      transport = WebSocketByteTransport::create(std::move(transport), plan_.wsPath, plan_.wsHost, queue_,
                                                 kUpgradeSeconds);
    }
    transport_ = std::move(transport);
  } catch (...) {
    return fail(std::current_exception());
  }
  transport_->forwardTo(shared_from_this(), &ProxyConnection::transportReady, &ProxyConnection::transportData,
                        &ProxyConnection::fail, &ProxyConnection::transportClosed);
  // The readiness timer covers dialling, TLS and the upgrade, not the lookup.
  timeout_.arm(readiness_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->fail(std::make_exception_ptr(ProxyError::timeout()));
  });
  // Started last, once the handlers and the timer are in place, so that even an immediate
  // completion finds them.
  transport_->start();
}

void ProxyConnection::fail(std::exception_ptr error) {
  if (closed_) return;
  // Keeps the object alive if the handler drops the last outside reference. onError runs before
  // doClose(), so the error is seen ahead of onClose.
  auto self = shared_from_this();
  if (auto callback = onError) callback(error);
  doClose();
}

void ProxyConnection::doClose() {
  if (closed_) return;
  auto self = shared_from_this();
  ready_ = false;
  // Set before the transport closes and onClose runs, so a nested fail() or doClose() returns at
  // once and onClose is called at most once.
  closed_ = true;
  timeout_.cancel();
  lookup_.reset();
  pending_.clear();
  pendingBytes_ = 0;
  if (auto transport = std::move(transport_)) transport->close();
  if (auto callback = onClose) callback();
}

void ProxyConnection::sendPieces() {
  // Merged writes pay where each piece would become a record or a frame of
  // its own; on plain TCP the transport gathers the pieces into one call.
  if (pieces_.size() > 1 && (plan_.tls || plan_.webSocket)) pieces_ = coalesceWrites(std::move(pieces_), kCoalesceLimit);
  for (Bytes& piece : pieces_) {
    // Checked for each piece, because closing during a send empties transport_; the remaining
    // pieces are then dropped.
    if (closed_ || !transport_) break;
    transport_->send(std::move(piece));
  }
  pieces_.clear();
}

void ProxyConnection::doSend(Bytes data) {
  if (closed_) return;
  if (writeEnded_) return fail(std::make_exception_ptr(ProxyError::closed()));
  // An empty write means nothing on a stream, but an empty datagram is still a datagram.
  if (!datagram_ && data.empty()) return;
  if (ready_) {
    try {
      pieces_.clear();
      session_->encode(std::move(data), queue_.buffers(), pieces_);
      sendPieces();
    } catch (...) {
      fail(std::current_exception());
    }
    return;
  }
  // Going over either limit ends the connection, since silently dropping a write would leave a gap
  // in a stream. Reaching kMaxPendingBytes exactly is still allowed.
  if (pending_.size() >= kMaxPendingWrites || pendingBytes_ + data.size() > kMaxPendingBytes) {
    return fail(std::make_exception_ptr(ProxyError::bufferLimit()));
  }
  pendingBytes_ += data.size();
  pending_.push_back(std::move(data));
}

void ProxyConnection::doFinishWriting() {
  if (closed_ || writeEnded_ || datagram_) return;
  // From here a further send fails the connection. Before readiness only the flags are set, and
  // transportReady() finishes after flushing the waiting writes.
  writeEnded_ = true;
  finishPending_ = true;
  if (!ready_) return;
  try {
    finishTransportWriting();
  } catch (...) {
    fail(std::current_exception());
  }
}

void ProxyConnection::finishTransportWriting() {
  finishPending_ = false;
  if (auto closing = session_->closingBytes(); closing && transport_) transport_->send(std::move(*closing));
  // Over WebSocket only the session's closing bytes, if it has some, are sent; the transport's own
  // write side is left open.
  if (!plan_.webSocket && transport_) transport_->finishWriting();
}

void ProxyConnection::transportReady() {
  if (closed_) return;
  auto self = shared_from_this();
  ready_ = true;
  timeout_.cancel();
  // Moved to a local because doClose() clears pending_ and may run during the sends below.
  std::vector<Bytes> pending = std::move(pending_);
  pending_.clear();
  pendingBytes_ = 0;
  try {
    // The opening bytes, then the writes made before readiness, in order:
    // a stream sends them together, a datagram socket one datagram each.
    pieces_.clear();
    if (auto opening = session_->openingBytes()) pieces_.push_back(std::move(*opening));
    if (plan_.dial == TransportPlan::Dial::tcp) {
      for (Bytes& write : pending) session_->encode(std::move(write), queue_.buffers(), pieces_);
      sendPieces();
    } else {
      sendPieces();
      for (Bytes& write : pending) {
        if (closed_ || !transport_) return;
        session_->encode(std::move(write), queue_.buffers(), pieces_);
        sendPieces();
      }
    }
    if (finishPending_ && !closed_) finishTransportWriting();
  } catch (...) {
    return fail(std::current_exception());
  }
  // The flush may have closed the connection, and onReady must not follow onClose.
  if (closed_) return;
  if (auto callback = onReady) callback();
}

void ProxyConnection::transportData(ByteView data) {
  if (closed_ || !session_) return;
  auto self = shared_from_this();
  // Deliveries come from the transport's completions only, never from
  // within onData, so views_ is not reentered.
  views_.clear();
  try {
    session_->decode(data, views_);
  } catch (...) {
    return fail(std::current_exception());
  }
  // The pieces are views, so a handler must copy what it wants to keep. closed_ is tested before
  // each one because a handler can cause a close.
  for (const ByteView piece : views_) {
    if (closed_) return;
    if (auto callback = onData) callback(piece);
  }
  // The remote end is acted on only after the data decoded with it has been delivered.
  if (!closed_ && session_->remoteEnded()) doClose();
}

void ProxyConnection::transportClosed() {
  if (closed_) return;
  auto self = shared_from_this();
  try {
    // The session can reject the end of the transport by throwing, which reaches onError before
    // onClose; otherwise only onClose runs.
    session_->transportEnded();
  } catch (...) {
    return fail(std::current_exception());
  }
  doClose();
}

}  // namespace mb::proxy
