// One packet into a fresh engine; every emitted packet must be well formed
// and no flow may be reported after it closed.
#include <cstdlib>

#include "tests/packet/engine_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mb::packet::test::TestEngine t;
  t.queue_random(0x01020304);  // hash seed
  mrp_tick(t.engine, 1);
  mrp_input(t.engine, data, size);
  // Open whatever was announced, so that queued datagrams and the SYN-ACK
  // path run too.
  for (const auto& o : t.rec.opens) mrp_remote_open(t.engine, o.id);
  mrp_tick(t.engine, 20000);
  if (!t.rec.violations.empty() || t.engine->flow_count > mb::packet::kMaxFlows ||
      t.engine->fragment_count > mb::packet::kMaxFragments) {
    std::abort();
  }
  return 0;
}
