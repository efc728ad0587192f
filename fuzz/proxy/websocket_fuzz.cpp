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
      while (!in.empty()) {
        for (const WebSocketEvent& event : decoder.receive(in.take(in.byte()))) {
          if (event.payload.size() > websocket::kMaxFramePayload) __builtin_trap();
        }
      }
      decoder.finish();
    }
  } catch (const ProxyError&) {
  }
  return 0;
}
