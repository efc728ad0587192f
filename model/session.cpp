// Sessions of the flat interface and ChatML generation.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "model/internal.h"

namespace {

// A smaller session could not hold the ChatML framing of even an empty
// question (about a dozen tokens).
constexpr int32_t kMinCapacity = 16;
// The bytes of one generated token handed to the callback at most: far more
// than any real token's text; a longer one is counted but not shown.
constexpr int32_t kTokenBytes = 512;

// Has to pass before ids reach the model code, because the checks happen here and not in the
// callers' loops.
bool valid_ids(const mrm_session& s, const int32_t* ids, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    if (ids[i] < 0 || ids[i] >= s.model->n_vocab) return false;
  }
  return true;
}

// Tokenises one prompt piece into the room left; false when it does not fit.
bool append_text(const mrm_model& m, std::string_view text, std::vector<int32_t>& prompt, int32_t& used) {
  // On failure used keeps its value, though ids of earlier pieces may already stand behind it.
  const int32_t room = static_cast<int32_t>(prompt.size()) - used;
  const int32_t n = mrm_tokenize(&m, text.data(), text.size(), prompt.data() + used, room);
  if (n < 0) return false;
  used += n;
  return true;
}

bool append_id(std::vector<int32_t>& prompt, int32_t& used, int32_t id) {
  if (used >= static_cast<int32_t>(prompt.size())) return false;
  prompt[used++] = id;
  return true;
}

}  // namespace

extern "C" int32_t mrm_vocab_size(const mrm_model* model) { return model->n_vocab; }

extern "C" int32_t mrm_context_limit(const mrm_model* model) { return model->context_limit; }

extern "C" mrm_session* mrm_session_new(mrm_model* model, int32_t n) {
  if (model == nullptr) return nullptr;
  // A zero or negative n also becomes 16; the model's limit is applied last, so it wins even when
  // it is below 16.
  int32_t capacity = n < kMinCapacity ? kMinCapacity : n;
  if (capacity > model->context_limit) capacity = model->context_limit;
  // n_layer x capacity x kv_dim floats, checked in 64 bits.
  const uint64_t cache = static_cast<uint64_t>(model->n_layer) * static_cast<uint64_t>(capacity) *
                         static_cast<uint64_t>(model->kv_dim);
  // Two caches of this many floats are allocated; the division keeps their combined byte count
  // within size_t.
  if (cache > SIZE_MAX / sizeof(float) / 2) return nullptr;
  try {
    auto s = std::make_unique<mrm_session>();
    s->model = model;
    s->capacity = capacity;
    // The working buffers below are sized for one batch, not for the whole context; the two caches
    // alone grow with capacity.
    s->batch = std::min(mrm_session::kBatch, capacity);
    const std::size_t batch = static_cast<std::size_t>(s->batch);
    s->key_cache.assign(cache, 0.0f);
    s->value_cache.assign(cache, 0.0f);
    s->x.assign(batch * model->n_embd, 0.0f);
    s->xb.assign(batch * model->n_embd, 0.0f);
    s->q.assign(batch * model->n_embd, 0.0f);
    s->k.assign(batch * model->kv_dim, 0.0f);
    s->v.assign(batch * model->kv_dim, 0.0f);
    s->attn_out.assign(batch * model->n_embd, 0.0f);
    s->gate.assign(batch * model->n_ff, 0.0f);
    s->up.assign(batch * model->n_ff, 0.0f);
    s->logits.assign(static_cast<std::size_t>(model->n_vocab), 0.0f);
    s->rope.assign(batch * model->head_dim, 0.0f);
    // Ownership passes to the caller here. Until then the unique_ptr frees a half-built session
    // when a later assign throws.
    return s.release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

extern "C" void mrm_session_free(mrm_session* session) { delete session; }

// The caches and logits keep their old contents; just the position count starts over.
extern "C" void mrm_session_reset(mrm_session* session) { session->length = 0; }

extern "C" int32_t mrm_session_length(const mrm_session* session) { return session->length; }

extern "C" const float* mrm_session_logits(const mrm_session* session) { return session->logits.data(); }

extern "C" int mrm_session_feed(mrm_session* session, const int32_t* ids, int32_t count) {
  // The room is found by subtraction, which cannot overflow as adding a large count to length
  // could. The ids are read last, once count is known to be positive and to fit.
  if (count <= 0 || count > session->capacity - session->length || !valid_ids(*session, ids, count))
    return -1;
  mb::model::step_batch(*session, ids, count, true);
  return 0;
}

extern "C" int32_t mrm_chat(mrm_session* session, const char* system_text, const char* user_text,
                            int32_t max_tokens, mrm_byte_callback callback, void* context) {
  const mrm_model& m = *session->model;
  std::vector<int32_t> prompt;
  try {
    prompt.resize(static_cast<std::size_t>(session->capacity));
  } catch (const std::bad_alloc&) {
    return -1;
  }
  int32_t used = 0;
  // The markers go in by id because mrm_tokenize never makes special tokens from text, so marker
  // text inside a question stays ordinary text. The chain stops at the first piece that does not
  // fit, and the open assistant turn at the end is what the model continues.
  const bool built = append_id(prompt, used, m.im_start) && append_text(m, "system\n", prompt, used) &&
                     append_text(m, system_text, prompt, used) && append_id(prompt, used, m.im_end) &&
                     append_text(m, "\n", prompt, used) && append_id(prompt, used, m.im_start) &&
                     append_text(m, "user\n", prompt, used) && append_text(m, user_text, prompt, used) &&
                     append_id(prompt, used, m.im_end) && append_text(m, "\n", prompt, used) &&
                     append_id(prompt, used, m.im_start) && append_text(m, "assistant\n", prompt, used);
  // Comes before the check, so a prompt that does not fit still leaves the session empty.
  session->length = 0;
  if (!built || used > session->capacity || !valid_ids(*session, prompt.data(), used)) return -1;
  mb::model::step_batch(*session, prompt.data(), used, true);
  // Gives the prompt's memory back before the long generation loop.
  prompt = {};
  // The prompt has been run by now, so its logits can be read even when no token is wanted.
  if (max_tokens < 1) return 0;

  const int32_t stops[] = {m.im_end, m.eos, m.bos, m.im_start};
  char bytes[kTokenBytes];
  int32_t count = 0;
  while (session->length < session->capacity) {
    const float* logits = session->logits.data();
    int32_t next = 0;
    for (int32_t i = 1; i < m.n_vocab; ++i) {
      // The strict comparison lets the lowest id win a tie, which keeps the output repeatable.
      if (logits[i] > logits[next]) next = i;
    }
    bool stop = false;
    for (const int32_t id : stops) stop = stop || (id >= 0 && id == next);
    // A stop token ends the answer before it is counted, shown or added to the context.
    if (stop) break;
    const int32_t n = mrm_token_bytes(&m, next, bytes, kTokenBytes);
    // Counts tokens that have no bytes to show as well, so max_tokens bounds the work done and not
    // the visible text.
    ++count;
    if (callback != nullptr && n >= 1 && callback(context, bytes, n) != 0) break;
    // Runs after the callback, so a token at which the callback stops is counted but not in the
    // context. The last token allowed by max_tokens is still run, leaving logits for what follows
    // it.
    mb::model::step(*session, next, true);
    if (count == max_tokens) break;
  }
  return count;
}
