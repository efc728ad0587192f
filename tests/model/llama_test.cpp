// Agreement with llama.cpp, run as a black box through node-llama-cpp (its
// prebuilt CPU library, installed by deps/model.sh) on synthetic models.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "model/quant.h"
#include "tests/model/support.h"

namespace mb::model {
namespace {

using nlohmann::json;
using test::Scratch;

const std::string kRefDir = std::string(MB_SOURCE_DIR) + "/tests/model/llama_ref";

// Runs ref.mjs on one job and returns its JSON result.
json llama(const Scratch& s, const json& job) {
  // Throws, which fails the test, so a missing installation cannot pass for agreement.
  if (!std::filesystem::exists(kRefDir + "/node_modules/node-llama-cpp")) {
    throw std::runtime_error("node-llama-cpp is not installed; run scripts/deps.sh");
  }
  const std::string in = s.path("job.json"), out = s.path("out.json");
  // The temporary stream is destroyed at the end of the statement, so the job is flushed and
  // closed before the child process starts to read it.
  std::ofstream(in) << job.dump();
  // One test may run several jobs in the same folder; removing the old result keeps it from being
  // read as the answer to a new job.
  std::filesystem::remove(out);
  const std::string script = kRefDir + "/ref.mjs";
  const pid_t pid = ::fork();
  // The child turns into node, found through PATH. If that fails, _exit ends it with 127 without
  // running the test program's exit handlers or flushing its copied stdio buffers.
  if (pid == 0) {
    ::execlp("node", "node", script.c_str(), in.c_str(), out.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has no exit code, so the way it ended is tested before the code is
  // read.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the llama.cpp reference failed");
  std::ifstream f(out);
  std::stringstream text;
  text << f.rdbuf();
  return json::parse(text.str());
}

// Takes the length of a character from its first byte, then requires the rest to be continuation
// bytes. 0xC3 >> 5 is 6, so two bytes; 0xE5 >> 4 is 14, so three. A continuation byte in first
// place gives n = 0, and a character cut off at the end is refused before its missing bytes are
// read. An empty string is valid.
bool valid_utf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<uint8_t>(s[i]);
    const int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (int k = 1; k < n; ++k) {
      if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += static_cast<std::size_t>(n);
  }
  return true;
}

// Subtracts the largest logit first, so exp gets nothing above 0 and cannot overflow. It reads
// logits[0], so n must be at least 1.
std::vector<double> softmax(const float* logits, int32_t n) {
  double top = logits[0], sum = 0;
  for (int32_t i = 1; i < n; ++i) top = std::max(top, static_cast<double>(logits[i]));
  std::vector<double> p(n);
  for (int32_t i = 0; i < n; ++i) sum += (p[i] = std::exp(logits[i] - top));
  for (auto& v : p) v /= sum;
  return p;
}

// Our next-token probabilities after feeding a prompt to a fresh session.
std::vector<double> our_probabilities(mrm_model* m, const std::vector<int32_t>& prompt) {
  test::SessionPtr s(mrm_session_new(m, 256));
  if (mrm_session_feed(s.get(), prompt.data(), static_cast<int32_t>(prompt.size())) != 0) {
    throw std::runtime_error("the prompt was refused");
  }
  return softmax(mrm_session_logits(s.get()), m->n_vocab);
}

// Texts whose pieces every rule of the pre-tokeniser cuts, and random soups
// of punctuation, spaces, newlines, Latin-1, CJK and emoji.
std::vector<std::string> corpus() {
  // The last text is split into two literals because b is a hex digit and would be read as part of
  // the escape before it.
  std::vector<std::string> texts = {
      "Hello world", "I'M here", "we'LL see", "they're it's we've I'd you'll don't I'm", "trailing'",
      "2024 x\xC2\xB2 a  b", "a \n\n b", "!!!\n\nx", " ?", "a   ", "\r\n\r\n  x", "\tx", "3abc",
      "<|im_start|>hi", "def hello(name):\n    return \"Hello, \" + name\n",
      "\xE5\xAD\xA6\xE7\x94\x9F\xE4\xBB\xAC\xE6\xAF\x8F\xE5\xA4\xA9\xE3\x80\x82",
      "Emoji \xF0\x9F\x98\x80\xF0\x9F\x98\x83 \xF0\x9F\x8E\x89!", "caf\xC3\xA9 na\xC3\xAFve \xC2\xBD \xC3\x97 \xC2\xAB\xC2\xBB",
      "The quick brown fox jumps over the lazy dog.", "  leading spaces", "x\n\n\n", "...\n", "a\xC2\xA0" "b",
  };
  // Each entry holds whole characters, so any concatenation stays valid UTF-8, which json::dump
  // requires by default.
  const std::vector<std::string> alphabet = {
      "a", "b", "the", " ", "  ", "\n", "\r\n", "\t", "'", "'s", "'ll", ".", ",", "!", "?", "-", "(", ")", "{", "}",
      "\"", "1", "42", "\xC3\xA9", "\xC3\x9F", "\xC2\xB2", "\xC2\xBC", "\xE5\xAD\xA6", "\xE7\x94\x9F", "\xE3\x80\x82",
      "\xF0\x9F\x98\x80", "\xF0\x9F\x8E\x89", "Hello", "world", "\xEF\xBC\x81", "\xE2\x80\x94",
  };
  // A fixed seed and plain remainders of mt19937, whose output the standard defines, give the same
  // 300 texts in each run.
  std::mt19937 rng(11);
  for (int i = 0; i < 300; ++i) {
    std::string t;
    const int parts = 1 + static_cast<int>(rng() % 16);
    for (int j = 0; j < parts; ++j) t += alphabet[rng() % alphabet.size()];
    texts.push_back(t);
  }
  return texts;
}

class ModelLlama : public ::testing::Test {
 protected:
  std::string tiny() {
    gguf_synth::ModelOptions options;
    options.output_scale = 3.0f;
    return scratch_.write(gguf_synth::build_model(options), "tiny.gguf");
  }
  Scratch scratch_;
};

TEST_F(ModelLlama, TokenizesLikeOurTokenizer) {
  const std::string path = tiny();
  auto m = test::load(path);
  const auto texts = corpus();
  // The texts go in one job, since each call starts a node process; result i belongs to text i.
  const json result = llama(scratch_, {{"kind", "tokenize"}, {"model", path}, {"texts", texts}});
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(result["ids"][i].get<std::vector<int32_t>>(), test::tokenize(m.get(), texts[i])) << texts[i];
  }
  std::vector<int32_t> ids;
  for (int32_t id = 0; id < m->n_vocab; ++id) {
    if (m->token_types[id] != 3) ids.push_back(id);
  }
  const json pieces = llama(scratch_, {{"kind", "detokenize"}, {"model", path}, {"ids", ids}});
  int compared = 0;
  // Here i is a place in the filtered list, not a token id, and the reply follows the same order.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string ours = test::token_text(m.get(), ids[i]);
    if (!valid_utf8(ours)) continue;  // a lone byte of a longer character
    EXPECT_EQ(pieces["texts"][i].get<std::string>(), ours) << ids[i];
    ++compared;
  }
  // Guards against a run in which the skips above leave next to nothing compared.
  EXPECT_GT(compared, 200);
}

// Prompts of token ids from our tokenizer, fed to both engines.
std::vector<std::vector<int32_t>> prompts(const mrm_model* m) {
  std::vector<std::vector<int32_t>> out;
  for (const char* text : {"Hello world", "The students read their schedule every morning.",
                           "def hello(name):\n    return name\n", "\xE5\xAD\xA6\xE7\x94\x9F 2024!"}) {
    out.push_back(test::tokenize(m, text));
  }
  // The markers are appended by id, and the text between them is tokenised piece by piece. The
  // prompt ends with an open assistant turn, so the next token would be the first of the reply.
  std::vector<int32_t> chat = {m->im_start};
  for (int32_t id : test::tokenize(m, "user\nWhat is the time of the next class?")) chat.push_back(id);
  chat.push_back(m->im_end);
  for (int32_t id : test::tokenize(m, "\n")) chat.push_back(id);
  chat.push_back(m->im_start);
  for (int32_t id : test::tokenize(m, "assistant\n")) chat.push_back(id);
  out.push_back(chat);
  return out;
}

TEST_F(ModelLlama, NextTokenProbabilitiesAgreeOnTheF32Model) {
  const std::string path = tiny();
  auto m = test::load(path);
  const auto ps = prompts(m.get());
  const json result = llama(scratch_, {{"kind", "probs"}, {"model", path}, {"prompts", ps}, {"vocab", m->n_vocab}});
  for (std::size_t i = 0; i < ps.size(); ++i) {
    // A fresh session per prompt keeps earlier prompts out of the cache. The bound applies to the
    // worst single token, not to an average.
    const auto ours = our_probabilities(m.get(), ps[i]);
    const auto theirs = result["probs"][i].get<std::vector<double>>();
    double worst = 0;
    for (int32_t j = 0; j < m->n_vocab; ++j) worst = std::max(worst, std::fabs(ours[j] - theirs[j]));
    EXPECT_LT(worst, 1e-5) << "prompt " << i;
  }
}

TEST_F(ModelLlama, GreedyStreamsAgreeOnTheF32Model) {
  const std::string path = tiny();
  auto m = test::load(path);
  constexpr int kTokens = 32;
  const auto ps = prompts(m.get());
  const std::vector<int32_t> stops = {m->im_end, m->eos, m->bos, m->im_start};
  const json result = llama(scratch_, {{"kind", "greedy"}, {"model", path}, {"prompts", ps}, {"max", kTokens},
                                       {"stops", stops}});
  int compared = 0;
  for (std::size_t i = 0; i < ps.size(); ++i) {
    test::SessionPtr s(mrm_session_new(m.get(), 256));
    ASSERT_EQ(mrm_session_feed(s.get(), ps[i].data(), static_cast<int32_t>(ps[i].size())), 0);
    const auto theirs = result["tokens"][i].get<std::vector<int32_t>>();
    for (int k = 0; k < kTokens; ++k) {
      const float* logits = mrm_session_logits(s.get());
      // One pass keeps the two largest logits. For {1, 3, 2}, token 1 takes the lead and pushes
      // token 0 to second, then token 2 beats token 0 and becomes second. A value of -1 means that
      // no runner-up has been seen yet.
      int32_t best = 0, second = -1;
      for (int32_t j = 1; j < m->n_vocab; ++j) {
        if (logits[j] > logits[best]) {
          second = best;
          best = j;
        } else if (second < 0 || logits[j] > logits[second]) {
          second = j;
        }
      }
      // Rounding may make the engines choose differently here, and from then on their histories
      // would differ, so the rest of this prompt cannot be compared.
      if (logits[best] - logits[second] < 1e-3f) break;  // too close to call
      if (std::find(stops.begin(), stops.end(), best) != stops.end()) {
        // The reference's list must end at the same place, without the stop token itself: if ours
        // comes up at k = 5, five tokens are expected.
        EXPECT_EQ(theirs.size(), static_cast<std::size_t>(k)) << "prompt " << i;
        break;
      }
      ASSERT_LT(static_cast<std::size_t>(k), theirs.size()) << "prompt " << i;
      ASSERT_EQ(theirs[k], best) << "prompt " << i << " token " << k;
      ++compared;
      // Feeds the token both engines chose, so the histories stay equal; the logits are fetched
      // again at the top of the loop.
      ASSERT_EQ(mrm_session_feed(s.get(), &best, 1), 0);
    }
  }
  // Five prompts of 32 tokens allow at most 160 comparisons; the early breaks may not take the
  // count below 64.
  EXPECT_GE(compared, 64);
}

// llama.cpp's probabilities of the read-out model give back its dequantised
// embedding rows: ln(p_i / p_z) = e_i / rms(e) for a token z of logit 0.
TEST_F(ModelLlama, DequantisesEveryLayoutLikeLlamaCpp) {
  for (uint32_t type : {gguf_synth::F16, gguf_synth::Q5_0, gguf_synth::Q8_0, gguf_synth::Q4_K, gguf_synth::Q6_K}) {
    gguf_synth::ModelOptions options;
    options.readout = true;
    options.n_embd = 256;
    options.n_ff = 64;
    options.n_layer = 1;
    options.embd_type = type;
    options.seed = 100 + type;
    const std::string path = scratch_.write(gguf_synth::build_model(options), "readout.gguf");
    auto m = test::load(path);
    // Token n_embd is the one whose logit is 0, so the vocabulary must reach past it.
    ASSERT_GT(m->n_vocab, m->n_embd);
    std::vector<std::vector<int32_t>> rows;
    for (int32_t r = 0; r < m->n_vocab; r += 23) rows.push_back({r});
    const json result = llama(scratch_, {{"kind", "probs"}, {"model", path}, {"prompts", rows}, {"vocab", m->n_vocab}});
    std::vector<float> e(m->n_embd);
    double worst = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      model::dequantize(m->token_embd_type, m->token_embd + rows[i][0] * m->token_embd_row_bytes, e.data(), e.size());
      double ss = 0;
      for (float v : e) ss += static_cast<double>(v) * v;
      const double rms = std::sqrt(ss / e.size() + 1e-6);
      const auto p = result["probs"][i].get<std::vector<double>>();
      // The softmax divisor is shared by the whole row, so it cancels in the difference of
      // logarithms: ln p_j - ln p_z is logit j minus logit z, and logit z is 0.
      const double zero = std::log(p[m->n_embd]);
      for (int32_t j = 0; j < m->n_embd; ++j) worst = std::max(worst, std::fabs((std::log(p[j]) - zero) - e[j] / rms));
    }
    EXPECT_LT(worst, 1e-3) << gguf_synth::type_name(type);
  }
}

