// The engine's owner inside a test namespace: an epoll loop over the TUN
// that ticks the engine, feeds it packets, writes its output back, and plays
// the remote side of each flow as the test configures it per port. An
// optional seeded impairment shim sits between the TUN and the engine.
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "packet/internal.h"

namespace mb::packet::test {

// What the remote side does with a flow to one port.
struct Behaviour {
  int open_delay_ms = 0;        // -1: never opened
  bool echo = false;            // returns every byte or datagram
  uint64_t source_bytes = 0;    // sends this many pattern bytes after open
  uint64_t abort_after = 0;     // aborts once this many bytes arrived (0: never)
  bool close_on_fin = true;     // remote close once the app finished and all was sent
  bool close_when_sent = false; // remote close once all was sent, FIN or not
  uint64_t hold_close_ms = 0;   // waits this long after the app's FIN before closing
};

// Seeded packet impairment, applied in both directions.
struct Impairment {
  double drop = 0;
  double duplicate = 0;
  double reorder = 0;     // held back for `reorder_ms`
  double bit_flip = 0;
  uint64_t reorder_ms = 5;
  uint64_t seed = 1;
};

// What one flow saw, keyed by the application's port.
struct FlowRecord {
  uint64_t id = 0;
  std::string host;
  uint16_t remote_port = 0;
  bool udp = false;
  uint16_t mss = 0;
  int window_scaling = 0;
  uint32_t max_cwnd = 0;
  uint64_t received = 0;
  std::string received_sha;  // of every byte the remote side got, at the app's FIN
  uint64_t sent = 0;
  std::string sent_sha;      // of every byte the remote side sent, once done
  std::vector<size_t> datagrams;
  bool fin = false;
  int closes = 0;
  int callbacks_after_close = 0;
  int probes = 0;            // zero-window probes emitted
  int syn_ack_header = 0;    // TCP header bytes of the SYN-ACK
  int syns_seen = 0;         // SYNs from the app (retransmissions included)
  bool syn_had_data = false;
};

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const uint8_t* d, size_t n);
  std::string hex();  // finishes
 private:
  EVP_MD_CTX* ctx_;
};

// The bytes a source sends: position i of the stream.
uint8_t pattern_byte(uint64_t i);

class EngineHost {
 public:
  EngineHost(int tun_fd, std::map<uint16_t, Behaviour> behaviours, Impairment impairment = {});
  // On the offloading device instead, which it does not own.
  EngineHost(mr_tun_io* io, std::map<uint16_t, Behaviour> behaviours, Impairment impairment = {});
  ~EngineHost();
  EngineHost(const EngineHost&) = delete;
  EngineHost& operator=(const EngineHost&) = delete;

  void start();
  void stop();

  // Waits until `pred` holds for the record of app port `port`; false once
  // `timeout_ms` (stretched by the tests' time scale) has passed.
  bool wait_for(uint16_t port, const std::function<bool(const FlowRecord&)>& pred, int timeout_ms);
  FlowRecord record(uint16_t port);
  std::map<uint16_t, FlowRecord> records();
  size_t open_count();
  uint64_t packets_dropped_by_shim() const { return shim_drops_; }

 private:
  struct Flow;
  struct Held {
    uint64_t due_ms;
    bool inbound;
    std::vector<uint8_t> packet;
  };

  static void on_open(void* ctx, uint64_t id, const char* host, uint16_t port, int udp);
  static void on_data(void* ctx, uint64_t id, const uint8_t* d, size_t n);
  static void on_close(void* ctx, uint64_t id);
  static void on_output(void* ctx, const uint8_t* p, size_t n);
  static void on_fin(void* ctx, uint64_t id);

  void loop();
  void read_device(std::vector<uint8_t>& buffer);
  static void on_packet(void* ctx, const uint8_t* p, size_t n);
  void pump();
  void deliver_inbound(const uint8_t* p, size_t n);
  void write_outbound(const uint8_t* p, size_t n);
  void impair(bool inbound, const uint8_t* p, size_t n);
  void release_held();
  void note_app_packet(const uint8_t* p, size_t n);
  uint64_t now() const;
  Flow* flow(uint64_t id);

  int tun_;
  mr_tun_io* io_ = nullptr;  // the offloading device, or null for `tun_`
  std::map<uint16_t, Behaviour> behaviours_;
  Impairment impairment_;
  std::mt19937_64 rng_;
  mrp_engine* engine_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  int wake_ = -1;  // eventfd to stop the loop
  std::map<uint64_t, std::unique_ptr<Flow>> flows_;  // loop thread only
  std::deque<Held> held_;
  std::atomic<uint64_t> shim_drops_{0};

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<uint16_t, FlowRecord> records_;  // guarded by mutex_
};

}  // namespace mb::packet::test
