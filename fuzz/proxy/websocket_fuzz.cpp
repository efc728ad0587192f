// The WebSocket frame decoder in fuzzer-chosen reads, and the 101 check.
#include "fuzz_input.h"
#include "proxy/error.h"
#include "proxy/websocket.h"

using namespace mb::proxy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  try {
    if (mode & 1) {
      websocket::validateUpgrade(in.rest(), "dGhlIHNhbXBsZSBub25jZQ==");
    } else {
      WebSocketFrameDecoder decoder;
      std::vector<WebSocketEvent> events;
      while (!in.empty()) {
        // A length byte of 0 gives an empty read, yet that byte is consumed, so the loop still
        // ends.
        const Bytes read = in.take(in.byte());
        // Cleared before each read so that the checks below see only the events this read
        // produced.
        events.clear();
        decoder.receive(read, events);
        volatile std::uint8_t sink = 0;
        for (const WebSocketEvent& event : events) {
          if (event.payload.size() > websocket::kMaxFramePayload) __builtin_trap();
          for (std::uint8_t byte : event.payload) sink = sink ^ byte;
        }
      }
      // Reached once the input is used up, so the decoder may be told of the end in the middle of
      // a frame; a ProxyError from that is an accepted result.
      decoder.finish();
    }
  } catch (const ProxyError&) {
  }
  return 0;
}
