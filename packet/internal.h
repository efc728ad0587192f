// Engine, flow and reassembly records shared by the engine's files. Not part
// of the flat interface; tests and fuzzers include it for the deterministic
// random seam and to inspect flows.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "packet/mr_packet.h"

namespace mb::packet {

// IP protocol numbers of the two transports the engine terminates.
inline constexpr uint8_t kTcp = 6;
inline constexpr uint8_t kUdp = 17;
// The fixed IPv6 header, bytes.
inline constexpr size_t kIpv6Header = 40;

// ---- Engine limits ----------------------------------------------------------

// Buckets of each hash table: one per flow at the flow limit, so that a
// chain holds about one flow.
inline constexpr uint32_t kBuckets = 1024;
// Flows at once: far more than a desktop's busiest browsing keeps open,
// while a flood of SYNs or datagrams can create no more records than this.
inline constexpr uint32_t kMaxFlows = 1024;
// Datagrams in reassembly at once: each context holds up to 64 KiB of data,
// so a flood of fragments costs at most about 1.2 MiB.
inline constexpr uint32_t kMaxFragments = 16;
// Send buffers granted through mrp_remote_capacity: 128 of 256 KiB keep the
// remote side's buffered bytes below 32 MiB however many flows download.
inline constexpr uint32_t kMaxSendBuffers = 128;
// The smallest IPv4 header; nothing shorter is an IP packet.
inline constexpr size_t kMinPacket = 20;
// The largest IPv6 packet without jumbograms: a 40-byte header and a payload
// length field of 65535.
inline constexpr size_t kMaxPacket = 65575;
// UDP datagrams held for a flow whose remote side is not open yet: enough
// for a first flight (DNS retries, a QUIC handshake), and bounded so that an
// unanswered flow cannot hoard memory.
inline constexpr size_t kPendingMaxCount = 32;
inline constexpr size_t kPendingMaxBytes = 65536;
// The largest UDP payload: 65535 bytes of IPv4 total length less its 20-byte
// header and the 8-byte UDP header.
inline constexpr size_t kMaxUdpPayload4 = 65507;
// The IPv6 payload length excludes the IPv6 header: 65535 less the UDP header.
inline constexpr size_t kMaxUdpPayload6 = 65527;

// ---- Times, milliseconds of the engine clock ---------------------------------

// A flow the remote side has not opened by then is refused: the owner's
// connection attempt has failed or been abandoned.
inline constexpr uint64_t kUnopenedMs = 15000;
// A finished TCP flow is kept this long to answer retransmitted FINs; a
// minute outlasts the application's FIN retransmissions.
inline constexpr uint64_t kClosedHoldMs = 60000;
// UDP has no end: a conversation silent for a minute is over, as in the
// usual NAT time-outs.
inline constexpr uint64_t kUdpIdleMs = 60000;
// A half-closed TCP flow silent for two minutes is reset: one side is done,
// and the other has stopped too.
inline constexpr uint64_t kTcpHalfClosedIdleMs = 120000;
// An open TCP flow silent for ten minutes is reset, so that flows whose
// application vanished do not stay in the table for good.
inline constexpr uint64_t kTcpIdleMs = 600000;
// An empty receive ring or send buffer is freed after a second unused, so
// that idle flows cost only their record.
inline constexpr uint64_t kBufferIdleMs = 1000;
// An incomplete datagram is dropped after 15 s, the reassembly time-out
// that hosts use for IPv4 (RFC 791 suggests at least that).
inline constexpr uint64_t kFragmentLifeMs = 15000;

// ---- TCP -----------------------------------------------------------------------

// The receive ring, bytes; it is also the advertised window, which fits the
// 16-bit window field without scaling.
inline constexpr uint32_t kRingSize = 32768;
// How far past rcv_nxt a segment may reach: the ring's last byte.
inline constexpr uint32_t kMaxAhead = kRingSize - 1;
// The circular send buffer, bytes: about a bandwidth-delay product of the
// tunnel's fast local paths, and four times the largest unscaled window.
inline constexpr uint32_t kSendBufferSize = 262144;
// The largest segment the engine sends or accepts: 1200 bytes of payload fit
// a 1280-byte IPv6 minimum MTU with both headers.
inline constexpr uint16_t kDefaultMss = 1200;
// An MSS option below 64 bytes is refused: segments that small only serve to
// multiply the engine's work.
inline constexpr uint16_t kMinPeerMss = 64;
// RFC 7323 caps the window-scale shift at 14.
inline constexpr uint8_t kMaxWindowShift = 14;
// The first retransmission time-out: RFC 6298's one second.
inline constexpr uint64_t kInitialRtoMs = 1000;
// The doubling stops here (the next wait is twice this, 60 s), so that a
// long outage still retries about once a minute.
inline constexpr uint64_t kRtoCapMs = 30000;
// After eight retransmissions without progress the next expiry resets the
// flow: about four minutes of waits (1, 2, 4 ... 32, then 60 s three times).
inline constexpr uint32_t kMaxRetries = 8;
// A zero window is probed once a second.
inline constexpr uint64_t kProbeIntervalMs = 1000;
// Every emitted TCP packet is built in a buffer of this size: an IPv6
// header, a TCP header and one segment of kDefaultMss take 1260 bytes.
inline constexpr size_t kTcpPacketBuffer = 1280;

// ---- Reassembly ------------------------------------------------------------------

// Data bytes of one datagram in reassembly: the most an IP length field allows.
inline constexpr size_t kFragmentData = 65535;
// The unfragmentable part kept from the first fragment: an IPv4 header is at
// most 60 bytes, and IPv6 extension headers before the fragment header beyond
// 2 KiB are refused.
inline constexpr size_t kFragmentHeader = 2048;
// IPv6 extension headers walked before the transport; a legitimate packet
// carries one or two, and the walk must stay short.
inline constexpr uint32_t kMaxExtensionHeaders = 8;

// The TCP connection states the engine uses, named as in RFC 793 (their
// values are those of the engine's flow records). The engine is always the
// passive side. A UDP flow uses only `listen` (before the remote side opens
// it) and `established`.
enum class FlowState : int32_t {
  // A SYN arrived and the flow was announced; nothing is answered until the
  // remote side opens (the delayed handshake).
  listen = 0,
  // The SYN-ACK went out; waiting for the application's ACK.
  synReceived = 1,
  established = 2,
  // Both directions finished; kept kClosedHoldMs to answer retransmitted FINs.
  timeWait = 3,
};

// Source of random bytes: 0 when `length` bytes were written to `out`.
using RandomSource = int (*)(void* ctx, uint8_t* out, size_t length);

// One TCP connection or UDP conversation. Sequence numbers wrap at 2^32.
struct Flow {
  Flow() = default;
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;

