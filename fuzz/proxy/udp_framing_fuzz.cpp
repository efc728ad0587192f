// The Trojan and VLESS UDP parsers (and the VLESS response header) over
// server bytes in fuzzer-chosen reads.
#include <memory>

#include "fuzz_input.h"
#include "proxy/error.h"
#include "proxy/trojan_vless.h"

using namespace mb::proxy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  try {
    std::unique_ptr<ProxySession> session;
    if (mode % 3 == 0) {
      session = std::make_unique<TrojanSession>(TrojanSession::token("pw"), socks::address("1.2.3.4", 53), true);
    } else {
      session = std::make_unique<VLESSSession>("27848739-7e62-4138-9fd3-098a63964b6b", "1.2.3.4", 53, mode % 3 == 1);
    }
    session->openingBytes();
    while (!in.empty()) fuzz::decode(*session, in.take(in.byte()));
    session->transportEnded();
  } catch (const ProxyError&) {
  }
  return 0;
}
