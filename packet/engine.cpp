// Engine record, flow tables, flow lifecycle, the tick and the remote-side
// operations.
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "base/core/fd_io.h"
#include "packet/fnv.h"
#include "packet/internal.h"

namespace mb::packet {
namespace {

size_t address_length(uint8_t family) { return family == 4 ? 4 : 16; }

// The view must run from the application to the remote side, since its source is matched with
// app_address. Only the family's address length is compared.
bool same_tuple(const Flow* f, const PacketView& v, uint16_t app_port, uint16_t remote_port) {
  size_t n = address_length(v.family);
  return f->family == v.family && f->protocol == v.protocol && f->app_port == app_port &&
         f->remote_port == remote_port && std::memcmp(f->app_address, v.source, n) == 0 &&
         std::memcmp(f->remote_address, v.destination, n) == 0;
}

// Takes the flow out of the list and both hash chains but leaves the record allocated. Walking the
// address of each link lets a chain's head and its middle be cut the same way.
void unlink_flow(mrp_engine* e, Flow* f) {
  if (f->prev) f->prev->next = f->next; else e->flows = f->next;
  if (f->next) f->next->prev = f->prev;
  for (Flow** p = &e->tuple_table[f->tuple_bucket]; *p; p = &(*p)->tuple_next) {
    if (*p == f) { *p = f->tuple_next; break; }
  }
  for (Flow** p = &e->id_table[f->flow_id & (kBuckets - 1)]; *p; p = &(*p)->id_next) {
    if (*p == f) { *p = f->id_next; break; }
  }
  e->flow_count -= 1;
}

// A flow the owner may still act on: known and not yet reported closed.
Flow* live_flow(mrp_engine* e, uint64_t id) {
  Flow* f = e ? find_id(e, id) : nullptr;
  return f && !f->close_reported ? f : nullptr;
}

// Owns the engine until it succeeds: on a failed seed read it deletes the record, whose destructor
// closes random_fd if one was opened.
mrp_engine* finish_new(mrp_engine* e, void* ctx, mrp_callbacks callbacks) {
  e->callbacks = callbacks;
  e->ctx = ctx;
  uint8_t seed[4];
  if (read_random(e, seed, sizeof seed) != 0) {
    delete e;
    return nullptr;
  }
  std::memcpy(&e->hash_seed, seed, sizeof seed);
  return e;
}

bool callbacks_complete(const mrp_callbacks& c) {
  return c.on_open && c.on_data && c.on_close && c.on_output;
}

}  // namespace

int read_random(mrp_engine* e, uint8_t* out, size_t length) {
  if (e->random_source) return e->random_source(e->random_ctx, out, length);
  // Reads interrupted by a signal are repeated; end of file is a failure.
  std::optional<std::string> bytes = readExactly(e->random_fd, length);
  if (!bytes) return -1;
  std::memcpy(out, bytes->data(), length);
  return 0;
}

uint32_t tuple_hash(uint32_t seed, uint8_t family, uint8_t protocol, uint16_t app_port,
                    uint16_t remote_port, const uint8_t* app_address, const uint8_t* remote_address) {
  size_t n = address_length(family);
  // The ports are laid out byte by byte, so the hash input has no padding and does not depend on
  // the host's byte order.
  const uint8_t head[6] = {family, protocol, static_cast<uint8_t>(app_port >> 8),
                           static_cast<uint8_t>(app_port), static_cast<uint8_t>(remote_port >> 8),
                           static_cast<uint8_t>(remote_port)};
  uint32_t h = fnv1a(kFnvBasis ^ seed, head, sizeof head);
  h = fnv1a(h, app_address, n);
  return fnv1a(h, remote_address, n);
}

Flow* find_tuple(mrp_engine* e, const PacketView& v, uint16_t app_port, uint16_t remote_port) {
  // Source and destination go in as application and remote address, the same order make_flow uses
  // when it picks the bucket; a different order here would miss existing flows.
  uint32_t b = bucket_of(tuple_hash(e->hash_seed, v.family, v.protocol, app_port, remote_port,
                                    v.source, v.destination));
  for (Flow* f = e->tuple_table[b]; f; f = f->tuple_next) {
    if (same_tuple(f, v, app_port, remote_port)) return f;
  }
  return nullptr;
}

Flow* find_id(mrp_engine* e, uint64_t id) {
  // Ids are handed out in sequence, so their low ten bits spread flows evenly: ids 1 and 1025
  // share bucket 1, and the 1023 ids between them fall elsewhere.
  for (Flow* f = e->id_table[id & (kBuckets - 1)]; f; f = f->id_next) {
    if (f->flow_id == id) return f;
  }
  return nullptr;
}

// Returns null at the flow limit, when memory runs out or when random bytes fail. Nothing is
// linked or counted before the last of these exits, so a failure leaves the tables unchanged.
// Announcing the flow is left to the caller.
Flow* make_flow(mrp_engine* e, const PacketView& v, uint16_t app_port, uint16_t remote_port) {
  if (e->flow_count >= kMaxFlows) return nullptr;
  auto* f = new (std::nothrow) Flow();
  if (!f) return nullptr;
  size_t n = address_length(v.family);
  f->family = v.family;
  f->protocol = v.protocol;
  std::memcpy(f->app_address, v.source, n);
  std::memcpy(f->remote_address, v.destination, n);
  f->app_port = app_port;
  f->remote_port = remote_port;
  f->mss = kDefaultMss;
  f->rto_ms = kInitialRtoMs;
  if (v.protocol == kTcp) {
    uint8_t r[4];
    if (read_random(e, r, sizeof r) != 0) {
      delete f;
      return nullptr;
    }
    f->iss = static_cast<uint32_t>(r[0]) << 24 | static_cast<uint32_t>(r[1]) << 16 |
             static_cast<uint32_t>(r[2]) << 8 | r[3];
    f->snd_una = f->snd_nxt = f->iss;
    // The SYN occupies sequence number iss, so the first data byte follows it. With iss
    // 0xFFFFFFFF, send_base wraps to 0.
    f->send_base = f->iss + 1;
  }
  f->flow_id = ++e->last_id;
  f->created_ms = f->active_ms = e->now_ms;

  f->next = e->flows;
  if (e->flows) e->flows->prev = f;
  e->flows = f;
  // The bucket is kept in the flow so that unlink_flow can find the chain again without rehashing.
  f->tuple_bucket = bucket_of(tuple_hash(e->hash_seed, f->family, f->protocol, app_port,
                                         remote_port, f->app_address, f->remote_address));
  f->tuple_next = e->tuple_table[f->tuple_bucket];
  e->tuple_table[f->tuple_bucket] = f;
  uint32_t ib = f->flow_id & (kBuckets - 1);
  f->id_next = e->id_table[ib];
  e->id_table[ib] = f;
  e->flow_count += 1;
  return f;
}

void announce_flow(mrp_engine* e, Flow* f) {
  char text[INET6_ADDRSTRLEN];
  if (!inet_ntop(f->family == 4 ? AF_INET : AF_INET6, f->remote_address, text, sizeof text)) return;
  e->callbacks.on_open(e->ctx, f->flow_id, text, f->remote_port, f->protocol == kUdp ? 1 : 0);
}

// The flow leaves the tables before on_close runs, so a lookup of its id from the callback finds
// nothing. The close_reported flag keeps a flow whose close was already reported from being
// reported twice. The pointer is invalid afterwards.
void remove_flow(mrp_engine* e, Flow* f) {
  unlink_flow(e, f);
  if (!f->close_reported) {
    f->close_reported = true;
    e->callbacks.on_close(e->ctx, f->flow_id);
  }
  // A flow that dies with its send buffer must give back its place under kMaxSendBuffers, or later
  // flows would be refused capacity.
  if (f->send_buffer) e->send_buffer_count -= 1;
  delete f;
}

mrp_engine* new_engine_with_random(void* ctx, mrp_callbacks callbacks, RandomSource source,
                                   void* source_ctx) {
  if (!callbacks_complete(callbacks) || !source) return nullptr;
  auto* e = new (std::nothrow) mrp_engine();
  if (!e) return nullptr;
  e->random_source = source;
  e->random_ctx = source_ctx;
  return finish_new(e, ctx, callbacks);
}

}  // namespace mb::packet