// With quantised matrices llama.cpp also quantises the activations, so the
// agreement is looser: cosine of the log-probabilities and the top token.
TEST_F(ModelLlama, QuantisedModelsAgreeWithinTheActivationRounding) {
  for (uint32_t type : {gguf_synth::Q8_0, gguf_synth::Q5_0, gguf_synth::Q4_K, gguf_synth::Q6_K}) {
    gguf_synth::ModelOptions options;
    options.n_embd = 256;
    options.n_ff = 512;
    options.weight_type = options.embd_type = options.output_type = type;
    options.output_scale = 3.0f;
    const std::string path = scratch_.write(gguf_synth::build_model(options), "quantised.gguf");
    auto m = test::load(path);
    const auto ps = prompts(m.get());
    const json result = llama(scratch_, {{"kind", "probs"}, {"model", path}, {"prompts", ps}, {"vocab", m->n_vocab}});
    for (std::size_t i = 0; i < ps.size(); ++i) {
      const auto ours = our_probabilities(m.get(), ps[i]);
      const auto theirs = result["probs"][i].get<std::vector<double>>();
      double dot = 0, na = 0, nb = 0;
      for (int32_t j = 0; j < m->n_vocab; ++j) {
        // The floor keeps a probability of 0 from giving minus infinity, which would spoil the
        // sums of the cosine.
        const double a = std::log(ours[j]), b = std::log(std::max(theirs[j], 1e-30));
        dot += a * b;
        na += a * a;
        nb += b * b;
      }
      EXPECT_GT(dot / std::sqrt(na * nb), 0.999) << gguf_synth::type_name(type) << " prompt " << i;
      std::vector<double> sorted(ours);
      std::sort(sorted.rbegin(), sorted.rend());
      const auto top = std::max_element(ours.begin(), ours.end()) - ours.begin();
      // The top token is compared when it leads clearly: 0.30 against 0.28 is 0.069 apart in
      // logarithm and is checked, 0.30 against 0.29 is 0.034 apart and is not, as rounding may
      // swap such a pair.
      if (std::log(sorted[0]) - std::log(sorted[1]) > 0.05) {
        EXPECT_EQ(std::max_element(theirs.begin(), theirs.end()) - theirs.begin(), top)
            << gguf_synth::type_name(type) << " prompt " << i;
      }
    }
  }
}

}  // namespace
}  // namespace mb::model