  Flow* next = nullptr;        // engine flow list, newest first
  Flow* prev = nullptr;
  Flow* tuple_next = nullptr;  // same tuple bucket
  Flow* id_next = nullptr;     // same id bucket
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
  uint8_t protocol = 0;  // kTcp or kUdp
  uint8_t app_address[16] = {};     // source of the application's packets
  uint8_t remote_address[16] = {};  // their destination
  uint16_t app_port = 0;            // host order
  uint16_t remote_port = 0;         // host order

  // TCP.
  uint16_t mss = 0;
  uint32_t peer_window = 0;  // bytes, already scaled
  uint8_t peer_window_shift = 0;
  bool window_scaling = false;  // the application's SYN offered window scaling
  uint32_t iss = 0, rcv_nxt = 0, snd_una = 0, snd_nxt = 0, send_base = 0;
  uint32_t wl1 = 0, wl2 = 0, peer_fin_seq = 0;
  uint32_t cwnd = 0;      // congestion window, bytes
  uint32_t ssthresh = 0;  // slow-start threshold, bytes
  uint32_t ring_head = 0;  // ring position of rcv_nxt
  uint32_t ring_held = 0;  // bytes in the ring not yet delivered
  uint32_t retries = 0, dup_acks = 0;
  uint64_t rto_ms = 0;

  FlowState flow_state = FlowState::listen;
  bool remote_opened = false;  // mrp_remote_open was called
  bool remote_closed = false;  // mrp_remote_close was called
  bool fin_received = false;   // the application's FIN was reached in order
  bool fin_pending = false;    // the application's FIN is known, data before it missing
  bool fin_sent = false;
  bool fin_acked = false;
  bool close_reported = false;  // on_close was called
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

// One datagram in reassembly.
struct FragmentBuffer {
  FragmentBuffer* next = nullptr;
  uint64_t created_ms = 0;
  uint32_t ident = 0;
  uint8_t ip_version = 0;
  uint8_t protocol = 0;
  uint8_t source[16] = {};
  uint8_t destination[16] = {};
  uint8_t header[kFragmentHeader] = {};
  size_t header_length = 0;
  size_t next_header_at = 0;  // IPv6: byte that named the fragment header
  size_t received = 0;
  size_t total = 0;
  size_t highest_end = 0;
  bool first_seen = false;
  bool last_seen = false;
  bool failed = false;
  uint8_t data[kFragmentData] = {};
  uint8_t data_bitmap[(kFragmentData + 7) / 8] = {};
};

}  // namespace mb::packet

// The engine record behind the flat interface's opaque handle.
struct mrp_engine {
  mrp_engine() = default;
  mrp_engine(const mrp_engine&) = delete;
  mrp_engine& operator=(const mrp_engine&) = delete;
  ~mrp_engine() {
    if (random_fd >= 0) ::close(random_fd);
  }

