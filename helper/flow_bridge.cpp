// The flow bridge: each engine flow rides its own proxy connection. Uploads
// are paced through the fair-use queue, downloads enter the engine within
// its capacity, and both directions push back: a TCP flow's proxy reading
// pauses while much of its download waits, and the tunnel is not read while
// much upload waits. Packets move between the tunnel and the engine in
// bounded rounds.
#include <algorithm>
#include <cerrno>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>

#include "helper/internal.h"
#include "helper/runtime.h"
#include "proxy/bytes.h"

namespace mb::helper {

struct Runtime::Flow {
  std::shared_ptr<proxy::ProxyConnection> connection;
  bool udp = false;
  std::deque<proxy::Bytes> pending;  // proxy-to-application chunks, oldest first
  std::size_t offset = 0;            // bytes of the first chunk already in the engine
  std::size_t bytes = 0;             // pending bytes not yet in the engine
  bool remoteEOF = false;            // the proxy side has closed
  bool paused = false;               // proxy reading is off (TCP back-pressure)
};

// ---- Engine callbacks: copy, queue, return -----------------------------------

void Runtime::onOpen(void* ctx, std::uint64_t id, const char* host, std::uint16_t port, int udp) {
  if (ctx == nullptr || host == nullptr) return;
  static_cast<Runtime*>(ctx)->enqueue(OpenEvent{id, host, port, udp != 0});
}

void Runtime::onData(void* ctx, std::uint64_t id, const std::uint8_t* data, std::size_t length) {
  if (ctx == nullptr) return;
  auto* self = static_cast<Runtime*>(ctx);
  // The bytes wait in one buffer that every drain reuses.
  const std::size_t offset = self->eventBytes_.size();
  if (length > 0) self->eventBytes_.insert(self->eventBytes_.end(), data, data + length);
  self->enqueue(DataEvent{id, offset, length});
}

void Runtime::onClose(void* ctx, std::uint64_t id) {
  if (ctx == nullptr) return;
  static_cast<Runtime*>(ctx)->enqueue(CloseEvent{id});
}

// Packets go straight into the tunnel's queue; one write of the queue
// follows the engine calls of this turn.
void Runtime::onOutput(void* ctx, const std::uint8_t* packet, std::size_t length) {
  if (ctx == nullptr || packet == nullptr) return;
  auto* self = static_cast<Runtime*>(ctx);
  if (!self->tunnel_ || self->stopping_) return;
  // A packet the device cannot take is lost, as on a link.
  (void)mr_tun_io_send(self->tunnel_.get(), packet, length);
  if (self->flushPosted_) return;
  self->flushPosted_ = true;
  asio::post(self->queue_.executor(), [self] {
    self->flushPosted_ = false;
    self->flushTunnel();
  });
}

void Runtime::onPacket(void* ctx, const std::uint8_t* packet, std::size_t length) {
  auto* self = static_cast<Runtime*>(ctx);
  mrp_input(self->engine_, packet, length);
}

void Runtime::onFin(void* ctx, std::uint64_t id) {
  if (ctx == nullptr) return;
  static_cast<Runtime*>(ctx)->enqueue(FinEvent{id});
}

// The callbacks of one engine call share one hop to the queue, in order.
void Runtime::enqueue(EngineEvent event) {
  events_.push_back(std::move(event));
  if (drainPosted_) return;
  drainPosted_ = true;
  asio::post(queue_.executor(), [this] { drainEngineEvents(); });
}

void Runtime::drainEngineEvents() {
  drainPosted_ = false;
  while (!events_.empty()) {
    EngineEvent event = std::move(events_.front());
    events_.pop_front();
    std::visit(
        [this](auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, OpenEvent>) {
            open(e.id, e.host, e.port, e.udp);
          } else if constexpr (std::is_same_v<T, DataEvent>) {
            upload(e.id, eventBytes_.data() + e.offset, e.length);
          } else if constexpr (std::is_same_v<T, CloseEvent>) {
            closeFlow(e.id);
          } else {
            finishUpload(e.id);
          }
        },
        event);
  }
  eventBytes_.clear();
  // The uploads of one engine call leave together.
  if (uploadsDue_) {
    uploadsDue_ = false;
    flushUploads();
  }
}

// ---- Flows -------------------------------------------------------------------

