/*
 * Runs a packet engine on a tun device and plays the remote end of each flow, as scripted by a
 * behaviour per remote port. One thread does all engine work: packets read from the device pass
 * through the impairment step into the engine, whose callbacks mostly just note state in the flow
 * table. The pump then acts on that state by opening, sending, closing or aborting, and engine
 * output goes back through the same impairment step to the device. The running loop alone uses the
 * flow table, while the records are shared with test threads under the mutex, with a condition
 * variable announcing changes.
 */
#include "tests/packet/engine_host.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "tests/packet/packet_builder.h"
#include "tests/support/time_scale.h"

namespace mb::packet::test {

namespace {
constexpr size_t kReadBuffer = 65575;
constexpr int kReadsPerRound = 64;
constexpr size_t kMaxChunk = 32768;  // largest piece handed to mrp_remote_data
}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }
void Sha256::update(const uint8_t* d, size_t n) { EVP_DigestUpdate(ctx_, d, n); }
// Finishes the digest, so it can be called once per object and no update may follow. The
// sent_recorded flag keeps the pump to that rule.
std::string Sha256::hex() {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, md, &len);
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    s += digits[md[i] >> 4];
    s += digits[md[i] & 15];
  }
  return s;
}

// The byte depends on its offset alone, so any piece of the stream can be generated or checked by
// itself. Mixing in the higher bits stops it repeating every 256 bytes: offset 0 gives 7, but
// offset 256 gives 138.
uint8_t pattern_byte(uint64_t i) { return static_cast<uint8_t>((i ^ (i >> 8) ^ (i >> 19)) * 131 + 7); }

struct EngineHost::Flow {
  uint64_t id = 0;
  uint16_t app_port = 0;
  bool udp = false;
  Behaviour b;
  bool opened = false;
  // Needed beside open_at, where 0 already means not scheduled. A flow with neither set is never
  // answered.
  bool open_now = false;
  uint64_t open_at = 0;  // 0: not scheduled
  bool closed = false;
  bool fin = false;
  uint64_t fin_at = 0;
  // Set in on_data and carried out by the pump, so the engine is not called back from inside its
  // own callback.
  bool abort_pending = false;
  bool close_done = false;
  bool sent_recorded = false;
  std::deque<std::vector<uint8_t>> out;
  uint64_t source_left = 0;
  uint64_t source_pos = 0;
  uint64_t received = 0;
  Sha256 received_hash;
  Sha256 sent_hash;
};

EngineHost::EngineHost(int tun_fd, std::map<uint16_t, Behaviour> behaviours, Impairment impairment)
    : tun_(tun_fd), behaviours_(std::move(behaviours)), impairment_(impairment), rng_(impairment.seed) {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// The descriptor is used for waiting, while reads and writes go through io_. The destructor does
// not release io, so it stays with the caller and must outlive this object.
EngineHost::EngineHost(mr_tun_io* io, std::map<uint16_t, Behaviour> behaviours, Impairment impairment)
    : EngineHost(mr_tun_io_fd(io), std::move(behaviours), impairment) {
  io_ = io;
}

// The thread has to be joined before the engine is freed, because the loop uses it until its last
// round.
EngineHost::~EngineHost() {
  stop();
  mrp_free(engine_);
  if (wake_ >= 0) ::close(wake_);
}

uint64_t EngineHost::now() const {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// The engine must exist before the thread starts, as the loop uses it at once.
void EngineHost::start() {
  mrp_callbacks c{&EngineHost::on_open, &EngineHost::on_data, &EngineHost::on_close,
                  &EngineHost::on_output, &EngineHost::on_fin};
  engine_ = mrp_new(this, c);
  thread_ = std::thread([this] { loop(); });
}

// The joinable test makes a second call, or one without start, do nothing. stopping_ is set before
// the write so that the woken loop sees it.
void EngineHost::stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  uint64_t one = 1;
  // A failed write is harmless, since the loop's wait times out within 5 ms and then finds
  // stopping_ set.
  if (::write(wake_, &one, sizeof one) < 0) {
  }
  thread_.join();
}

EngineHost::Flow* EngineHost::flow(uint64_t id) {
  auto it = flows_.find(id);
  return it == flows_.end() ? nullptr : it->second.get();
}

bool EngineHost::wait_for(uint16_t port, const std::function<bool(const FlowRecord&)>& pred, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate runs with mutex_ held, so it must not call record() or the like, which would
  // deadlock. Looking up the port creates an empty record if no flow has used it yet.
  return changed_.wait_for(lock, mb::test::scaled(std::chrono::milliseconds(timeout_ms)),
                           [&] { return pred(records_[port]); });
}

FlowRecord EngineHost::record(uint16_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_[port];
}

std::map<uint16_t, FlowRecord> EngineHost::records() {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

size_t EngineHost::open_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  // Waiting for or asking about an unused port leaves a record with id 0, which must not count as
  // an open.
  for (auto& [port, r] : records_) n += r.id ? 1 : 0;
  return n;
}

void EngineHost::on_open(void* ctx, uint64_t id, const char* host, uint16_t port, int udp) {
  auto* self = static_cast<EngineHost*>(ctx);
  // The flow has to be findable in the engine already when this callback runs, because mf is read
  // without a check.
  packet::Flow* mf = packet::find_id(self->engine_, id);
  auto f = std::make_unique<Flow>();
  f->id = id;
  f->app_port = mf->app_port;
  f->udp = udp;
  // Behaviours are looked up by the remote port, but records are kept by the app's own port, which
  // tells apart several flows to one server.
  auto b = self->behaviours_.find(port);
  if (b != self->behaviours_.end()) f->b = b->second;
  f->source_left = f->b.source_bytes;
  if (f->b.open_delay_ms == 0) f->open_now = true;
  if (f->b.open_delay_ms > 0) f->open_at = self->now() + static_cast<uint64_t>(f->b.open_delay_ms);
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    FlowRecord& r = self->records_[f->app_port];
    r.id = id;
    r.host = host;
    r.remote_port = port;
    r.udp = udp;
    r.mss = mf->mss;
    r.window_scaling = mf->window_scaling;
  }
  self->flows_[id] = std::move(f);
  self->changed_.notify_all();
}

