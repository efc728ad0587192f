// Tokenising arbitrary bytes and joining the tokens' bytes gives them back.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "model/mrm.h"
#include "tools/gguf_synth/gguf_synth.h"

namespace {

// LLVMFuzzerInitialize builds a tiny synthetic model and loads it into this shared pointer before
// the first input; each input is then tokenised with it and the tokens' bytes are compared with
// the input.
mrm_model* model = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The process id keeps fuzzers running in parallel from overwriting each other's file.
  const std::string path = "/tmp/marrowby-tokenizer-fuzz-" + std::to_string(::getpid()) + ".gguf";
  gguf_synth::ModelOptions options;
  options.n_embd = 8;
  options.n_head = 2;
  options.n_head_kv = 1;
  options.n_ff = 8;
  options.n_layer = 1;
  gguf_synth::build_model(options).write(path);
  model = mrm_load(path.c_str(), nullptr, 0);
  ::unlink(path.c_str());
  if (model == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A negative count aborts below, so size + 1 slots must be enough for every input; the extra one
  // keeps the array non-empty when size is 0.
  std::vector<int32_t> ids(size + 1);
  const int32_t n = mrm_tokenize(model, reinterpret_cast<const char*>(data), size, ids.data(),
                                 static_cast<int32_t>(ids.size()));
  if (n < 0) std::abort();
  std::string back;
  char buf[1024];
  for (int32_t i = 0; i < n; ++i) {
    const int32_t k = mrm_token_bytes(model, ids[i], buf, sizeof buf);
    if (k < 0) std::abort();
    back.append(buf, static_cast<std::size_t>(k));
  }
  if (back.size() != size || std::memcmp(back.data(), data, size) != 0) std::abort();
  return 0;
}
