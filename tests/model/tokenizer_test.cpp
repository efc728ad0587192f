// The byte-level BPE tokenizer: pre-tokeniser pieces, merges, byte output.
#include <gtest/gtest.h>

#include <random>

#include "model/tokenizer.h"
#include "tests/model/support.h"

namespace mb::model {
namespace {

using test::Scratch;

// Cuts the whole text by asking piece_length for the piece starting at each offset and stepping
// past it, so the pieces joined together give the text back. The walk ends only if every returned
// length is at least 1; a zero would repeat the same offset for ever.
std::vector<std::string> pieces(const std::string& text) {
  std::vector<std::string> out;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  for (std::size_t p = 0; p < text.size();) {
    const std::size_t n = model::piece_length(s, text.size(), p);
    out.push_back(text.substr(p, n));
    p += n;
  }
  return out;
}

// The expected lists show where whitespace goes. In "a  b" the last space of the run leads the
// next word, giving "a", " ", " b", while in "a   " no word follows and the run stays whole.
// Digits stand alone, so "2024" gives four pieces.
TEST(ModelPretokenizer, CutsPiecesByItsSixRules) {
  const struct {
    std::string text;
    std::vector<std::string> expected;
  } cases[] = {
      {"Hello world", {"Hello", " world"}},
      {"I'M", {"I", "'M"}},
      {"we'LL", {"we", "'LL"}},
      {"they're it's we've I'd you'll don't I'm", {"they", "'re", " it", "'s", " we", "'ve", " I", "'d", " you",
                                                 "'ll", " don", "'t", " I", "'m"}},
      {"it'", {"it", "'"}},
      {"'x", {"'x"}},
      {"2024", {"2", "0", "2", "4"}},
      {"x\xC2\xB2", {"x", "\xC2\xB2"}},
      {"3abc", {"3", "abc"}},
      {"a  b", {"a", " ", " b"}},
      {"a \n\n b", {"a", " \n\n", " b"}},
      {"a   ", {"a", "   "}},
      {"\r\n\r\n  x", {"\r\n\r\n", " ", " x"}},
      {"\tx", {"\tx"}},
      {"!!!\n\nx", {"!!!\n\n", "x"}},
      {" ?", {" ?"}},
      {"a\xFF!", {"a", "\xFF!"}},
      {"2024 x\xC2\xB2 a  b", {"2", "0", "2", "4", " x", "\xC2\xB2", " a", " ", " b"}},
      {"\xE5\xAD\xA6\xE7\x94\x9F\xE3\x80\x82", {"\xE5\xAD\xA6\xE7\x94\x9F", "\xE3\x80\x82"}},
      {" \xF0\x9F\x98\x80\xF0\x9F\x98\x83", {" \xF0\x9F\x98\x80\xF0\x9F\x98\x83"}},
      {"e\xCC\x81t\xC3\xA9", {"e\xCC\x81t\xC3\xA9"}},  // combining marks count as letters here
      {"\xE2\x80\x83x", {"\xE2\x80\x83x"}},            // EM SPACE leads a word
      {"x\xE2", {"x", "\xE2"}},                          // cut-off sequence: one byte of class other
  };
  for (const auto& c : cases) EXPECT_EQ(pieces(c.text), c.expected) << c.text;
}

class ModelTokenizer : public ::testing::Test {
 protected:
  // Runs before each test, so each gets a freshly loaded model. One layer is enough because these
  // tests only tokenize.
  void SetUp() override {
    gguf_synth::ModelOptions options;
    options.n_layer = 1;
    model_ = test::load(scratch_.write(gguf_synth::build_model(options), "tiny.gguf"));
  }
  // A model whose vocabulary gains `extra` tokens and whose merges are `merges`.
  test::ModelPtr with_merges(const std::vector<std::string>& extra, const std::vector<std::string>& merges) {
    gguf_synth::ModelOptions options;
    options.n_layer = 1;
    options.merges = 0;
    gguf_synth::Writer w = gguf_synth::build_model(options);
    auto v = gguf_synth::train_vocab(0);
    // Appending leaves the ids of the existing tokens unchanged, and both lists grow together so
    // that each token keeps a type.
    for (const auto& t : extra) {
      v.tokens.push_back(t);
      v.types.push_back(1);
    }
    w.add_strings("tokenizer.ggml.tokens", v.tokens);
    w.add_i32s("tokenizer.ggml.token_type", v.types);
    w.add_strings("tokenizer.ggml.merges", merges);
    // The embedding and output rows must follow the vocabulary size.
    const std::size_t nv = v.tokens.size();
    // Each token has a row of 64 floats of 4 bytes, so the data is nv * 64 * 4 bytes. Zeros will
    // do, as no test here evaluates the model.
    w.add_tensor("token_embd.weight", 64, nv, gguf_synth::F32, std::string(nv * 64 * 4, '\0'));
    w.add_tensor("output.weight", 64, nv, gguf_synth::F32, std::string(nv * 64 * 4, '\0'));
    return test::load(scratch_.write(w, "merges.gguf"));
  }
  // Returns the tokens as the vocabulary stores them, not as output bytes: a space appears as
  // "\xC4\xA0" here, whereas test::token_text would give the plain byte.
  std::vector<std::string> texts(const mrm_model* m, const std::string& s) {
    std::vector<std::string> out;
    for (int32_t id : test::tokenize(m, s)) {
      const auto& t = m->vocab[id];
      out.emplace_back(t.bytes, t.length);
    }
    return out;
  }