bool Runtime::sameFlow(std::uint64_t id, const std::weak_ptr<Flow>& flow) const {
  auto found = flows_.find(id);
  return found != flows_.end() && !flow.owner_before(found->second) && !found->second.owner_before(flow);
}

void Runtime::open(std::uint64_t id, const std::string& host, std::uint16_t port, bool udp) {
  if (stopping_ || stopped_ || engine_ == nullptr) return;
  // A flow to the proxy server itself would carry the proxy's own traffic
  // back into the tunnel.
  if (port == node_.port) {
    try {
      const auto destination = proxy::socks::hostBytes(host);
      const auto server = proxy::socks::hostBytes(node_.server);
      if (destination.first != 3 && destination == server) {
        return failAndRecover("The proxy escape route changed. Reconnect the VPN.", "proxy-escape");
      }
    } catch (...) {
      // Not comparable: not the server.
    }
  }
  auto flow = std::make_shared<Flow>();
  flow->udp = udp;
  flow->connection = proxy::ProxyConnection::create(node_, host, port, udp, queue_);
  flows_[id] = flow;
  const std::weak_ptr<Flow> weak = flow;
  proxy::ProxyConnection& connection = *flow->connection;
  connection.onReady = [this, id, weak] {
    if (!sameFlow(id, weak)) return;
    if (engine_ != nullptr) mrp_remote_open(engine_, id);
    pump(id);
  };
  connection.onData = [this, id, weak](proxy::ByteView chunk) {
    if (!sameFlow(id, weak)) return;
    std::shared_ptr<Flow> f = weak.lock();
    noteTunneled(chunk.size());
    if (f->bytes + chunk.size() > kMaxPendingDownload) {
      if (engine_ != nullptr) mrp_remote_abort(engine_, id);
      return closeFlow(id);
    }
    f->bytes += chunk.size();
    f->pending.push_back(proxy::toBytes(chunk));
    pump(id);
    if (sameFlow(id, weak) && !f->udp && !f->paused && f->bytes >= kPauseDownload) {
      f->paused = true;
      f->connection->setReadEnabled(false);
    }
  };
  connection.onError = [this, id, weak](std::exception_ptr) {
    if (!sameFlow(id, weak)) return;
    if (engine_ != nullptr) mrp_remote_abort(engine_, id);
    closeFlow(id);
  };
  connection.onClose = [this, id, weak] {
    if (!sameFlow(id, weak)) return;
    weak.lock()->remoteEOF = true;
    pump(id);
  };
  connection.start();
}

void Runtime::closeFlow(std::uint64_t id) {
  auto found = flows_.find(id);
  if (found == flows_.end()) return;
  std::shared_ptr<Flow> flow = std::move(found->second);
  flows_.erase(found);
  proxy::ProxyConnection& connection = *flow->connection;
  connection.onReady = nullptr;
  connection.onData = nullptr;
  connection.onError = nullptr;
  connection.onClose = nullptr;
  connection.close();
  uploads_.drop(id);
  applyReadBackPressure();
}

void Runtime::pump(std::uint64_t id) {
  if (engine_ == nullptr || stopping_) return;
  auto found = flows_.find(id);
  if (found == flows_.end()) return;
  std::shared_ptr<Flow> flow = found->second;
  Flow& f = *flow;
  while (!f.pending.empty()) {
    const proxy::Bytes& chunk = f.pending.front();
    const std::size_t capacity = mrp_remote_capacity(engine_, id);
    const std::size_t remaining = chunk.size() - f.offset;
    std::size_t n;
    if (f.udp) {
      // A datagram enters whole or not at all.
      if (capacity < remaining) {
        mrp_remote_abort(engine_, id);
        return closeFlow(id);
      }
      if (fairUse_.pace(static_cast<std::int64_t>(remaining), wallSeconds(), true) < static_cast<std::int64_t>(remaining)) {
        break;
      }
      n = remaining;
    } else {
      if (capacity == 0) break;
      n = std::min({capacity, remaining, kMaxEngineWrite});
      const std::int64_t granted = fairUse_.pace(static_cast<std::int64_t>(n), wallSeconds(), false);
      if (granted <= 0) break;
      n = static_cast<std::size_t>(granted);
    }
    if (mrp_remote_data(engine_, id, chunk.data() + f.offset, n) != 0) return closeFlow(id);
    f.offset += n;
    f.bytes -= n;
    if (f.offset == chunk.size()) {
      f.pending.pop_front();
      f.offset = 0;
    }
  }
  if (!f.udp) {
    if (f.bytes >= kPauseDownload && !f.paused) {
      f.paused = true;
      f.connection->setReadEnabled(false);
    } else if (f.bytes <= kResumeDownload && f.paused) {
      f.paused = false;
      f.connection->setReadEnabled(true);
    }
  }
  if (f.remoteEOF && f.pending.empty()) {
    mrp_remote_close(engine_, id);
    closeFlow(id);
  }
}

