// The GGUF loader: its error table, hyper-parameter rules and sessions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "model/quant.h"
#include "tests/model/support.h"
#include "tests/support/child_process.h"

namespace mb::model {
namespace {

using gguf_synth::Writer;
using test::Scratch;

// The tests compare whole messages, so a change of wording in the loader has to be made here as
// well.
constexpr const char* kOpen = "The model file could not be opened.";
constexpr const char* kSmall = "The model file is too small.";
constexpr const char* kMap = "The model file could not be mapped.";
constexpr const char* kMagic = "The file is not a GGUF model.";
constexpr const char* kMalformed = "The model file is malformed.";
constexpr const char* kArch = "This model architecture is not supported.";
constexpr const char* kBytes = "The model vocabulary is missing byte tokens.";
constexpr const char* kChatml = "The model does not use the ChatML template.";
constexpr const char* kTensors = "The model tensors do not match the declared architecture.";

Writer tiny(int32_t n_layer = 1) {
  gguf_synth::ModelOptions options;
  options.n_layer = n_layer;
  return gguf_synth::build_model(options);
}

// Each level is a u32 element type and a u64 count. The caller supplies the outermost type 9, so
// depth counts arrays: depth 3 writes two headers of type 9, one of type 0 and the byte, 37 bytes
// in total.
std::string nested_array(int depth) {
  // An array of one array of ... of one u8.
  std::string payload;
  auto put32 = [&](uint32_t v) { payload.append(reinterpret_cast<const char*>(&v), 4); };
  auto put64 = [&](uint64_t v) { payload.append(reinterpret_cast<const char*>(&v), 8); };
  for (int i = 0; i < depth - 1; ++i) {
    put32(9);
    put64(1);
  }
  put32(0);
  put64(1);
  payload += '\x07';
  return payload;
}

// The file is built by a function, so that it is written into the folder of its own case when that
// case runs.
struct Case {
  const char* name;
  std::function<std::string(const Scratch&)> file;  // path of the file to load
  const char* message;
};

std::string file_of(const Scratch& s, const std::string& bytes) {
  const std::string p = s.path("case.gguf");
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

// Starts from the tiny model and applies one change, so the reported message can be put down to
// that change.
std::string with(const Scratch& s, const std::function<void(Writer&)>& change) {
  Writer w = tiny();
  change(w);
  return s.write(w, "case.gguf");
}

TEST(ModelLoader, ReportsEachDefectWithItsMessage) {
  const std::vector<Case> cases = {
      {"missing file", [](const Scratch& s) { return s.path("absent.gguf"); }, kOpen},
      {"63 bytes", [](const Scratch& s) { return file_of(s, tiny().bytes().substr(0, 63)); }, kSmall},
      {"64 bytes of another magic", [](const Scratch& s) { return file_of(s, "GGUX" + std::string(60, '\0')); },
       kMagic},
      {"version 1", [](const Scratch& s) { return with(s, [](Writer& w) { w.version = 1; }); }, kMalformed},
      {"version 4", [](const Scratch& s) { return with(s, [](Writer& w) { w.version = 4; }); }, kMalformed},
      {"0 tensors", [](const Scratch& s) { return with(s, [](Writer& w) { w.tensor_count = 0; }); }, kMalformed},
      {"4097 tensors", [](const Scratch& s) { return with(s, [](Writer& w) { w.tensor_count = 4097; }); },
       kMalformed},
      {"65537 pairs", [](const Scratch& s) { return with(s, [](Writer& w) { w.kv_count = 65537; }); }, kMalformed},
      {"more pairs than the file holds",
       [](const Scratch& s) { return with(s, [](Writer& w) { w.kv_count = 60000; }); }, kMalformed},
      {"architecture llama",
       [](const Scratch& s) { return with(s, [](Writer& w) { w.add_string("general.architecture", "llama"); }); },
       kArch},
      {"no architecture",
       [](const Scratch& s) { return with(s, [](Writer& w) { w.remove_key("general.architecture"); }); }, kArch},
      {"architecture of another type",
       [](const Scratch& s) { return with(s, [](Writer& w) { w.add_u32("general.architecture", 7); }); }, kArch},
      {"unknown value type",
       [](const Scratch& s) { return with(s, [](Writer& w) { w.add_raw("x.bad", 13, std::string(8, '\0')); }); },
       kMalformed},
      {"array nested in three arrays",
       [](const Scratch& s) { return with(s, [](Writer& w) { w.add_raw("x.deep", 9, nested_array(4)); }); },
       kMalformed},
      {"array of a huge count of u32",
       [](const Scratch& s) {
         return with(s, [](Writer& w) {
           std::string p("\x04\0\0\0", 4);
           // This many elements of 4 bytes wrap in 64 bits to 2^64 - 4, which added to a read
           // position would step back four bytes. A check of the wrapped end alone would not
           // notice it.
           const uint64_t count = UINT64_MAX / 2;
           p.append(reinterpret_cast<const char*>(&count), 8);
           w.add_raw("x.huge", 9, p);
         });
       },
       kMalformed},
      {"no block count",
       [](const Scratch& s) { return with(s, [](Writer& w) { w.remove_key("qwen2.block_count"); }); }, kMalformed},
      {"257 layers", [](const Scratch& s) { return with(s, [](Writer& w) { w.add_u32("qwen2.block_count", 257); }); },
       kMalformed},
      {"block count as u64",
       [](const Scratch& s) {
         // The value is a plain 1; it is the u64 type that is refused.
         return with(s, [](Writer& w) { w.add_raw("qwen2.block_count", 10, std::string("\x01\0\0\0\0\0\0\0", 8)); });
       },
       kMalformed},
      {"heads not dividing the width",
       [](const Scratch& s) { return with(s, [](Writer& w) { w.add_u32("qwen2.attention.head_count", 3); }); },
       kMalformed},
      {"odd head size",
       [](const Scratch& s) { return with(s, [](Writer& w) { w.add_u32("qwen2.attention.head_count", 64); }); },
       kMalformed},
      {"key/value heads not dividing the heads",
       [](const Scratch& s) { return with(s, [](Writer& w) { w.add_u32("qwen2.attention.head_count_kv", 3); }); },
       kMalformed},
      {"alignment 0", [](const Scratch& s) { return with(s, [](Writer& w) { w.add_u32("general.alignment", 0); }); },
       kMalformed},
      {"alignment 8192",
       [](const Scratch& s) { return with(s, [](Writer& w) { w.add_u32("general.alignment", 8192); }); },
       kMalformed},
      {"no tokens",
       [](const Scratch& s) { return with(s, [](Writer& w) { w.remove_key("tokenizer.ggml.tokens"); }); },
       kMalformed},
      {"token types of another count",
       [](const Scratch& s) {
         return with(s, [](Writer& w) { w.add_i32s("tokenizer.ggml.token_type", std::vector<int32_t>(3, 1)); });
       },
       kMalformed},
      {"a byte without its token",
       [](const Scratch& s) {
         return with(s, [](Writer& w) {
           auto v = gguf_synth::train_vocab(115);
           // Replaces a token rather than removing it, so the vocabulary keeps its length and the
           // missing byte is the one defect.
           v.tokens[10] = "not a byte";
           w.add_strings("tokenizer.ggml.tokens", v.tokens);
         });
       },
       kBytes},
      {"no im_end",
       [](const Scratch& s) {
         return with(s, [](Writer& w) {
           auto v = gguf_synth::train_vocab(115);
           // The byte tokens stay in place, so the missing marker is what gets reported.
           v.tokens[v.im_end] = "<|end|>";
           w.add_strings("tokenizer.ggml.tokens", v.tokens);
         });
       },
       kChatml},
      {"a missing layer tensor",
       [](const Scratch& s) { return with(s, [](Writer& w) { w.remove_tensor("blk.0.ffn_up.weight"); }); },
       kTensors},
      {"a matrix of other dimensions",
       [](const Scratch& s) {
         return with(s, [](Writer& w) {
           // The data has the length that 64 by 32 floats need, so the dimensions are the one
           // thing wrong.
           w.add_tensor("blk.0.attn_q.weight", 64, 32, gguf_synth::F32, std::string(64 * 32 * 4, '\0'));
         });
       },
       kTensors},
      {"an unsupported tensor type (Q4_0)",
       [](const Scratch& s) {
         return with(s, [](Writer& w) {
           // Q4_0 packs 32 elements into 18 bytes, so the data is 128 * 18 = 2304 bytes: the size
           // fits and the type is refused.
           w.add_tensor("blk.0.attn_q.weight", 64, 64, 2, std::string(64 * 64 / 32 * 18, '\0'));
         });
       },
       kTensors},
      {"truncated tensor data",
       [](const Scratch& s) {
         const std::string b = tiny().bytes();
         // The cut takes bytes from the end and leaves the metadata whole, hence the tensor
         // message and not the one for a malformed file.
         return file_of(s, b.substr(0, b.size() - 100));
       },
       kTensors},
      {"overflowing offsets",
       [](const Scratch& s) { return with(s, [](Writer& w) { w.offset_shift = UINT64_MAX - 16; }); }, kTensors},
      {"a Q4_K embedding 1000 wide",
       [](const Scratch& s) {
         gguf_synth::ModelOptions options;
         options.n_embd = 1000;
         options.n_ff = 8;
         options.n_layer = 1;
         Writer w = gguf_synth::build_model(options);
         auto v = gguf_synth::train_vocab(115);
         // A count that is a multiple of 32 makes the matrix a whole number of blocks, 32 * 1000 /
         // 256 = 125, although a single row of 1000 is not. A check of the total size alone would
         // pass, so the row length itself has to be refused. The types grow with the tokens to
         // keep the two counts equal.
         while (v.tokens.size() % 32 != 0) {
           v.tokens.push_back("filler" + std::to_string(v.tokens.size()));
           v.types.push_back(1);
         }
         w.add_strings("tokenizer.ggml.tokens", v.tokens);
         w.add_i32s("tokenizer.ggml.token_type", v.types);
         w.add_tensor("token_embd.weight", 1000, v.tokens.size(), gguf_synth::Q4_K,
                      std::string(v.tokens.size() * 1000 / 256 * 144, '\0'));
         return s.write(w, "case.gguf");
       },
       kTensors},
  };
  for (const Case& c : cases) {
    // A new folder per case, since the builders reuse the name case.gguf.
    Scratch scratch;
    EXPECT_EQ(test::load_error(c.file(scratch)), c.message) << c.name;
  }
}

// Opens a FIFO for writing again and again until destroyed, so that a
// loader that waits in a blocking open is let through (and then fails on
// the empty pipe) instead of hanging the test.
class FifoWriter {
 public:
  // The thread has its own copy of path. A non-blocking open for writing fails while nobody has
  // the FIFO open for reading, so the loop retries every 20 ms. Once a reader waits, the open
  // succeeds and lets it through, and the immediate close leaves it at end of file.
  explicit FifoWriter(std::string path)
      : thread_([this, path] {
          while (!stop_) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~FifoWriter() {
    // The flag must be set before the join, or the loop would not end. Joining here also keeps the
    // thread from reading stop_ after its destruction.
    stop_ = true;
    thread_.join();
  }
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;

 private:
  std::atomic<bool> stop_{false};  // declared before the thread that reads it
  std::thread thread_;
};

TEST(ModelLoader, RefusesWhatIsNotARegularFileAsUnopenable) {
  Scratch s;
  const std::string fifo = s.path("fifo.gguf");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = s.path("folder.gguf");
  std::filesystem::create_directory(folder);
  // On Linux a folder and both devices can be opened for reading, so a successful open is not
  // enough: the path has to be refused for the kind of file it is.
  for (const std::string& path : {fifo, folder, std::string("/dev/null"), std::string("/dev/zero")}) {
    FifoWriter writer(fifo);
    EXPECT_EQ(test::load_error(path), kOpen) << path;
  }
}

// The 24 bytes every GGUF file starts with.
std::string fixed_header(const char* magic, uint32_t version, uint64_t tensors, uint64_t pairs) {
  // Takes four characters without a terminator, then the fields in host byte order: 4 + 4 + 8 + 8
  // = 24 bytes.
  std::string bytes(magic, 4);
  bytes.append(reinterpret_cast<const char*>(&version), 4);
  bytes.append(reinterpret_cast<const char*>(&tensors), 8);
  bytes.append(reinterpret_cast<const char*>(&pairs), 8);
  return bytes;
}

// The load message of a file, from a child process whose address space has
// room for the loader's own allocations but not for a mapping of the file.
std::string load_error_without_room_to_map(const std::string& path) {
  // The limit is 256 MiB and applies to the child, so the test process keeps its own address
  // space. The message comes back as text, and a successful load is turned into a text that
  // matches no expected message.
  return mb::test::textWithinAddressSpace(256ull << 20, [&]() -> std::string {
    char message[256] = {};
    mrm_model* m = mrm_load(path.c_str(), message, sizeof message);
    return m == nullptr ? message : "the model loaded";
  });
}

TEST(ModelLoader, ChecksTheFixedHeaderBeforeMappingTheFile) {
  // If the mapping came first, each row would report kMap. A bad header that gets its own message
  // shows that it was read before the mapping.
  struct {
    const char* name;
    std::string header;
    const char* message;
  } cases[] = {
      // The control: a good header, so the file would be mapped, which the
      // child's address space cannot take.
      {"a good header", fixed_header("GGUF", 3, 1, 0), kMap},
      {"another magic", fixed_header("GGML", 3, 1, 0), kMagic},
      {"version 4", fixed_header("GGUF", 4, 1, 0), kMalformed},
      {"no tensors", fixed_header("GGUF", 3, 0, 0), kMalformed},
      {"65537 pairs", fixed_header("GGUF", 3, 1, 65537), kMalformed},
  };
  for (const auto& c : cases) {
    Scratch s;
    // 2 GiB, sparse after the header.
    const std::string path = test::write_sized(s.path("large.gguf"), c.header, 2ull << 30);
    EXPECT_EQ(load_error_without_room_to_map(path), c.message) << c.name;
  }
}

// The counterpart of the table above: three nested arrays load while four are refused, and unknown
// keys do not stop the load.
TEST(ModelLoader, AcceptsArraysNestedThreeDeepAndUnknownKeys) {
  Scratch s;
  EXPECT_EQ(test::load_error(with(s, [](Writer& w) {
              w.add_raw("x.nested", 9, nested_array(3));
              w.add_string("qwen2.unused", "skipped");
              w.add_f64("x.f64", 1.5);
            })),
            "");
}

TEST(ModelLoader, LoadsAFilePaddedToAnExactSize) {
  Scratch s;
  // Two of the sizes are odd, so the length of the file needs no alignment.
  for (uint64_t size : {600000ull, 600001ull, 612345ull}) {
    Writer w = tiny();
    w.pad_to = size;
    const std::string path = s.write(w, "padded.gguf");
    EXPECT_EQ(std::filesystem::file_size(path), size);
    EXPECT_EQ(test::load_error(path), "") << size;
  }
}

TEST(ModelLoader, TruncatesTheMessageToTheBuffer) {
  // Eight bytes hold seven characters and the terminator. Filling the buffer with x first shows
  // that the loader writes the terminator itself.
  char message[8];
  std::memset(message, 'x', sizeof message);
  EXPECT_EQ(mrm_load("/nonexistent/model.gguf", message, sizeof message), nullptr);
  EXPECT_STREQ(message, "The mod");
  // With a size of 0 not even a terminator may be written; a null buffer must likewise be left
  // alone although a size is given.
  char untouched = 'u';
  EXPECT_EQ(mrm_load("/nonexistent/model.gguf", &untouched, 0), nullptr);
  EXPECT_EQ(untouched, 'u');
  EXPECT_EQ(mrm_load("/nonexistent/model.gguf", nullptr, 8), nullptr);
}

TEST(ModelLoader, KeepsOnlyValidContextLengths) {
  // A stored 0 or 2147483647 is replaced by 2048, the value for an absent key, without failing the
  // load; 1 and 32768 are kept.
  struct {
    std::optional<uint32_t> stored;
    int32_t limit;
  } cases[] = {{0u, 2048}, {2147483647u, 2048}, {32768u, 32768}, {1u, 1}, {std::nullopt, 2048}};
  for (const auto& c : cases) {
    Scratch s;
    gguf_synth::ModelOptions options;
    options.n_layer = 1;
    options.context_length = c.stored;
    auto m = test::load(s.write(gguf_synth::build_model(options), "m.gguf"));
    EXPECT_EQ(mrm_context_limit(m.get()), c.limit) << c.stored.value_or(0);
  }
}

TEST(ModelLoader, ReadsFloatKeysOnlyAsF32) {
  Scratch s;
  auto f32 = test::load(with(s, [](Writer& w) { w.add_f32("qwen2.rope.freq_base", 1e6f); }));
  EXPECT_EQ(f32->rope_base, 1e6f);
  // The f64 values are passed over, not converted: the load succeeds and both fields hold their
  // defaults, so the 1e-5 does not arrive.
  auto f64 = test::load(with(s, [](Writer& w) {
    w.add_f64("qwen2.rope.freq_base", 1e6);
    w.add_f64("qwen2.attention.layer_norm_rms_epsilon", 1e-5);
  }));
  EXPECT_EQ(f64->rope_base, 10000.0f);
  EXPECT_EQ(f64->rms_eps, 1e-6f);
}

TEST(ModelLoader, TiesTheOutputToTheEmbeddingWhenItIsMissing) {
  Scratch s;
  gguf_synth::ModelOptions options;
  options.n_layer = 1;
  options.tied = true;
  options.embd_type = gguf_synth::Q8_0;
  const std::string path = s.write(gguf_synth::build_model(options), "tied.gguf");
  auto converted = test::load(path, true);
  const mrm_model& m = *converted;
  ASSERT_NE(m.output.half, nullptr);
  EXPECT_EQ(m.output.rows, m.n_vocab);
  std::vector<float> row(m.n_embd);
  // The first, an inner and the last row: the output matrix must hold the embedding dequantised
  // and rounded to half precision.
  for (int32_t r : {0, 17, m.n_vocab - 1}) {
    model::dequantize(m.token_embd_type, m.token_embd + r * m.token_embd_row_bytes, row.data(), row.size());
    for (int32_t j = 0; j < m.n_embd; ++j) {
      ASSERT_EQ(m.output.half[static_cast<std::size_t>(r) * m.n_embd + j], model::float_to_half(row[j]));
    }
  }
  auto mapped = test::load(path, false);
  // Without conversion the output points at the embedding itself, so no second copy is made.
  EXPECT_EQ(mapped->output.raw, mapped->token_embd);
}

TEST(ModelLoader, KeepsSpecialIdsOnlyInsideTheVocabulary) {
  Scratch s;
  // An id outside the vocabulary becomes -1 and the model still loads; 5 is in range and is kept.
  auto m = test::load(with(s, [](Writer& w) {
    w.add_u32("tokenizer.ggml.bos_token_id", 100000);
    w.add_u32("tokenizer.ggml.eos_token_id", 5);
  }));
  EXPECT_EQ(m->bos, -1);
  EXPECT_EQ(m->eos, 5);
}

TEST(ModelSessions, ClampCapacityAndRefuseBadFeeds) {
  Scratch s;
  gguf_synth::ModelOptions options;
  options.n_layer = 1;
  options.context_length = 32768;
  auto m = test::load(s.write(gguf_synth::build_model(options), "m.gguf"));
  // Capacity is clamped at both ends: 1 becomes 16, and 100000 becomes the model's context length
  // of 32768.
  test::SessionPtr small(mrm_session_new(m.get(), 1));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->capacity, 16);
  test::SessionPtr large(mrm_session_new(m.get(), 100000));
  ASSERT_TRUE(large);
  EXPECT_EQ(large->capacity, 32768);

  const int32_t good[] = {1, 2, 3};
  // The bad id is one past the last valid one and stands in the middle. The length must stay 0, so
  // the feed is refused before its first token counts.
  const int32_t bad[] = {1, mrm_vocab_size(m.get()), 3};
  const int32_t negative[] = {-1};
  EXPECT_EQ(mrm_session_feed(small.get(), good, 0), -1);
  EXPECT_EQ(mrm_session_feed(small.get(), good, -2), -1);
  EXPECT_EQ(mrm_session_feed(small.get(), bad, 3), -1);
  EXPECT_EQ(mrm_session_feed(small.get(), negative, 1), -1);
  EXPECT_EQ(mrm_session_length(small.get()), 0);
  std::vector<int32_t> fifteen(15, 7);
  EXPECT_EQ(mrm_session_feed(small.get(), fifteen.data(), 15), 0);
  EXPECT_EQ(mrm_session_length(small.get()), 15);
  // 15 + 2 = 17 exceeds the capacity of 16, and the feed is refused whole: the length stays 15.
  // One more token then fills the session exactly.
  EXPECT_EQ(mrm_session_feed(small.get(), good, 2), -1);
  EXPECT_EQ(mrm_session_length(small.get()), 15);
  EXPECT_EQ(mrm_session_feed(small.get(), good, 1), 0);
  EXPECT_EQ(mrm_session_length(small.get()), 16);
  mrm_session_reset(small.get());
  EXPECT_EQ(mrm_session_length(small.get()), 0);
  // Both functions accept null, so a caller can free without a check.
  mrm_session_free(nullptr);
  mrm_free(nullptr);
}

}  // namespace
}  // namespace mb::model
