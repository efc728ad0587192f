// Shared fixtures of the model engine's tests: synthetic models written into
// a private folder of the build tree, and owning handles.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "model/internal.h"
#include "model/kernels.h"
#include "model/mrm.h"
#include "tools/gguf_synth/gguf_synth.h"

namespace mb::model::test {

struct ModelFree {
  void operator()(mrm_model* m) const { mrm_free(m); }
};
struct SessionFree {
  void operator()(mrm_session* s) const { mrm_session_free(s); }
};
using ModelPtr = std::unique_ptr<mrm_model, ModelFree>;
using SessionPtr = std::unique_ptr<mrm_session, SessionFree>;

// A folder of this process under the build tree, removed at exit.
class Scratch {
 public:
  Scratch() {
    dir_ = std::filesystem::path(MB_BINARY_DIR) / "tests" / "model" /
           ("scratch-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::string write(const gguf_synth::Writer& w, const std::string& name) const {
    const std::string p = path(name);
    w.write(p);
    return p;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path dir_;
};

inline ModelPtr load(const std::string& path, bool convert = false) {
  char message[256] = {};
  model::LoadOptions options;
  options.convert_weights = convert;
  ModelPtr m(model::load(path.c_str(), message, sizeof message, options));
  if (!m) throw std::runtime_error(std::string("load failed: ") + message);
  return m;
}

// Writes `head` and makes the file `size` bytes long (sparse after `head`).
inline std::string write_sized(const std::string& path, const std::string& head, uint64_t size) {
  std::ofstream(path, std::ios::binary) << head;
  std::filesystem::resize_file(path, size);
  return path;
}

// The load message of a file, or "" when it loads.
inline std::string load_error(const std::string& path) {
  char message[256] = {};
  ModelPtr m(mrm_load(path.c_str(), message, sizeof message));
  return m ? std::string() : std::string(message);
}

inline std::vector<int32_t> tokenize(const mrm_model* m, const std::string& text) {
  std::vector<int32_t> ids(text.size() + 1);
  const int32_t n = mrm_tokenize(m, text.data(), text.size(), ids.data(), static_cast<int32_t>(ids.size()));
  if (n < 0) throw std::runtime_error("tokenize failed");
  ids.resize(static_cast<std::size_t>(n));
  return ids;
}

// One kernel set for the tests that run with each: null where this
// processor lacks it, with what it lacks.
struct KernelSet {
  const char* name;
  const model::Kernels* set;
  const char* missing;
};

inline const std::vector<KernelSet>& kernel_sets() {
  static const std::vector<KernelSet> sets = {
      {"scalar", &model::scalar_kernels(), ""},
      {"avx2", model::avx2_kernels(), "AVX2 and F16C"},
      {"avx512", model::avx512_kernels(), "AVX-512 (F, BW, VL, DQ, VBMI)"},
  };
  return sets;
}

inline void PrintTo(const KernelSet& set, std::ostream* out) { *out << set.name; }

// The test's name for a set.
inline std::string kernel_set_name(const testing::TestParamInfo<KernelSet>& info) { return info.param.name; }

// Ends the current test as skipped, saying so, when the set is missing.
#define MB_SKIP_WITHOUT(kernel_set)                                                                            \
  if ((kernel_set).set == nullptr)                                                                             \
  GTEST_SKIP() << "this processor has no " << (kernel_set).missing << ": the " << (kernel_set).name           \
               << " kernel set is not checked here"

inline std::string token_text(const mrm_model* m, int32_t id) {
  char buf[1024];
  const int32_t n = mrm_token_bytes(m, id, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace mb::model::test
