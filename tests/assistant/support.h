// Shared fixtures of the assistant's tests: synthetic models, fake workers
// and a recording listener.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <filesystem>
#include <string>
#include <vector>

#include "assistant/assistant_service.h"
#include "base/async/timer.h"
#include "base/core/termination.h"
#include "base/state/legacy_importer.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/run_until.h"
#include "tests/support/time_scale.h"
#include "tools/gguf_synth/gguf_synth.h"

namespace mb::assistant {

// Phases by name in test failures.
inline void PrintTo(Phase phase, std::ostream* out) { *out << phaseName(phase); }
inline void PrintTo(const AssistantStatus& s, std::ostream* out) {
  *out << "{" << s.eligible << ", \"" << s.reason << "\", " << phaseName(s.phase) << ", " << s.percent << ", \""
       << s.message << "\", " << s.sizeMB << "}";
}

}  // namespace mb::assistant

namespace mb::assistant::test {

// The program that runs as `--llm-worker <model>`: the built app, or the one
// MARROWBY_WORKER names (the ThreadSanitizer tree borrows the main build's).
inline std::string workerProgram() {
  const char* chosen = std::getenv("MARROWBY_WORKER");
  return chosen != nullptr ? std::string(chosen) : mb::test::marrowbyExecutable();
}

// The small F32 model of the engine's own tests.
inline std::filesystem::path writeTinyModel(const std::filesystem::path& path) {
  gguf_synth::build_model({}).write(path.string());
  return path;
}

// A model whose every answer is one token repeated until maxTokens: the
// read-out model (the layers add nothing) with every embedding equal, so
// the final hidden state never changes, and an output matrix whose only
// non-zero row is that token's. `raw` is the token's bytes; when it is not a
// single byte it joins the vocabulary as a token of its own. With `endAtOnce`
// the chosen token is <|im_end|>, so every answer is empty.
inline std::filesystem::path writeRepeatingModel(const std::filesystem::path& path, const std::string& raw,
                                                 bool endAtOnce = false) {
  gguf_synth::ModelOptions options;
  options.readout = true;
  gguf_synth::Writer writer = gguf_synth::build_model(options);
  gguf_synth::Vocab vocab = gguf_synth::model_vocab(options);
  int32_t id = 0;
  if (endAtOnce) {
    id = vocab.im_end;
  } else if (raw.size() == 1) {
    id = static_cast<unsigned char>(raw[0]);  // the byte tokens come first, in byte order
  } else {
    id = static_cast<int32_t>(vocab.tokens.size());
    vocab.tokens.push_back(gguf_synth::byte_text(raw));
    vocab.types.push_back(1);
    writer.remove_key("tokenizer.ggml.tokens");
    writer.add_strings("tokenizer.ggml.tokens", vocab.tokens);
    writer.remove_key("tokenizer.ggml.token_type");
    writer.add_i32s("tokenizer.ggml.token_type", vocab.types);
  }
  const std::size_t rows = vocab.tokens.size(), columns = static_cast<std::size_t>(options.n_embd);
  auto floats = [](const std::vector<float>& values) {
    std::string bytes(values.size() * sizeof(float), '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
  };
  std::vector<float> embedding(rows * columns, 1.0f);
  std::vector<float> output(rows * columns, 0.0f);
  for (std::size_t j = 0; j < columns; ++j) output[static_cast<std::size_t>(id) * columns + j] = 1.0f;
  writer.remove_tensor("token_embd.weight");
  writer.add_tensor("token_embd.weight", columns, rows, gguf_synth::F32, floats(embedding));
  writer.remove_tensor("output.weight");
  writer.add_tensor("output.weight", columns, rows, gguf_synth::F32, floats(output));
  writer.write(path.string());
  return path;
}

// A fake worker: an executable shell script with `body` (it is started as
// `<script> --llm-worker <model>` and may ignore both).
inline std::filesystem::path writeFakeWorker(const std::filesystem::path& path, const std::string& body) {
  mb::test::writeFile(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0700);
  return path;
}

// Iterates the main context until `done` holds (checked every 10 ms) or
// `limit`, stretched by the time scale, passes; gives the final value of `done`.
inline Task<bool> eventually(std::function<bool()> done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + mb::test::scaled(limit);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) co_return false;
    co_await sleepFor(std::chrono::milliseconds(10));
  }
  co_return true;
}

inline bool waitUntil(std::function<bool()> done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return mb::test::runUntil(eventually(std::move(done), limit), limit + std::chrono::seconds(5));
}

// Lets the main context run for `duration`.
inline void idle(std::chrono::milliseconds duration) {
  waitUntil([] { return false; }, duration);
}

// Records every published status.
class RecordedEvents : public AssistantEvents {
 public:
  void assistantChanged(const AssistantStatus& status) override { statuses.push_back(status); }
  std::vector<AssistantStatus> statuses;
};

class RecordedTermination : public TerminationRequests {
 public:
  void requestTermination() override { ++requests; }
  int requests = 0;
};

// A state store with no earlier build's data to import.
class NoLegacyData : public LegacyImporter {
 public:
  LegacySnapshot read(const std::filesystem::path&) override { return {}; }
  LegacyImport transform(const std::map<std::string, std::string>&) override { return {}; }
};

}  // namespace mb::assistant::test