void EngineHost::on_data(void* ctx, uint64_t id, const uint8_t* d, size_t n) {
  auto* self = static_cast<EngineHost*>(ctx);
  Flow* f = self->flow(id);
  if (!f) return;
  // Closed flows stay in the table so that a late callback can be counted here instead of going
  // unnoticed.
  if (f->closed) {
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->records_[f->app_port].callbacks_after_close += 1;
    return;
  }
  f->received_hash.update(d, n);
  f->received += n;
  // Each call is queued as its own piece, which keeps datagram boundaries for UDP echoes.
  if (f->b.echo) f->out.emplace_back(d, d + n);
  if (f->b.abort_after && f->received >= f->b.abort_after) f->abort_pending = true;
  std::lock_guard<std::mutex> lock(self->mutex_);
  FlowRecord& r = self->records_[f->app_port];
  if (f->udp) r.datagrams.push_back(n);
  r.received = f->received;
  self->changed_.notify_all();
}

void EngineHost::on_fin(void* ctx, uint64_t id) {
  auto* self = static_cast<EngineHost*>(ctx);
  Flow* f = self->flow(id);
  if (!f) return;
  f->fin = true;
  f->fin_at = self->now();
  std::lock_guard<std::mutex> lock(self->mutex_);
  FlowRecord& r = self->records_[f->app_port];
  if (f->closed) r.callbacks_after_close += 1;
  r.fin = true;
  r.received = f->received;
  r.received_sha = f->received_hash.hex();
  self->changed_.notify_all();
}

void EngineHost::on_close(void* ctx, uint64_t id) {
  auto* self = static_cast<EngineHost*>(ctx);
  Flow* f = self->flow(id);
  if (!f) return;
  f->closed = true;
  std::lock_guard<std::mutex> lock(self->mutex_);
  FlowRecord& r = self->records_[f->app_port];
  r.closes += 1;
  r.received = f->received;
  self->changed_.notify_all();
}

void EngineHost::on_output(void* ctx, const uint8_t* p, size_t n) {
  auto* self = static_cast<EngineHost*>(ctx);
  // Taps: the SYN-ACK's header size and zero-window probes.
  int family = p[0] >> 4;
  // Engine output is taken to have a 20-byte IPv4 header, whereas note_app_packet reads the length
  // from the packet, since an app's packet may carry options.
  size_t hl = family == 4 ? 20 : 40;
  uint8_t proto = family == 4 ? p[9] : p[6];
  if (proto == 6 && n >= hl + 20) {
    const uint8_t* t = p + hl;
    uint8_t flags = t[13];
    // The upper four bits count 32-bit words, so 0x80 means 8 words, a header of 32 bytes.
    size_t th = static_cast<size_t>(t[12] >> 4) * 4;
    uint16_t app_port = wire::get16(t + 2);
    if (flags == (wire::SYN | wire::ACK)) {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->records_[app_port].syn_ack_header = static_cast<int>(th);
    } else if (flags == wire::ACK && n == hl + th) {
      // This packet travels towards the app, but flows are looked up from the app's side, so its
      // destination address becomes the view's source and the ports are swapped likewise.
      packet::PacketView v;
      v.family = static_cast<uint8_t>(family);
      v.protocol = 6;
      v.source = p + (family == 4 ? 16 : 24);
      v.destination = p + (family == 4 ? 12 : 8);
      packet::Flow* f = packet::find_tuple(self->engine_, v, app_port, wire::get16(t));
      // A probe is an empty ACK sent while the peer's window is 0, numbered one below the oldest
      // unacknowledged byte so that the peer has to answer.
      if (f && f->peer_window == 0 && wire::get32(t + 4) == f->snd_una - 1) {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->records_[app_port].probes += 1;
        self->changed_.notify_all();
      }
    }
  }
  self->impair(false, p, n);
}

