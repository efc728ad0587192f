// Engine, flow and reassembly records shared by engine.cpp, ip.cpp and tcp.cpp.
// Not part of the flat interface; tests and fuzzers include it for the
// deterministic random seam and to inspect flows.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "packet/mr_packet.h"

namespace mrp {

// Engine limits.
// IP protocol numbers of the two transports the engine terminates.
inline constexpr uint8_t kTcp = 6;
inline constexpr uint8_t kUdp = 17;

inline constexpr uint32_t kBuckets = 1024;               // each hash table
inline constexpr uint32_t kMaxFlows = 1024;
inline constexpr uint32_t kMaxFragments = 16;
inline constexpr uint32_t kMaxSendBuffers = 128;         // granted via capacity
inline constexpr size_t kMinPacket = 20;
inline constexpr size_t kMaxPacket = 65575;              // 40-byte IPv6 header + 65535
inline constexpr size_t kPendingMaxCount = 32;           // UDP datagrams before open
inline constexpr size_t kPendingMaxBytes = 65536;
inline constexpr size_t kMaxUdpPayload4 = 65507;
inline constexpr size_t kMaxUdpPayload6 = 65527;

// Times, milliseconds of the engine clock.
inline constexpr uint64_t kUnopenedMs = 15000;
inline constexpr uint64_t kClosedHoldMs = 60000;
inline constexpr uint64_t kUdpIdleMs = 60000;
inline constexpr uint64_t kTcpHalfClosedIdleMs = 120000;
inline constexpr uint64_t kTcpIdleMs = 600000;
inline constexpr uint64_t kBufferIdleMs = 1000;
inline constexpr uint64_t kFragmentLifeMs = 15000;

// TCP.
inline constexpr uint32_t kRingSize = 32768;             // receive ring, bytes
inline constexpr uint32_t kMaxAhead = kRingSize - 1;     // acceptable distance past rcv_nxt
inline constexpr uint32_t kSendBufferSize = 262144;      // circular send buffer, bytes
inline constexpr uint16_t kDefaultMss = 1200;
inline constexpr uint16_t kMinPeerMss = 64;
inline constexpr uint8_t kMaxWindowShift = 14;
inline constexpr uint32_t kInitialCwnd = 2400;
inline constexpr uint32_t kInitialSsthresh = 65535;
inline constexpr uint32_t kScaledSsthresh = 262144;
inline constexpr uint32_t kCwndCapScaled = 262144;
inline constexpr uint32_t kCwndCapUnscaled = 65535;
inline constexpr uint64_t kInitialRtoMs = 1000;
inline constexpr uint64_t kRtoCapMs = 30000;             // doubled after the cap: 60 s
inline constexpr uint32_t kMaxRetries = 8;
inline constexpr uint64_t kProbeIntervalMs = 1000;
inline constexpr size_t kTcpPacketBuffer = 1280;

// Reassembly.
inline constexpr size_t kFragmentData = 65535;
inline constexpr size_t kFragmentHeader = 2048;
inline constexpr uint32_t kMaxExtensionHeaders = 8;

enum FlowState : int32_t { kNew = 0, kSynReceived = 1, kEstablished = 2, kClosed = 3 };

// Source of random bytes: 0 when `length` bytes were written to `out`.
using RandomSource = int (*)(void* ctx, uint8_t* out, size_t length);

}  // namespace mrp

struct mrp_flow {
  mrp_flow() = default;
  mrp_flow(const mrp_flow&) = delete;
  mrp_flow& operator=(const mrp_flow&) = delete;

  mrp_flow* next = nullptr;        // engine flow list, newest first
  mrp_flow* prev = nullptr;
  mrp_flow* tuple_next = nullptr;  // same tuple bucket
  mrp_flow* id_next = nullptr;     // same id bucket
  uint32_t tuple_bucket = 0;
  uint64_t flow_id = 0;

  // Engine-clock milliseconds.
  uint64_t created_ms = 0;
  uint64_t active_ms = 0;
  uint64_t rto_start_ms = 0;
  uint64_t probe_ms = 0;
  uint64_t closed_ms = 0;
  uint64_t receive_used_ms = 0;
  uint64_t send_used_ms = 0;

  uint8_t family = 0;    // 4 or 6
  uint8_t protocol = 0;  // 6 or 17
  uint8_t app_address[16] = {};     // source of the application's packets
  uint8_t remote_address[16] = {};  // their destination
  uint16_t app_port = 0;            // host order
  uint16_t remote_port = 0;         // host order

  // TCP state; sequence numbers wrap at 2^32.
  uint16_t mss = 0;
  uint32_t peer_window = 0;  // bytes, already scaled
  uint8_t peer_window_shift = 0;
  int32_t window_scaling = 0;
  uint32_t iss = 0, rcv_nxt = 0, snd_una = 0, snd_nxt = 0, send_base = 0;
  uint32_t wl1 = 0, wl2 = 0, cwnd = 0, ssthresh = 0, peer_fin_seq = 0;
  uint32_t ring_head = 0;  // ring position of rcv_nxt
  uint32_t ring_held = 0;  // bytes in the ring not yet delivered
  uint32_t retries = 0, dup_acks = 0;
  uint64_t rto_ms = 0;