void Runtime::pumpAll() {
  std::vector<std::uint64_t> ids;
  ids.reserve(flows_.size());
  for (const auto& [id, flow] : flows_) ids.push_back(id);
  for (std::uint64_t id : ids) pump(id);
}

// ---- Uploads -----------------------------------------------------------------

void Runtime::upload(std::uint64_t id, const std::uint8_t* data, std::size_t length) {
  auto found = flows_.find(id);
  if (found == flows_.end()) return;
  if (length == 0) {
    found->second->connection->send({});  // an empty datagram: neither counted nor paced
    return;
  }
  noteTunneled(length);
  const bool udp = found->second->udp;
  uploads_.enqueue(id, data, length, udp);
  applyReadBackPressure();
  uploadsDue_ = true;  // flushed once the engine call's events are handled
}

void Runtime::finishUpload(std::uint64_t id) {
  auto found = flows_.find(id);
  if (found == flows_.end()) return;
  if (uploads_.requestFin(id)) found->second->connection->finishWriting();
}

void Runtime::flushUploads() {
  // A flow whose connection already holds much unsent waits, so that the
  // proxy transport never exceeds its bound; its bytes keep their place.
  bool waiting = false;
  auto congested = [this, &waiting](std::uint64_t id) {
    auto found = flows_.find(id);
    const bool full = found != flows_.end() && found->second->connection->unsentBytes() >= kMaxUnsentPerFlow;
    waiting = waiting || full;
    return full;
  };
  for (UploadScheduler::Slice& slice : uploads_.flush(fairUse_, wallSeconds(), congested)) {
    auto found = flows_.find(slice.id);
    if (found == flows_.end()) continue;
    found->second->connection->send(std::move(slice.bytes));
    if (slice.fin) found->second->connection->finishWriting();
  }
  if (waiting) armCongestionRecheck();
  applyReadBackPressure();
}

void Runtime::armCongestionRecheck() {
  if (recheckArmed_ || stopping_) return;
  recheckArmed_ = true;
  recheck_.expires_after(kCongestionRecheck);
  recheck_.async_wait(asio::bind_executor(queue_.executor(), [this](const std::error_code& error) {
    recheckArmed_ = false;
    if (!error && engine_ != nullptr && !stopping_) flushUploads();
  }));
}

void Runtime::applyReadBackPressure() {
  const bool suspend = uploads_.heldBytes() > kMaxHeldUploads;
  if (suspend == tunReadSuspended_ || !tunWatch_) return;
  tunReadSuspended_ = suspend;
  if (!suspend) armRead();
}

// ---- The tunnel --------------------------------------------------------------

void Runtime::armRead() {
  if (readArmed_ || !tunWatch_ || tunReadSuspended_ || stopping_) return;
  readArmed_ = true;
  tunWatch_->async_wait(asio::posix::stream_descriptor::wait_read,
                        asio::bind_executor(queue_.executor(), [this](const std::error_code& error) {
                          readArmed_ = false;
                          if (!error) readPackets();
                        }));
}

void Runtime::readPackets() {
  if (stopping_ || engine_ == nullptr || !tunnel_) return;
  mrp_tick(engine_, monotonicMilliseconds());
  // The replies to what was read leave between the reads.
  if (mr_tun_io_receive(tunnel_.get(), &Runtime::onPacket, this, kFramesPerRound) < 0) {
    return failAndRecover("Reading the native tunnel failed.", "tun-read");
  }
  pumpAll();
  flushTunnel();
  armRead();
}

void Runtime::flushTunnel() {
  if (!tunnel_ || stopping_) return;
  if (mr_tun_io_flush(tunnel_.get()) < 0) failAndRecover("Writing to the native tunnel failed.", "tun-write");
}

}  // namespace mb::helper
