// gguf_synth: writes synthetic Qwen2 GGUF files.
//   gguf_synth tiny OUT                 the small F32 correctness model
//   gguf_synth full OUT [--pad BYTES]   Qwen2.5-1.5B shape, Q4_K_M-style weights
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "tools/gguf_synth/gguf_synth.h"

int main(int argc, char** argv) {
  try {
    if (argc >= 3 && std::string(argv[1]) == "tiny") {
      gguf_synth::build_model({}).write(argv[2]);
      return 0;
    }
    if (argc >= 3 && std::string(argv[1]) == "full") {
      gguf_synth::Writer w = gguf_synth::build_full_shape(7);
      if (argc >= 5 && std::string(argv[3]) == "--pad") w.pad_to = std::strtoull(argv[4], nullptr, 10);
      w.write(argv[2]);
      return 0;
    }
    std::fprintf(stderr, "usage: gguf_synth tiny|full OUT [--pad BYTES]\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gguf_synth: %s\n", e.what());
    return 1;
  }
}