  int32_t flow_state = mrp::kNew;
  int32_t remote_opened = 0, remote_closed = 0, fin_received = 0, fin_pending = 0;
  int32_t fin_sent = 0, fin_acked = 0, close_reported = 0;
  uint32_t fin_seq = 0;  // sequence number of the engine's own FIN

  std::unique_ptr<uint8_t[]> ring;         // kRingSize bytes
  std::unique_ptr<uint8_t[]> ring_bitmap;  // one bit per ring byte
  std::unique_ptr<uint8_t[]> send_buffer;  // kSendBufferSize bytes, circular
  uint32_t send_head = 0;                  // buffer position of send_base
  uint64_t send_buffered = 0;              // bytes from send_base on

  // UDP datagrams that arrived before the remote side opened.
  std::vector<std::vector<uint8_t>> pending;
  uint64_t pending_bytes = 0;
};

struct mrp_fragment {
  mrp_fragment* next = nullptr;
  uint64_t created_ms = 0;
  uint32_t ident = 0;
  uint8_t ip_version = 0;
  uint8_t protocol = 0;
  uint8_t source[16] = {};
  uint8_t destination[16] = {};
  uint8_t header[mrp::kFragmentHeader] = {};
  size_t header_length = 0;
  size_t next_header_at = 0;  // IPv6: byte that named the fragment header
  size_t received = 0;
  size_t total = 0;
  size_t highest_end = 0;
  bool first_seen = false;
  bool last_seen = false;
  bool failed = false;
  uint8_t data[mrp::kFragmentData] = {};
  uint8_t data_bitmap[(mrp::kFragmentData + 7) / 8] = {};
};

struct mrp_engine {
  mrp_engine() = default;
  mrp_engine(const mrp_engine&) = delete;
  mrp_engine& operator=(const mrp_engine&) = delete;
  ~mrp_engine() {
    if (random_fd >= 0) ::close(random_fd);
  }

  mrp_callbacks callbacks{};
  void* ctx = nullptr;
  mrp_flow* flows = nullptr;
  mrp_flow* tuple_table[mrp::kBuckets] = {};
  mrp_flow* id_table[mrp::kBuckets] = {};
  mrp_fragment* fragments = nullptr;
  uint32_t flow_count = 0;
  uint32_t fragment_count = 0;
  uint32_t send_buffer_count = 0;
  uint32_t hash_seed = 0;
  uint64_t last_id = 0;
  uint64_t now_ms = 0;
  int random_fd = -1;  // /dev/urandom, owned; -1 with a random seam
  mrp::RandomSource random_source = nullptr;
  void* random_ctx = nullptr;
  int32_t clock_started = 0;
  uint16_t ipv4_ident = 0;
};

namespace mrp {

// Packet view handed from the IP layer to the transports. For a flow
// lookup the source is the application side.
struct PacketView {
  uint8_t family = 0;
  uint8_t protocol = 0;
  const uint8_t* source = nullptr;
  const uint8_t* destination = nullptr;
  const uint8_t* transport = nullptr;
  size_t transport_length = 0;
};

// An engine whose hash seed and initial sequence numbers come from `source`
// instead of /dev/urandom.
mrp_engine* new_engine_with_random(void* ctx, mrp_callbacks callbacks, RandomSource source,
                                   void* source_ctx);

// engine.cpp
int read_random(mrp_engine* e, uint8_t* out, size_t length);
mrp_flow* find_tuple(mrp_engine* e, const PacketView& view, uint16_t app_port, uint16_t remote_port);
mrp_flow* find_id(mrp_engine* e, uint64_t id);
mrp_flow* make_flow(mrp_engine* e, const PacketView& view, uint16_t app_port, uint16_t remote_port);
void announce_flow(mrp_engine* e, mrp_flow* f);
void remove_flow(mrp_engine* e, mrp_flow* f);
uint32_t tuple_hash(uint32_t seed, uint8_t family, uint8_t protocol, uint16_t app_port,
                    uint16_t remote_port, const uint8_t* app_address, const uint8_t* remote_address);
inline uint32_t bucket_of(uint32_t h) { return (h ^ (h >> 16)) & (kBuckets - 1); }

// ip.cpp
size_t write_ip(mrp_engine* e, const mrp_flow* f, uint8_t* out, size_t transport_length);
size_t ip_header_length(const mrp_flow* f);
uint16_t transport_checksum(uint8_t family, const uint8_t* source, const uint8_t* destination,
                            uint8_t protocol, const uint8_t* transport, size_t length);
int input_packet(mrp_engine* e, const uint8_t* packet, size_t length);
void expire_fragments(mrp_engine* e);
void free_fragments(mrp_engine* e);
int udp_input(mrp_engine* e, const PacketView& view);
int udp_output(mrp_engine* e, mrp_flow* f, const uint8_t* data, size_t length);
void udp_deliver_pending(mrp_engine* e, mrp_flow* f);

// tcp.cpp
int tcp_input(mrp_engine* e, const PacketView& view);
void tcp_send_syn(mrp_engine* e, mrp_flow* f);
void tcp_send_available(mrp_engine* e, mrp_flow* f);
void tcp_reset_flow(mrp_engine* e, mrp_flow* f);
int tcp_append(mrp_engine* e, mrp_flow* f, const uint8_t* data, size_t length);
void tcp_timers(mrp_engine* e, mrp_flow* f);

}  // namespace mrp