void EngineHost::note_app_packet(const uint8_t* p, size_t n) {
  int family = p[0] >> 4;
  size_t hl = family == 4 ? static_cast<size_t>(p[0] & 15) * 4 : 40;
  uint8_t proto = family == 4 ? p[9] : p[6];
  if (proto != 6 || n < hl + 20) return;
  const uint8_t* t = p + hl;
  // Just the app's first SYN or a repeat of it passes; a SYN with ACK set is not a connection
  // attempt.
  if ((t[13] & (wire::SYN | wire::ACK)) != wire::SYN) return;
  size_t th = static_cast<size_t>(t[12] >> 4) * 4;
  std::lock_guard<std::mutex> lock(mutex_);
  FlowRecord& r = records_[wire::get16(t)];
  r.syns_seen += 1;
  if (n > hl + th) r.syn_had_data = true;
  changed_.notify_all();
}

void EngineHost::write_outbound(const uint8_t* p, size_t n) {
  // A write the device refuses is lost, as on a real link.
  if (io_) (void)mr_tun_io_send(io_, p, n);
  else (void)mr_tun_write(tun_, p, n);
}

void EngineHost::deliver_inbound(const uint8_t* p, size_t n) { mrp_input(engine_, p, n); }

// Chance decides in a fixed order: drop, bit flip, duplicate, reorder. A duplicate shares any
// flipped bit, and if the packet is held back, its duplicate goes out at once and overtakes it.
void EngineHost::impair(bool inbound, const uint8_t* p, size_t n) {
  const Impairment& m = impairment_;
  if (m.drop == 0 && m.duplicate == 0 && m.reorder == 0 && m.bit_flip == 0) {
    if (inbound) deliver_inbound(p, n); else write_outbound(p, n);
    return;
  }
  std::uniform_real_distribution<double> u(0, 1);
  if (u(rng_) < m.drop) {
    shim_drops_ += 1;
    return;
  }
  std::vector<uint8_t> copy(p, p + n);
  if (u(rng_) < m.bit_flip) {
    // The bit is picked across the whole packet, headers included: bit 19 is bit 3 of byte 2. A
    // packet of length 0 would make the upper bound wrap around.
    size_t bit = std::uniform_int_distribution<size_t>(0, n * 8 - 1)(rng_);
    copy[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
  }
  bool duplicate = u(rng_) < m.duplicate;
  if (u(rng_) < m.reorder) {
    held_.push_back({now() + m.reorder_ms, inbound, copy});
  } else if (inbound) {
    deliver_inbound(copy.data(), copy.size());
  } else {
    write_outbound(copy.data(), copy.size());
  }
  if (duplicate) {
    if (inbound) deliver_inbound(copy.data(), copy.size()); else write_outbound(copy.data(), copy.size());
  }
}

void EngineHost::release_held() {
  uint64_t t = now();
  // Every held packet waits the same reorder_ms, so the queue is in order of due time and checking
  // the front is enough.
  while (!held_.empty() && held_.front().due_ms <= t) {
    // Taken off the queue before delivery, because the engine may answer at once and on_output can
    // then add to held_.
    Held h = std::move(held_.front());
    held_.pop_front();
    if (h.inbound) deliver_inbound(h.packet.data(), h.packet.size());
    else write_outbound(h.packet.data(), h.packet.size());
  }
}

void EngineHost::pump() {
  uint64_t t = now();
  std::vector<uint8_t> chunk;
  for (auto& [id, fp] : flows_) {
    Flow* f = fp.get();
    // closed is tested again after engine calls below, because such a call can run on_close before
    // it returns.
    if (f->closed) continue;
    if (!f->opened && (f->open_now || (f->open_at && t >= f->open_at))) {
      f->opened = true;
      mrp_remote_open(engine_, id);
    }
    if (!f->opened || f->closed) continue;
    // An abort goes ahead of queued data, so whatever is still waiting in out is not sent.
    if (f->abort_pending) {
      mrp_remote_abort(engine_, id);
      continue;
    }
    if (f->udp) {
      while (!f->out.empty()) {
        mrp_remote_data(engine_, id, f->out.front().data(), f->out.front().size());
        f->out.pop_front();
      }
      continue;
    }
    // TCP data is offered only up to the engine's current capacity, read again after each accepted
    // piece. What does not fit waits for a later round.
    size_t cap = mrp_remote_capacity(engine_, id);
    while (cap > 0 && !f->out.empty() && !f->closed) {
      std::vector<uint8_t>& front = f->out.front();
      size_t n = std::min({cap, kMaxChunk, front.size()});
      if (mrp_remote_data(engine_, id, front.data(), n) != 0) break;
      if (n == front.size()) f->out.pop_front(); else front.erase(front.begin(), front.begin() + static_cast<long>(n));
      cap = mrp_remote_capacity(engine_, id);
    }
    while (cap > 0 && f->source_left > 0 && !f->closed) {
      size_t n = static_cast<size_t>(std::min<uint64_t>({cap, kMaxChunk, f->source_left}));
      chunk.resize(n);
      for (size_t i = 0; i < n; ++i) chunk[i] = pattern_byte(f->source_pos + i);
      if (mrp_remote_data(engine_, id, chunk.data(), n) != 0) break;
      // Hash and position advance only once the engine has accepted the chunk, so a refused one is
      // generated again from the same offset and counted once.
      f->sent_hash.update(chunk.data(), n);
      f->source_pos += n;
      f->source_left -= n;
      cap = mrp_remote_capacity(engine_, id);
    }
    if (f->closed) continue;
    bool all_sent = f->out.empty() && f->source_left == 0;
    if (all_sent && f->b.source_bytes && !f->sent_recorded) {
      f->sent_recorded = true;
      std::lock_guard<std::mutex> lock(mutex_);
      FlowRecord& r = records_[f->app_port];
      r.sent = f->source_pos;
      r.sent_sha = f->sent_hash.hex();
      changed_.notify_all();
    }
    // With a FIN noted at 1000 ms and a hold of 200, the close waits for the first round at 1200
    // or later, leaving the flow half closed until then.
    bool app_done = f->fin && t - f->fin_at >= f->b.hold_close_ms;
    if (all_sent && !f->close_done && ((f->b.close_on_fin && app_done) || f->b.close_when_sent)) {
      f->close_done = true;
      mrp_remote_close(engine_, id);
    }
    if (f->closed) continue;
    // The window is sampled once per round, so max_cwnd is the highest value seen here, and a
    // brief peak between rounds can be missed.
    std::lock_guard<std::mutex> lock(mutex_);
    if (packet::Flow* mf = packet::find_id(engine_, id)) {
      FlowRecord& r = records_[f->app_port];
      r.max_cwnd = std::max(r.max_cwnd, mf->cwnd);
    }
  }
}

void EngineHost::loop() {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = tun_;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, tun_, &ev);
  ev.data.fd = wake_;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, wake_, &ev);
  std::vector<uint8_t> buf(kReadBuffer);
  // Each round ticks and pumps on both sides of the wait: first to send what is due, then to react
  // to what has just arrived without waiting for the next round.
  while (!stopping_) {
    mrp_tick(engine_, now());
    pump();
    release_held();
    if (io_) (void)mr_tun_io_flush(io_);
    // The wait is kept short because opens, holds and engine timers fall due without any
    // descriptor becoming ready. It drops from 5 ms to 1 while packets are held back.
    epoll_event events[2];
    ::epoll_wait(ep, events, 2, held_.empty() ? 5 : 1);
    mrp_tick(engine_, now());
    read_device(buf);
    pump();
    if (io_) (void)mr_tun_io_flush(io_);
  }
  ::close(ep);
}

void EngineHost::on_packet(void* ctx, const uint8_t* p, size_t n) {
  auto* self = static_cast<EngineHost*>(ctx);
  // Noted before impairment, so SYNs the shim then drops still count as seen.
  self->note_app_packet(p, n);
  self->impair(true, p, n);
}

void EngineHost::read_device(std::vector<uint8_t>& buf) {
  if (io_) {
    (void)mr_tun_io_receive(io_, &EngineHost::on_packet, this, kReadsPerRound);
    (void)mr_tun_io_flush(io_);
    return;
  }
  // The limit keeps a busy device from starving the pump and the engine's timers; packets left
  // over are read in the next round.
  for (int i = 0; i < kReadsPerRound; ++i) {
    ssize_t n = mr_tun_read(tun_, buf.data(), buf.size());
    if (n < 0) {
      // These errors concern a single read, so the next one is tried. Any other, such as an empty
      // queue, ends the round.
      if (errno == EMSGSIZE || errno == EPROTO || errno == EINTR) continue;
      break;
    }
    on_packet(this, buf.data(), static_cast<size_t>(n));
  }
}

}  // namespace mb::packet::test
