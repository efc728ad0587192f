// An engine with a deterministic random source and callbacks that record
// everything, checking that no callback names a flow after its on_close.
#pragma once

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "packet/internal.h"
#include "tests/packet/packet_builder.h"

namespace mb::packet::test {

struct Recorder {
  struct Open {
    uint64_t id;
    std::string host;
    uint16_t port;
    int udp;
  };
  std::vector<Open> opens;
  std::map<uint64_t, wire::Bytes> data;                // concatenated per flow
  std::map<uint64_t, std::vector<size_t>> data_calls;  // sizes of each on_data
  std::vector<uint64_t> closes;
  std::vector<uint64_t> fins;
  std::vector<wire::Bytes> out;
  // Kept beside closes for quick lookup: closes lists each call in order, repeats included, while
  // this set tells whether a flow has already ended.
  std::set<uint64_t> closed;
  std::vector<std::string> violations;

  void after_close(uint64_t id, const char* what) {
    if (closed.count(id)) violations.push_back(std::string(what) + " after on_close of " + std::to_string(id));
  }
};

class TestEngine {
 public:
  TestEngine() : TestEngine(callbacks()) {}
  // The engine is created in the body because it receives pointers to rec and to this object, and
  // rec and bytes are declared after engine. By now every member is constructed.
  explicit TestEngine(mrp_callbacks cb) {
    engine = packet::new_engine_with_random(&rec, cb, &TestEngine::random, this);
  }
  ~TestEngine() { mrp_free(engine); }
  // A copy would free the same engine twice, and the engine's context pointers would still lead to
  // the first object.
  TestEngine(const TestEngine&) = delete;
  TestEngine& operator=(const TestEngine&) = delete;

  static mrp_callbacks callbacks() {
    mrp_callbacks c{};
    c.on_open = [](void* ctx, uint64_t id, const char* host, uint16_t port, int udp) {
      auto* r = static_cast<Recorder*>(ctx);
      r->after_close(id, "on_open");
      r->opens.push_back({id, host, port, udp});
    };
    c.on_data = [](void* ctx, uint64_t id, const uint8_t* d, size_t n) {
      auto* r = static_cast<Recorder*>(ctx);
      r->after_close(id, "on_data");
      r->data[id].insert(r->data[id].end(), d, d + n);
      r->data_calls[id].push_back(n);
    };
    c.on_close = [](void* ctx, uint64_t id) {
      auto* r = static_cast<Recorder*>(ctx);
      // insert reports false when the id was already there, which is how a repeated close is
      // caught.
      if (!r->closed.insert(id).second) r->violations.push_back("second on_close of " + std::to_string(id));
      r->closes.push_back(id);
    };
    c.on_output = [](void* ctx, const uint8_t* p, size_t n) {
      auto* r = static_cast<Recorder*>(ctx);
      // An empty string means the packet passed the check. A bad packet is still stored in out, so
      // a test can inspect it.
      std::string bad = wire::check_emitted(p, n);
      if (!bad.empty()) r->violations.push_back("emitted packet: " + bad);
      r->out.emplace_back(p, p + n);
    };
    c.on_fin = [](void* ctx, uint64_t id) {
      auto* r = static_cast<Recorder*>(ctx);
      r->after_close(id, "on_fin");
      r->fins.push_back(id);
    };
    return c;
  }

  // The next random bytes handed out (big-endian words); zeros afterwards.
  void queue_random(uint32_t word) {
    // The shift counts down from 24, so 0x01020304 is handed out as 1, 2, 3, 4. The counter must
    // be signed, or the loop would not end.
    for (int s = 24; s >= 0; s -= 8) bytes.push_back(uint8_t(word >> s));
  }

  int input(const wire::Bytes& p) { return mrp_input(engine, p.data(), p.size()); }
  // Swapping empties rec.out, so each call returns just the packets emitted since the last one.
  std::vector<wire::Bytes> take() {
    std::vector<wire::Bytes> o;
    o.swap(rec.out);
    return o;
  }
  packet::Flow* flow(uint64_t id) { return packet::find_id(engine, id); }

  mrp_engine* engine = nullptr;
  Recorder rec;
  std::deque<uint8_t> bytes;
  bool random_fails = false;

 private:
  static int random(void* ctx, uint8_t* out, size_t n) {
    auto* self = static_cast<TestEngine*>(ctx);
    // Checked on every call, so a test can switch failure on midway; a failing call uses up no
    // queued bytes.
    if (self->random_fails) return -1;
    for (size_t i = 0; i < n; ++i) {
      out[i] = self->bytes.empty() ? 0 : self->bytes.front();
      if (!self->bytes.empty()) self->bytes.pop_front();
    }
    return 0;
  }
};

}  // namespace mb::packet::test