using namespace mb::packet;

extern "C" {

mrp_engine* mrp_new(void* ctx, mrp_callbacks callbacks) {
  if (!callbacks_complete(callbacks)) return nullptr;
  auto* e = new (std::nothrow) mrp_engine();
  if (!e) return nullptr;
  e->random_fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (e->random_fd < 0) {
    delete e;
    return nullptr;
  }
  return finish_new(e, ctx, callbacks);
}

int mrp_input(mrp_engine* engine, const uint8_t* packet, size_t length) {
  if (!engine || !packet) return -1;
  return input_packet(engine, packet, length);
}

void mrp_tick(mrp_engine* e, uint64_t now_ms) {
  if (!e) return;
  // The first tick only sets the clock, also for what came before it.
  if (!e->clock_started) {
    e->now_ms = now_ms;
    e->clock_started = true;
    // Flows made before the first tick carry stamps of 0. If the clock starts at 5000000, the next
    // tick would otherwise see them as far older than kUnopenedMs and refuse them at once.
    for (Flow* f = e->flows; f; f = f->next) {
      f->created_ms = f->active_ms = f->rto_start_ms = f->probe_ms = f->closed_ms = now_ms;
    }
    for (FragmentBuffer* c = e->fragments; c; c = c->next) c->created_ms = now_ms;
    return;
  }
  // A clock that went back is ignored.
  if (now_ms < e->now_ms) return;
  e->now_ms = now_ms;
  expire_fragments(e);

  Flow* next = nullptr;
  for (Flow* f = e->flows; f; f = next) {
    next = f->next;  // only f itself can be removed below
    // Free buffers that stayed empty and unused.
    if (f->ring && f->ring_held == 0 && now_ms - f->receive_used_ms >= kBufferIdleMs) {
      f->ring.reset();
      f->ring_bitmap.reset();
    }
    if (f->send_buffer && f->send_buffered == 0 && now_ms - f->send_used_ms >= kBufferIdleMs) {
      f->send_buffer.reset();
      // An empty buffer has no position to preserve, so the head restarts at 0 for the next
      // allocation.
      f->send_head = 0;
      e->send_buffer_count -= 1;
    }
    bool tcp = f->protocol == kTcp;
    // UDP gets one minute, a TCP flow with either direction finished two, and a fully open one
    // ten.
    uint64_t idle = !tcp ? kUdpIdleMs
                    : (f->fin_received || f->remote_closed) ? kTcpHalfClosedIdleMs
                                                            : kTcpIdleMs;
    // Refuse a flow the remote side never opened.
    if (f->flow_state == FlowState::listen && now_ms - f->created_ms >= kUnopenedMs) {
      if (tcp) tcp_reset_flow(e, f); else remove_flow(e, f);
      // The flow may already be deleted here, so nothing below may touch it.
      continue;
    }
    // Remove a finished flow at the end of its hold.
    if (f->flow_state == FlowState::timeWait) {
      if (now_ms - f->closed_ms >= kClosedHoldMs) remove_flow(e, f);
      continue;
    }
    // End a flow silent for its idle limit.
    if (now_ms - f->active_ms >= idle) {
      if (tcp) tcp_reset_flow(e, f); else remove_flow(e, f);
      continue;
    }
    if (tcp) tcp_timers(e, f);
  }
}

void mrp_remote_open(mrp_engine* e, uint64_t id) {
  Flow* f = live_flow(e, id);
  // A repeated open is ignored, so the SYN-ACK or the pending datagrams are not sent off a second
  // time from here.
  if (!f || f->remote_opened) return;
  f->remote_opened = true;
  f->active_ms = e->now_ms;
  if (f->protocol == kTcp) {
    f->flow_state = FlowState::synReceived;
    tcp_send_syn(e, f);
  } else {
    f->flow_state = FlowState::established;
    udp_deliver_pending(e, f);
  }
}

int mrp_remote_data(mrp_engine* e, uint64_t id, const uint8_t* data, size_t length) {
  // A null pointer is accepted only with length 0.
  if (!data && length) return -1;
  Flow* f = live_flow(e, id);
  if (!f || !f->remote_opened || f->remote_closed || f->flow_state == FlowState::timeWait) return -1;
  // Data from the remote side counts as activity too, so a one-way download does not reach the
  // idle limit.
  f->active_ms = e->now_ms;
  if (f->protocol == kUdp) return udp_output(e, f, data, length);
  return tcp_append(e, f, data, length);
}

size_t mrp_remote_capacity(mrp_engine* e, uint64_t id) {
  Flow* f = live_flow(e, id);
  if (!f || !f->remote_opened || f->remote_closed || f->flow_state == FlowState::timeWait) return 0;
  // For UDP this is the largest single datagram, not free buffer space; it does not shrink as data
  // is sent.
  if (f->protocol == kUdp) return f->family == 4 ? kMaxUdpPayload4 : kMaxUdpPayload6;
  // A flow that already has a buffer keeps its capacity at the limit; only one that would need a
  // new buffer is told 0.
  if (!f->send_buffer && e->send_buffer_count >= kMaxSendBuffers) return 0;
  // With 200000 bytes buffered, 62144 remain.
  return kSendBufferSize - f->send_buffered;
}

// UDP has no closing exchange, so the flow goes at once. A TCP flow that was never opened is
// reset. Otherwise remote_closed bars further data and tcp_send_available is run to carry on with
// what is buffered.
void mrp_remote_close(mrp_engine* e, uint64_t id) {
  Flow* f = live_flow(e, id);
  if (!f) return;
  if (f->protocol == kUdp) {
    remove_flow(e, f);
  } else if (!f->remote_opened) {
    tcp_reset_flow(e, f);
  } else {
    f->remote_closed = true;
    f->active_ms = e->now_ms;
    tcp_send_available(e, f);
  }
}

void mrp_remote_abort(mrp_engine* e, uint64_t id) {
  Flow* f = live_flow(e, id);
  if (!f) return;
  if (f->protocol == kTcp) tcp_reset_flow(e, f); else remove_flow(e, f);
}

// Flows not yet reported closed still get on_close from here, so the owner's ctx must stay valid
// until this returns. Deleting the engine last also closes its random descriptor.
void mrp_free(mrp_engine* e) {
  if (!e) return;
  while (e->flows) remove_flow(e, e->flows);
  free_fragments(e);
  delete e;
}

}  // extern "C"