  mrp_callbacks callbacks{};
  void* ctx = nullptr;
  mb::packet::Flow* flows = nullptr;
  mb::packet::Flow* tuple_table[mb::packet::kBuckets] = {};
  mb::packet::Flow* id_table[mb::packet::kBuckets] = {};
  mb::packet::FragmentBuffer* fragments = nullptr;
  uint32_t flow_count = 0;
  uint32_t fragment_count = 0;
  uint32_t send_buffer_count = 0;
  uint32_t hash_seed = 0;
  uint64_t last_id = 0;
  uint64_t now_ms = 0;
  int random_fd = -1;  // /dev/urandom, owned; -1 with a random seam
  mb::packet::RandomSource random_source = nullptr;
  void* random_ctx = nullptr;
  bool clock_started = false;  // the first mrp_tick set the clock
  uint16_t ipv4_ident = 0;
};

namespace mb::packet {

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

// engine.cpp: the flow tables and the flow lifecycle.
int read_random(mrp_engine* e, uint8_t* out, size_t length);
Flow* find_tuple(mrp_engine* e, const PacketView& view, uint16_t app_port, uint16_t remote_port);
Flow* find_id(mrp_engine* e, uint64_t id);
Flow* make_flow(mrp_engine* e, const PacketView& view, uint16_t app_port, uint16_t remote_port);
void announce_flow(mrp_engine* e, Flow* f);
void remove_flow(mrp_engine* e, Flow* f);
uint32_t tuple_hash(uint32_t seed, uint8_t family, uint8_t protocol, uint16_t app_port,
                    uint16_t remote_port, const uint8_t* app_address, const uint8_t* remote_address);
inline uint32_t bucket_of(uint32_t h) { return (h ^ (h >> 16)) & (kBuckets - 1); }

// ip.cpp: packet checks, dispatch and the IP header of emitted packets.
int input_packet(mrp_engine* e, const uint8_t* packet, size_t length);
size_t write_ip(mrp_engine* e, const Flow* f, uint8_t* out, size_t transport_length);
size_t ip_header_length(const Flow* f);
uint16_t transport_checksum(uint8_t family, const uint8_t* source, const uint8_t* destination,
                            uint8_t protocol, const uint8_t* transport, size_t length);

// reassembly.cpp: fragments of IPv4 and IPv6 datagrams.
// What the IP layer found in one fragment.
struct Fragment {
  uint8_t version = 0;
  uint32_t ident = 0;
  uint8_t protocol = 0;
  const uint8_t* packet = nullptr;
  size_t header_length = 0;   // IPv4 header, or the IPv6 unfragmentable part
  size_t next_header_at = 0;  // IPv6
  size_t offset = 0;
  const uint8_t* payload = nullptr;
  size_t length = 0;
  bool more = false;
  const uint8_t* source() const { return packet + (version == 4 ? 12 : 8); }
  const uint8_t* destination() const { return packet + (version == 4 ? 16 : 24); }
  size_t address_length() const { return version == 4 ? 4 : 16; }
};
// The outcome of one fragment: held (`complete` null, verdict 0), dropped
// (verdict -1), or the whole datagram rebuilt into `complete`.
struct Reassembled {
  int verdict = -1;
  std::unique_ptr<uint8_t[]> complete;
  size_t length = 0;
};
Reassembled reassemble(mrp_engine* e, const Fragment& fragment);
void expire_fragments(mrp_engine* e);
void free_fragments(mrp_engine* e);

// udp.cpp: UDP flows.
int udp_input(mrp_engine* e, const PacketView& view);
int udp_output(mrp_engine* e, Flow* f, const uint8_t* data, size_t length);
void udp_deliver_pending(mrp_engine* e, Flow* f);

// tcp.cpp: the TCP flow machine.
int tcp_input(mrp_engine* e, const PacketView& view);
void tcp_send_syn(mrp_engine* e, Flow* f);
void tcp_send_available(mrp_engine* e, Flow* f);
void tcp_reset_flow(mrp_engine* e, Flow* f);
int tcp_append(mrp_engine* e, Flow* f, const uint8_t* data, size_t length);
void tcp_timers(mrp_engine* e, Flow* f);

// offload.cpp: frames of a tunnel with the kernel's virtio-net header, which
// carries checksum and segmentation offload.
// The kernel's virtio-net header in front of every frame (the layout of
// linux/virtio_net.h, which C++ cannot include); its fields little-endian.
struct VnetHeader {
  uint8_t flags = 0;
  uint8_t gso_type = 0;
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;
};
inline constexpr size_t kVnetHeader = 10;
static_assert(sizeof(VnetHeader) == kVnetHeader);
// Its flag and segmentation kinds.
inline constexpr uint8_t kVnetNeedsChecksum = 1;
inline constexpr uint8_t kGsoNone = 0;
inline constexpr uint8_t kGsoTcp4 = 1;
inline constexpr uint8_t kGsoUdp = 3;
inline constexpr uint8_t kGsoTcp6 = 4;
inline constexpr uint8_t kGsoEcn = 0x80;
// A frame read from the device: its header and the largest IP packet.
inline constexpr size_t kMaxFrame = kVnetHeader + kMaxPacket;
// Receives one IP packet split from a frame.
using PacketSink = void (*)(void* ctx, const uint8_t* packet, size_t length);
// The IP and TCP headers of one segment at most: both with 40 bytes of
// options.
inline constexpr size_t kMaxSegmentHeaders = 120;
// Hands the IP packets of one frame from the device to `sink`: a TCP frame
// the kernel left for segmentation is cut at its segment size into complete
// segments, each built in place in `frame` (whose bytes are overwritten),
// with the frame's headers kept in `scratch` (kMaxSegmentHeaders bytes); a
// checksum the kernel left to us is completed in place. Returns the packets
// handed over, or -1 for a frame that is cut, malformed or of a kind the
// device was not offered.
int split_frame(uint8_t* frame, size_t length, uint8_t* scratch, PacketSink sink, void* ctx);

// Packets waiting unwritten for the batched device: when it blocks for good
// the owner's output outruns it, and past these the owner's send fails
// (ENOBUFS) rather than the memory growing. 4096 packets are four for each
// of the engine's 1024 flows and 4 MiB is sixteen of its 256 KiB send
// buffers: far more than a device that takes writes ever leaves waiting.
inline constexpr size_t kMaxQueuedPackets = 4096;
inline constexpr size_t kMaxQueuedBytes = 4194304;

// Packets queued for the device as frames: the consecutive TCP segments of
// one flow become one segmentation frame, and a pure ACK that a later pure
// ACK of the same flow covers is replaced by it.
class FrameQueue {
 public:
  FrameQueue();
  // Queues one IP packet. False with nothing queued and errno ENOBUFS when
  // kMaxQueuedPackets or kMaxQueuedBytes would be passed, EINVAL or
  // EAFNOSUPPORT when it is no IPv4 or IPv6 packet of 1..kMaxPacket bytes.
  bool add(const uint8_t* packet, size_t length);
  // Completes the headers of the last frame; the frames are then ready.
  void seal();
  size_t size() const { return frames_.size(); }
  const uint8_t* frame(size_t i) const { return arena_.get() + frames_[i].offset; }
  size_t frame_length(size_t i) const { return frames_[i].length; }
  // The packets and their bytes waiting, and the space their frames take.
  size_t packets() const { return packets_; }
  size_t bytes() const { return bytes_; }
  size_t used() const { return used_; }
  // Removes the frames that `written` marks (one flag per frame, sealed
  // first); the others keep their order.
  void remove_written(const std::vector<char>& written);
  void clear();

