/* The model engine: GGUF Qwen2 loading, byte-level BPE, greedy ChatML
 * generation on the CPU, behind a flat C interface.
 *
 * Records are opaque handles allocated here; every free function accepts
 * null. A model is read-only after mrm_load and may serve several sessions
 * (it must outlive them); a session belongs to one thread at a time. */
#ifndef MARROWBY_MODEL_MRM_H
#define MARROWBY_MODEL_MRM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mrm_model mrm_model;
typedef struct mrm_session mrm_session;

/* Receives the bytes of one generated token (at most 512, possibly ending
 * inside a UTF-8 character). A non-zero result stops generation. */
typedef int (*mrm_byte_callback)(void* context, const char* bytes, int32_t length);

/* Maps and validates a GGUF file of the Qwen2 architecture. On failure
 * returns null and writes one of the loader's fixed sentences into message
 * (truncated to message_size, always NUL-terminated; nothing is written when
 * message is null or message_size is 0). */
mrm_model* mrm_load(const char* path, char* message, size_t message_size);
void mrm_free(mrm_model* model);

int32_t mrm_vocab_size(const mrm_model* model);
int32_t mrm_context_limit(const mrm_model* model);

/* Encodes text (length bytes, any content) into at most capacity ids.
 * Returns the id count, or -1 when length exceeds 2147483647, the scratch
 * buffer cannot be allocated or the ids do not fit. Special tokens are never
 * produced from text. */
int32_t mrm_tokenize(const mrm_model* model, const char* text, size_t length, int32_t* output,
                     int32_t capacity);

/* Writes the bytes a token stands for (no NUL). Returns the byte count, 0 for
 * an id out of range, a control token or an empty text, and -1 when the
 * bytes do not fit into capacity. */
int32_t mrm_token_bytes(const mrm_model* model, int32_t id, char* buffer, int32_t capacity);

/* A context of max(n, 16) positions, lowered to the model's context limit;
 * null when an allocation fails. */
mrm_session* mrm_session_new(mrm_model* model, int32_t n);
void mrm_session_free(mrm_session* session);
void mrm_session_reset(mrm_session* session);
int32_t mrm_session_length(const mrm_session* session);
/* n_vocab scores for the next token, valid after a call that computed them. */
const float* mrm_session_logits(const mrm_session* session);

/* Runs count tokens through the model, computing logits for the last only.
 * Returns 0, or -1 (changing nothing) when count is not positive, exceeds the
 * room left, or any id is out of range. */
int mrm_session_feed(mrm_session* session, const int32_t* ids, int32_t count);

/* Answers one ChatML question greedily from an empty context, streaming each
 * token's bytes to callback (which may be null). Returns the number of tokens
 * generated, or -1 when the prompt does not fit or memory runs out. */
int32_t mrm_chat(mrm_session* session, const char* system_text, const char* user_text,
                 int32_t max_tokens, mrm_byte_callback callback, void* context);

#ifdef __cplusplus
}
#endif

#endif
