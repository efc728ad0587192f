// ChatML generation: prompt layout, stop tokens and the callback contract.
#include <gtest/gtest.h>

#include "tests/model/support.h"

namespace mb::model {
namespace {

using test::Scratch;

// Passed to mrm_chat as the context of collect. Each call adds one piece, so the number of pieces
// is also the number of calls.
struct Stream {
  std::vector<std::string> pieces;
  int stop_after = -1;  // return non-zero on this call (0-based)
};

// Stores the piece before deciding whether to stop, so the piece that ends the stream is kept too.
// With stop_after 0 the first call makes the size 1, and 1 - 1 == 0 returns 1; the default -1
// never matches.
int collect(void* context, const char* bytes, int32_t length) {
  auto* s = static_cast<Stream*>(context);
  s->pieces.emplace_back(bytes, static_cast<std::size_t>(length));
  return static_cast<int>(s->pieces.size()) - 1 == s->stop_after ? 1 : 0;
}

class ModelChat : public ::testing::Test {
 protected:
  test::ModelPtr model(const gguf_synth::ModelOptions& options, const std::string& name) {
    return test::load(scratch_.write(gguf_synth::build_model(options), name));
  }
  // Spells out the expected ids by hand. Each text is tokenized on its own, so no token can span
  // two pieces, and the markers come from the model as ids instead of being tokenized from text.
  std::vector<int32_t> prompt(const mrm_model* m, const std::string& system, const std::string& user) {
    std::vector<int32_t> ids;
    auto text = [&](const std::string& t) {
      for (int32_t id : test::tokenize(m, t)) ids.push_back(id);
    };
    ids.push_back(m->im_start);
    text("system\n");
    text(system);
    ids.push_back(m->im_end);
    text("\n");
    ids.push_back(m->im_start);
    text("user\n");
    text(user);
    ids.push_back(m->im_end);
    text("\n");
    ids.push_back(m->im_start);
    text("assistant\n");
    return ids;
  }
  // As a fixture member it outlives the models that the test bodies hold as locals.
  Scratch scratch_;
};

TEST_F(ModelChat, FeedsTheChatmlPromptBuiltFromSeparatePieces) {
  auto m = model({}, "tiny.gguf");
  // The user text starts with a newline right after "user\n". Tokenizing the joined text could
  // merge the two, which would give other ids than the separate pieces.
  for (const char* system : {"", "You answer briefly."}) {
    test::SessionPtr chat(mrm_session_new(m.get(), 256));
    // A maximum of 0 generates nothing, so the session holds the prompt alone and can be compared
    // with one fed by hand.
    EXPECT_EQ(mrm_chat(chat.get(), system, "\nHi there", 0, nullptr, nullptr), 0);
    const auto ids = prompt(m.get(), system, "\nHi there");
    EXPECT_EQ(mrm_session_length(chat.get()), static_cast<int32_t>(ids.size()));
    test::SessionPtr fed(mrm_session_new(m.get(), 256));
    ASSERT_EQ(mrm_session_feed(fed.get(), ids.data(), static_cast<int32_t>(ids.size())), 0);
    // Equal lengths would not reveal a wrong id; identical logits and key cache show that the same
    // tokens were fed in the same order.
    EXPECT_EQ(chat->logits, fed->logits) << system;
    EXPECT_EQ(chat->key_cache, fed->key_cache) << system;
  }
}

TEST_F(ModelChat, StreamsGreedyTokensAndCountsThem) {
  auto m = model({}, "tiny.gguf");
  test::SessionPtr session(mrm_session_new(m.get(), 256));
  const auto ids = prompt(m.get(), "sys", "Hello");
  Stream stream;
  // The model may end before 6 tokens, so the checks below use the returned count.
  const int32_t n = mrm_chat(session.get(), "sys", "Hello", 6, collect, &stream);
  ASSERT_GE(n, 1);
  // Without a callback stop, each counted token has also been fed to the session.
  EXPECT_EQ(mrm_session_length(session.get()), static_cast<int32_t>(ids.size()) + n);
  // Replaying the same greedy choices by hand gives the same bytes.
  test::SessionPtr manual(mrm_session_new(m.get(), 256));
  ASSERT_EQ(mrm_session_feed(manual.get(), ids.data(), static_cast<int32_t>(ids.size())), 0);
  std::string expected, got;
  for (int32_t i = 0; i < n; ++i) {
    // Fetched again on every pass, because the choice must rest on the state after the previous
    // feed.
    const float* logits = mrm_session_logits(manual.get());
    int32_t best = 0;
    // The strict comparison keeps the lower id on a tie, the rule that
    // BreaksTiesTowardsTheLowestId checks.
    for (int32_t j = 1; j < m->n_vocab; ++j) best = logits[j] > logits[best] ? j : best;
    expected += test::token_text(m.get(), best);
    ASSERT_EQ(mrm_session_feed(manual.get(), &best, 1), 0);
  }
  for (const auto& p : stream.pieces) got += p;
  EXPECT_EQ(got, expected);
}

TEST_F(ModelChat, HonoursItsLimitsAndStops) {
  auto tiny = model({}, "tiny.gguf");
  const int32_t prompt_length = static_cast<int32_t>(prompt(tiny.get(), "", "Hi").size());
  // A model whose only non-zero output row points along the final hidden
  // state of the prompt, so that im_end comes first.
  std::vector<float> hidden;
  {
    test::SessionPtr probe(mrm_session_new(tiny.get(), 256));
    // Stops after the prompt, so xb belongs to the position from which the first token would be
    // chosen. The cases below must use the same empty system text and "Hi".
    ASSERT_EQ(mrm_chat(probe.get(), "", "Hi", 0, nullptr, nullptr), 0);
    // Copied because the probe session ends with this block.
    hidden.assign(probe->xb.begin(), probe->xb.begin() + tiny->n_embd);
  }
  gguf_synth::Writer w = gguf_synth::build_model({});
  std::vector<float> rows(static_cast<std::size_t>(tiny->n_vocab) * tiny->n_embd, 0.0f);
  // Matching signs make the product for im_end the sum of the absolute values: a state of 0.5 and
  // -2 gives 2.5. The other rows are zero and give 0, so im_end wins.
  for (int32_t j = 0; j < tiny->n_embd; ++j) rows[static_cast<std::size_t>(tiny->im_end) * tiny->n_embd + j] = hidden[j] > 0 ? 1.0f : -1.0f;
  w.add_tensor("output.weight", tiny->n_embd, tiny->n_vocab, gguf_synth::F32,
               std::string(reinterpret_cast<const char*>(rows.data()), rows.size() * 4));
  auto stops_at_once = test::load(scratch_.write(w, "ends.gguf"));

  // The first two rows mark the difference between counting and feeding. Reaching the maximum
  // still feeds the last token, so the length grows by 1, whereas a callback stop returns 1 but
  // leaves the length at the prompt. An im_end is neither counted, fed nor passed to the callback.
  const struct {
    const char* name;
    mrm_model* model;
    int32_t max;
    int stop_after;
    int32_t result;
    int32_t length;  // session length afterwards
    std::size_t calls;
  } cases[] = {
      {"max 1 feeds the one token", tiny.get(), 1, -1, 1, prompt_length + 1, 1},
      {"callback stop counts but does not feed", tiny.get(), 5, 0, 1, prompt_length, 1},
      {"max 0", tiny.get(), 0, -1, 0, prompt_length, 0},
      {"negative max", tiny.get(), -3, -1, 0, prompt_length, 0},
      {"im_end first", stops_at_once.get(), 5, -1, 0, prompt_length, 0},
  };
  for (const auto& c : cases) {
    test::SessionPtr session(mrm_session_new(c.model, 256));
    Stream stream;
    stream.stop_after = c.stop_after;
    EXPECT_EQ(mrm_chat(session.get(), "", "Hi", c.max, collect, &stream), c.result) << c.name;
    EXPECT_EQ(mrm_session_length(session.get()), c.length) << c.name;
    EXPECT_EQ(stream.pieces.size(), c.calls) << c.name;
  }
}

TEST_F(ModelChat, EndsWhenTheContextIsFull) {
  auto m = model({}, "tiny.gguf");
  const int32_t prompt_length = static_cast<int32_t>(prompt(m.get(), "", "").size());
  // Leaves room for exactly three tokens after the prompt, far below the 100 requested, so the
  // context is the limit that applies.
  test::SessionPtr session(mrm_session_new(m.get(), prompt_length + 3));
  const int32_t n = mrm_chat(session.get(), "", "", 100, nullptr, nullptr);
  // The model may choose to end earlier, so any count from 0 to 3 is accepted; a count of 3 must
  // have filled the context.
  EXPECT_GE(n, 0);
  EXPECT_LE(n, 3);
  if (n == 3) {
    EXPECT_EQ(mrm_session_length(session.get()), prompt_length + 3);
  }
}

TEST_F(ModelChat, RefusesAPromptThatDoesNotFit) {
  auto m = model({}, "tiny.gguf");
  test::SessionPtr session(mrm_session_new(m.get(), 2048));
  const int32_t t = 5;
  // Leaves one token in the session beforehand, so the final length of 0 proves that the refused
  // chat cleared it; an untouched session would still have length 1.
  ASSERT_EQ(mrm_session_feed(session.get(), &t, 1), 0);
  std::string user;
  for (int i = 0; i < 1100; ++i) user += "9 ";  // over 2048 tokens
  EXPECT_EQ(mrm_chat(session.get(), "", user.c_str(), 10, nullptr, nullptr), -1);
  EXPECT_EQ(mrm_session_length(session.get()), 0);
}

TEST_F(ModelChat, BreaksTiesTowardsTheLowestId) {
  gguf_synth::ModelOptions options;
  options.n_layer = 1;
  gguf_synth::Writer w = gguf_synth::build_model(options);
  // The output matrix needs one row per token, so the vocabulary is derived from the same merges
  // option that the model was built with.
  const std::size_t nv = gguf_synth::train_vocab(options.merges).tokens.size();
  // Every logit is exactly 0.
  w.add_tensor("output.weight", 64, nv, gguf_synth::F32, std::string(nv * 64 * 4, '\0'));
  auto m = test::load(scratch_.write(w, "ties.gguf"));
  test::SessionPtr session(mrm_session_new(m.get(), 64));
  Stream stream;
  // Two tokens must come back although no logit stands out: a tie neither ends the chat nor picks
  // a stop token.
  EXPECT_EQ(mrm_chat(session.get(), "", "Hi", 2, collect, &stream), 2);
  ASSERT_EQ(stream.pieces.size(), 2u);
  EXPECT_EQ(stream.pieces[0], test::token_text(m.get(), 0));
}

}  // namespace
}  // namespace mb::model