 private:
  struct Frame {
    size_t offset = 0;
    size_t length = 0;   // with its virtio-net header
    size_t packets = 0;  // IP packets joined in it
    size_t bytes = 0;    // their bytes as they were queued
  };
  // What the last frame is, while later packets may still join it.
  enum class Tail { none, other, pureAck, segments };
  bool append_segment(const uint8_t* packet, size_t ip_length, size_t payload_at, size_t length);

  std::unique_ptr<uint8_t[]> arena_;
  size_t used_ = 0;
  size_t packets_ = 0;  // IP packets in frames_
  size_t bytes_ = 0;    // their bytes
  std::vector<Frame> frames_;
  Tail tail_ = Tail::none;
  size_t tail_ip_length_ = 0;   // IP header of the last frame
  uint16_t tail_segment_ = 0;   // payload of its first segment
  uint32_t tail_next_seq_ = 0;  // sequence number after its last byte
  uint32_t tail_segments_ = 0;
  bool tail_full_ = false;      // a shorter segment ended it
};

// The batched device over a descriptor that stands in for a TUN (a pipe or
// a socket), with or without io_uring: tests make it fail as a device
// would, reading nothing, blocking, or taking a frame in part. Takes `fd`.
mr_tun_io* adopt_tun_io(int fd, bool ring);

// congestion.cpp: the congestion window of a TCP flow.
// The window of a new flow; `window_scaling` raises the slow-start threshold.
void congestion_start(Flow* f, bool window_scaling);
// New data was acknowledged: slow start below the threshold, congestion
// avoidance above it.
void congestion_acked(Flow* f, uint32_t acked);
// A loss was detected with `in_flight` bytes outstanding: halve the
// threshold and start again from one segment.
void congestion_loss(Flow* f, uint32_t in_flight);

}  // namespace mb::packet
