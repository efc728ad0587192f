// Loads arbitrary bytes as a GGUF model file; a file that loads is then
// tokenised and run for a few tokens when it is small enough.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "model/mrm.h"

namespace {

// Passes the input through an in-memory file, since mrm_load takes a path, then either checks the
// refusal text or exercises the loaded model: tokenise, feed a short session, chat, free.
constexpr int64_t kMaxRunWeights = 1 << 20;  // skip the forward pass of larger models

// A refused load must leave one of these texts, to the letter, in the message buffer; a reworded
// or new loader message has to be entered here too, or the fuzzer aborts on it.
const char* const kMessages[] = {
    "The model file could not be opened.", "The model file is too small.", "Out of memory.",
    "The model file could not be mapped.", "The file is not a GGUF model.", "The model file is malformed.",
    "This model architecture is not supported.", "The model vocabulary is missing byte tokens.",
    "The model does not use the ChatML template.", "The model tensors do not match the declared architecture.",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = ::memfd_create("gguf", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  char message[256] = {};
  // The path names the open descriptor, so fd may be closed only after the load returns.
  mrm_model* model = mrm_load(path.c_str(), message, sizeof message);
  ::close(fd);
  if (model == nullptr) {
    bool known = false;
    for (const char* m : kMessages) known = known || std::strcmp(m, message) == 0;
    if (!known) std::abort();
    return 0;
  }
  int32_t ids[64];
  const char text[] = "Hello, world! 2024 \xE5\xAD\xA6 \xFF";
  const int32_t n = mrm_tokenize(model, text, sizeof text - 1, ids, 64);
  if (n < 0) std::abort();
  // Vocabulary size times 64 stands in for the weight count: the limit of 1048576 admits at most
  // 16384 tokens.
  if (static_cast<int64_t>(mrm_vocab_size(model)) * 64 <= kMaxRunWeights) {
    mrm_session* session = mrm_session_new(model, 16);
    if (session != nullptr) {
      if (n > 0) mrm_session_feed(session, ids, n < 8 ? n : 8);
      mrm_chat(session, "", "Hi", 2, nullptr, nullptr);
      mrm_session_free(session);
    }
  }
  mrm_free(model);
  return 0;
}