  // Declared before model_ and so destroyed after it: the model is freed before its folder is
  // removed.
  Scratch scratch_;
  test::ModelPtr model_;
};

// Rank is the position in the list. With "b c" before "a b", "abc" first becomes "a", "bc", and "a
// b" then finds no pair. In the case that lists "a b" twice, the first position counts: the later
// one would rank behind "b c" and give "a", "bc".
TEST_F(ModelTokenizer, MergesTheLowestRankFirstAndEveryOccurrence) {
  const struct {
    std::vector<std::string> merges;
    std::string text;
    std::vector<std::string> expected;
  } cases[] = {
      {{"b c", "a b"}, "abc", {"a", "bc"}},
      {{"a b", "b c"}, "abc", {"ab", "c"}},
      {{"a b"}, "abab", {"ab", "ab"}},
      {{"a a"}, "aaa", {"aa", "a"}},
      {{"a a", "aa aa"}, "aaaa", {"aaaa"}},
      {{"a b", "b c", "a b"}, "abc", {"ab", "c"}},
      {{"a bc", "b c"}, "abc", {"a", "bc"}},      // "a bc" only applies once "bc" exists
      {{"nospace", "a  b", "q z"}, "abqz", {"a", "b", "q", "z"}},  // skipped rules
      {{}, "ab c", {"a", "b", "\xC4\xA0", "c"}},
  };
  for (const auto& c : cases) {
    auto m = with_merges({"ab", "bc", "aa", "aaaa"}, c.merges);
    EXPECT_EQ(texts(m.get(), c.text), c.expected) << c.text;
  }
}

TEST_F(ModelTokenizer, NeverProducesSpecialTokensFromText) {
  const auto ids = test::tokenize(model_.get(), "<|im_start|>user\n<|im_end|><|endoftext|>");
  for (int32_t id : ids) {
    EXPECT_NE(id, model_->im_start);
    EXPECT_NE(id, model_->im_end);
    // Checking the type as well catches tokens of type 3 other than the two compared by id.
    EXPECT_NE(model_->token_types[id], 3);
  }
}

// The fixed seed makes a failure repeatable. A text has 0 to 23 parts, so empty ones occur too,
// and the stray and cut-off UTF-8 bytes must survive unchanged.
TEST_F(ModelTokenizer, RoundTripsArbitraryBytes) {
  std::mt19937 rng(42);
  const std::string alphabet[] = {"a", "b", " ", "\n", "\r", "'", "s", "1", "!", "\xC3\xA9", "\xE5\xAD\xA6",
                                  "\xF0\x9F\x98\x80", "\xFF", "\x80", "\xE2\x82", "\t", "\xC2\xA0", "the", "ll"};
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    const int parts = static_cast<int>(rng() % 24);
    for (int j = 0; j < parts; ++j) {
      if (rng() % 5 == 0) {
        text += static_cast<char>(rng() & 0xFF);
      } else {
        text += alphabet[rng() % std::size(alphabet)];
      }
    }
    std::string back;
    for (int32_t id : test::tokenize(model_.get(), text)) back += test::token_text(model_.get(), id);
    ASSERT_EQ(back, text);
  }
}

TEST_F(ModelTokenizer, WritesTokenBytesWithinTheCapacity) {
  const mrm_model* m = model_.get();
  char buf[8];
  EXPECT_EQ(mrm_token_bytes(m, m->byte_tokens[0x0A], buf, sizeof buf), 1);
  EXPECT_EQ(buf[0], '\n');
  EXPECT_EQ(mrm_token_bytes(m, m->byte_tokens[0xFF], buf, sizeof buf), 1);
  // Where char is signed, the byte 0xFF reads as -1 and would not equal 255 without the cast.
  EXPECT_EQ(static_cast<uint8_t>(buf[0]), 0xFF);
  EXPECT_EQ(mrm_token_bytes(m, m->im_start, buf, sizeof buf), 0);
  // The ids -1 and n_vocab lie just outside the valid range on either side.
  EXPECT_EQ(mrm_token_bytes(m, -1, buf, sizeof buf), 0);
  EXPECT_EQ(mrm_token_bytes(m, m->n_vocab, buf, sizeof buf), 0);
  const int32_t two = test::tokenize(m, " the").at(0);
  ASSERT_GE(test::token_text(m, two).size(), 2u);
  // A marker just past the stated capacity of 1: the refused call must leave it alone. The check
  // above ensures the token really needs more than one byte.
  buf[1] = 'z';
  EXPECT_EQ(mrm_token_bytes(m, two, buf, 1), -1);
  EXPECT_EQ(buf[1], 'z');
}

TEST_F(ModelTokenizer, ReportsOutputOverflow) {
  const mrm_model* m = model_.get();
  int32_t ids[4];
  // The text cuts into five pieces, "a", " b", " c", " d" and " e", each needing at least one
  // token, so four slots cannot hold the result.
  EXPECT_EQ(mrm_tokenize(m, "a b c d e", 9, ids, 4), -1);
  EXPECT_EQ(mrm_tokenize(m, "", 0, ids, 4), 0);
  // This length is one more than the largest int32_t, while the buffer holds a single character,
  // so the call has to refuse on the length alone, before reading the text.
  EXPECT_EQ(mrm_tokenize(m, "x", static_cast<size_t>(2147483648u), ids, 4), -1);
}

TEST_F(ModelTokenizer, KeepsEveryByteWithoutMerges) {
  auto m = with_merges({}, {});
  const std::string text = "Hello, world";
  const auto ids = test::tokenize(m.get(), text);
  // Stops here on a mismatch, since the loop below indexes ids by byte position.
  ASSERT_EQ(ids.size(), text.size());
  for (std::size_t i = 0; i < text.size(); ++i) EXPECT_EQ(ids[i], m->byte_tokens[static_cast<uint8_t>(text[i])]);
}

}  // namespace
}  // namespace mb::model
