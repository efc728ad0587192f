/*
 * Turns text into token ids by byte-level BPE and token ids back into bytes. mrm_tokenize cuts the
 * text with piece_length, maps each byte of a piece to its own token and lets bpe join neighbours
 * by rule rank. Token texts spell bytes as printable code points, which mrm_token_bytes maps back.
 * The lookup tables live in the model and must be built in order: build_vocab_hash first, since
 * the byte and merge tables find their ids through vocab_find. After that they are just read.
 */
#include "model/tokenizer.h"

#include <climits>
#include <cstring>
#include <memory>
#include <new>

namespace mb::model {
namespace {

// The hash tables never start smaller, so that tiny vocabularies still probe
// short chains.
constexpr std::size_t kMinTableSlots = 1024;
// Two token texts and a space; longer rules cannot name tokens of a real
// vocabulary and are skipped.
constexpr std::size_t kMaxMergeRuleBytes = 513;
// Token counts are int32, so longer texts are refused.
constexpr std::size_t kMaxTextBytes = 2147483647;
// The GGUF token type of control tokens, which have no text of their own.
constexpr int32_t kControlToken = 3;
// U+FFFD, the character an invalid UTF-8 byte stands for.
constexpr uint32_t kReplacement = 0xFFFD;
// 32-bit FNV-1a (offset basis and prime) for the vocabulary hash.
constexpr uint32_t kFnvBasis = 0x811c9dc5u;
constexpr uint32_t kFnvPrime = 16777619u;
// The 64-bit finaliser multiplier of MurmurHash3, which spreads the pair keys
// of the merge table over its slots.
constexpr uint64_t kMergeMix = 0xff51afd7ed558ccdull;

uint32_t fnv1a(const char* p, std::size_t n) {
  uint32_t h = kFnvBasis;
  for (std::size_t i = 0; i < n; ++i) {
    // The cast matters where char is signed: a byte such as 0xC4 would otherwise be sign-extended
    // and change the upper bits of the hash.
    h ^= static_cast<uint8_t>(p[i]);
    h *= kFnvPrime;
  }
  return h;
}

// The first shift folds the left id, held in the upper half of the key, into the lower bits. mask
// must be a power of two less one.
uint64_t merge_slot(uint64_t key, uint64_t mask) {
  uint64_t k = key ^ (key >> 33);
  k *= kMergeMix;
  return (k ^ (k >> 33)) & mask;
}

// Returns a power of two, so that size - 1 works as a mask. Callers ask for at least three times
// their entry count, which leaves empty slots to end every probe: 1000 tokens ask for 3000 and get
// 4096.
std::size_t table_size(std::size_t at_least) {
  std::size_t size = kMinTableSlots;
  while (size < at_least) size *= 2;
  return size;
}

struct Decoded {
  uint32_t cp;
  uint32_t length;
  // Tells a real U+FFFD in the text, three bytes long, from a bad byte reported as U+FFFD with
  // length 1.
  bool valid;
};

// One code point; an invalid lead, a cut-off sequence or a bad continuation
// is U+FFFD of one byte. Overlong forms and surrogates stand as they are.
Decoded decode(const uint8_t* s, std::size_t n, std::size_t p) {
  const uint8_t b = s[p];
  uint32_t need, cp;
  if (b < 0x80) return {b, 1, true};
  if (b >= 0xC0 && b <= 0xDF) {
    need = 1;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF7) {
    need = 3;
    cp = b & 0x07;
  } else {
    return {kReplacement, 1, false};
  }
  // n - p counts the lead byte too: a three-byte lead with two bytes left has 2 <= 2 and is cut
  // off.
  if (n - p <= need) return {kReplacement, 1, false};
  for (uint32_t i = 1; i <= need; ++i) {
    const uint8_t c = s[p + i];
    if (c < 0x80 || c > 0xBF) return {kReplacement, 1, false};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, need + 1, true};
}

// Covers code points up to U+FFFF. The caller passes values from byte_codepoint, at most 323, so
// two bytes are enough there.
std::size_t utf8_encode(uint32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  out[0] = static_cast<char>(0xE0 | (cp >> 12));
  out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[2] = static_cast<char>(0x80 | (cp & 0x3F));
  return 3;
}

bool is_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_digit(uint32_t c) {
  return (c >= 0x30 && c <= 0x39) || c == 0xB2 || c == 0xB3 || c == 0xB9 || (c >= 0xBC && c <= 0xBE) ||
         (c >= 0xFF10 && c <= 0xFF19);
}

// Works by exclusion above U+00C0: whatever is not listed as a space, digit, symbol or punctuation
// range counts as a letter. These are coarse ranges, not the full Unicode categories, and a change
// here moves piece boundaries and so token ids.
bool is_letter(uint32_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  if (c == 0xAA || c == 0xB5 || c == 0xBA) return true;
  if (c < 0xC0) return false;
  if (c == 0xD7 || c == 0xF7 || is_space(c) || is_digit(c)) return false;
  if (c >= 0x2000 && c <= 0x2BFF) return false;
  if (c >= 0x3000 && c <= 0x303F && !(c >= 0x3005 && c <= 0x3007)) return false;
  if ((c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE30 && c <= 0xFE6F)) return false;
  if ((c >= 0xFF00 && c <= 0xFF20) || (c >= 0xFF3B && c <= 0xFF40) || (c >= 0xFF5B && c <= 0xFF65))
    return false;
  if ((c >= 0xFFE0 && c <= 0xFFEF) || c == 0xFFFD) return false;
  if (c >= 0x1F000 && c <= 0x1FAFF) return false;
  return true;
}

// The remainder of the other three classes, so a code point belongs to exactly one of the four.
// U+FFFD lands here, which makes invalid bytes count as punctuation.
bool is_other(uint32_t c) { return !is_space(c) && !is_digit(c) && !is_letter(c); }

char lower(uint8_t b) { return static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b); }

// End of the run of letters starting at p.
std::size_t letters_end(const uint8_t* s, std::size_t n, std::size_t p) {
  while (p < n) {
    const Decoded d = decode(s, n, p);
    if (!is_letter(d.cp)) break;
    p += d.length;
  }
  return p;
}

// Returns the rule's rank, or -1 when the pair has no rule; *result is written just in the first
// case. An empty slot, marked by a negative rank, ends the probe, so key 0 is still usable.
int32_t merge_rank(const mrm_model& m, int32_t a, int32_t b, int32_t* result) {
  const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32) | static_cast<uint32_t>(b);
  for (uint64_t slot = merge_slot(key, m.merge_mask);; slot = (slot + 1) & m.merge_mask) {
    if (m.merge_ranks[slot] < 0) return -1;
    if (m.merge_keys[slot] == key) {
      *result = m.merge_results[slot];
      return m.merge_ranks[slot];
    }
  }
}

// BPE of one piece, in place; returns the new id count.
std::size_t bpe(const mrm_model& m, int32_t* ids, std::size_t n) {
  // Each round finds the pair with the lowest rank and joins all its occurrences, until no
  // neighbouring pair has a rule. The whole piece is scanned again because a join creates new
  // pairs.
  while (n >= 2) {
    int32_t best_rank = INT32_MAX, best_result = -1;
    std::size_t best = SIZE_MAX;
    for (std::size_t i = 0; i + 1 < n; ++i) {
      int32_t result;
      const int32_t rank = merge_rank(m, ids[i], ids[i + 1], &result);
      if (rank >= 0 && rank < best_rank) {
        best_rank = rank;
        best_result = result;
        best = i;
      }
    }
    if (best == SIZE_MAX) break;
    const int32_t a = ids[best], b = ids[best + 1];
    std::size_t out = 0;
    // Writing in place works because out never passes i. Matches are taken from the left without
    // overlap: for the pair (7, 7), the ids 7 7 7 become the result followed by 7.
    for (std::size_t i = 0; i < n;) {
      if (i + 1 < n && ids[i] == a && ids[i + 1] == b) {
        ids[out++] = best_result;
        i += 2;
      } else {
        ids[out++] = ids[i++];
      }
    }
    n = out;
  }
  return n;
}

}  // namespace

// Printable bytes stand for themselves and the other 68 take the code points from 256 up, in byte
// order. A space, byte 32, has 32 such bytes before it and becomes 288; the highest value is 323.
uint32_t byte_codepoint(uint8_t b) {
  if ((b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174) return b;
  uint32_t next = 256;
  for (uint32_t x = 0; x < b; ++x) {
    if (!((x >= 33 && x <= 126) || (x >= 161 && x <= 172) || x >= 174)) ++next;
  }
  return next;
}

void build_vocab_hash(mrm_model& m) {
  const std::size_t size = table_size(3 * m.vocab.size());
  m.vocab_hash.assign(size, -1);
  m.vocab_mask = static_cast<uint32_t>(size - 1);
  for (std::size_t id = 0; id < m.vocab.size(); ++id) {
    uint32_t slot = fnv1a(m.vocab[id].bytes, m.vocab[id].length) & m.vocab_mask;
    while (m.vocab_hash[slot] >= 0) slot = (slot + 1) & m.vocab_mask;
    // Ids go in by rising order, so when two tokens share a text, the lower id sits earlier in the
    // probe chain and is the one found.
    m.vocab_hash[slot] = static_cast<int32_t>(id);
  }
}

int32_t vocab_find(const mrm_model& m, std::string_view text) {
  for (uint32_t slot = fnv1a(text.data(), text.size()) & m.vocab_mask;; slot = (slot + 1) & m.vocab_mask) {
    const int32_t id = m.vocab_hash[slot];
    if (id < 0) return -1;
    const TokenText& t = m.vocab[id];
    if (t.length == text.size() && std::memcmp(t.bytes, text.data(), t.length) == 0) return id;
  }
}

bool build_byte_tables(mrm_model& m) {
  // Filling with 0xFF sets each int16_t entry to -1, the mark for a code point that stands for no
  // byte.
  std::memset(m.codepoint_bytes, 0xFF, sizeof m.codepoint_bytes);
  for (int b = 0; b < 256; ++b) {
    const uint32_t cp = byte_codepoint(static_cast<uint8_t>(b));
    char text[4];
    const std::size_t n = utf8_encode(cp, text);
    m.codepoint_bytes[cp] = static_cast<int16_t>(b);
    m.byte_tokens[b] = vocab_find(m, std::string_view(text, n));
    // A vocabulary without a token for some byte is refused, because mrm_tokenize starts from one
    // token per byte and has no fallback.
    if (m.byte_tokens[b] < 0) return false;
  }
  return true;
}

void build_merge_table(mrm_model& m, const std::vector<std::string_view>& rules) {
  const std::size_t size = table_size(3 * rules.size() + 3);
  m.merge_keys.assign(size, 0);
  m.merge_ranks.assign(size, -1);
  m.merge_results.assign(size, -1);
  m.merge_mask = size - 1;
  std::string joined;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const std::string_view rule = rules[i];
    if (rule.empty() || rule.size() > kMaxMergeRuleBytes) continue;
    const std::size_t space = rule.find(' ');
    if (space == std::string_view::npos) continue;
    // The rule is split at its first space: "th e" gives "th" and "e", and the joined text "the"
    // must be a token as well.
    const std::string_view left = rule.substr(0, space), right = rule.substr(space + 1);
    joined.assign(left);
    joined.append(right);
    const int32_t a = vocab_find(m, left), b = vocab_find(m, right), c = vocab_find(m, joined);
    // A skipped rule still uses up its number, since the rank is the index i; the order of the
    // remaining rules is unaffected.
    if (a < 0 || b < 0 || c < 0) continue;
    const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32) | static_cast<uint32_t>(b);
    for (uint64_t slot = merge_slot(key, m.merge_mask);; slot = (slot + 1) & m.merge_mask) {
      if (m.merge_ranks[slot] < 0) {
        m.merge_keys[slot] = key;
        m.merge_ranks[slot] = static_cast<int32_t>(i);
        m.merge_results[slot] = c;
        break;
      }
      if (m.merge_keys[slot] == key) break;  // the earlier rule keeps its rank
    }
  }
}

// Returns the byte length of the piece starting at p, for p < n. " hello world" splits into "
// hello" and " world", six bytes each.
std::size_t piece_length(const uint8_t* s, std::size_t n, std::size_t p) {
  const Decoded c = decode(s, n, p);
  // The first of these rules that matches decides the piece.
  // Contractions ('s, 't, 're, 've, 'm, 'll, 'd), in any case.
  if (c.cp == '\'') {
    if (n - p >= 3) {
      // The bytes are compared without decoding, which works because the suffixes are plain ASCII
      // and lower leaves other bytes alone.
      const char a = lower(s[p + 1]), b = lower(s[p + 2]);
      if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) return 3;
    }
    if (n - p >= 2) {
      const char a = lower(s[p + 1]);
      if (a == 's' || a == 't' || a == 'm' || a == 'd') return 2;
    }
  }
  // Letters, with an optional lead that is not a letter, digit, CR or LF.
  if (is_letter(c.cp)) return letters_end(s, n, p) - p;
  // The lead is usually a space but may be punctuation: "(cat" is one piece of four bytes. A digit
  // cannot lead, so "3cat" gives "3" and then "cat".
  if (!is_digit(c.cp) && c.cp != '\r' && c.cp != '\n' && p + c.length < n &&
      is_letter(decode(s, n, p + c.length).cp)) {
    return letters_end(s, n, p + c.length) - p;
  }
  // One digit.
  if (is_digit(c.cp)) return c.length;
  // Punctuation with one optional leading space and trailing newlines.
  const std::size_t start = c.cp == ' ' ? p + 1 : p;
  // The space is skipped just for this test and still belongs to the piece: " !!\n" is four bytes
  // long.
  if (start < n && is_other(decode(s, n, start).cp)) {
    std::size_t end = start;
    while (end < n) {
      const Decoded d = decode(s, n, end);
      if (!is_other(d.cp)) break;
      end += d.length;
    }
    while (end < n && (s[end] == '\r' || s[end] == '\n')) ++end;
    return end - p;
  }
  // Whitespace: up to a line break, or all but the last blank before a non-blank.
  if (is_space(c.cp)) {
    std::size_t end = p, after_newline = 0, last_start = p, count = 0;
    while (end < n) {
      const Decoded d = decode(s, n, end);
      if (!is_space(d.cp)) break;
      last_start = end;
      end += d.length;
      ++count;
      if (d.cp == '\r' || d.cp == '\n') after_newline = end;
    }
    // The piece ends after the last line break in the run, so the indentation behind it starts a
    // new piece.
    if (after_newline != 0) return after_newline - p;
    // Leaves the last blank to lead the following word: three spaces before "x" give a piece of
    // two, and then " x". A run that reaches the end of the text is taken whole.
    if (end < n && count >= 2) return last_start - p;
    return end - p;
  }
  // Anything else is one byte.
  return 1;
}

}  // namespace mb::model

extern "C" int32_t mrm_tokenize(const mrm_model* model, const char* text, size_t length, int32_t* output,
                                int32_t capacity) {
  if (model == nullptr || length > mb::model::kMaxTextBytes) return -1;
  // A piece needs one id per byte before merging, and no piece is longer than the text. The
  // nothrow form turns a failed allocation into -1 instead of an exception crossing the C
  // interface.
  std::unique_ptr<int32_t[]> scratch(new (std::nothrow) int32_t[length > 0 ? length : 1]);
  if (scratch == nullptr) return -1;
  const auto* s = reinterpret_cast<const uint8_t*>(text);
  int32_t count = 0;
  for (std::size_t p = 0; p < length;) {
    std::size_t piece = mb::model::piece_length(s, length, p);
    // Guarantees that p advances and stays within the text whatever piece_length returns.
    if (piece == 0 || piece > length - p) piece = 1;
    for (std::size_t i = 0; i < piece; ++i) scratch[i] = model->byte_tokens[s[p + i]];
    const std::size_t ids = mb::model::bpe(*model, scratch.get(), piece);
    // Checked before copying, so output is never overrun; ids of earlier pieces stay in it when -1
    // is returned. A negative capacity counts as no room.
    if (ids > static_cast<std::size_t>(capacity < 0 ? 0 : capacity - count)) return -1;
    std::memcpy(output + count, scratch.get(), ids * sizeof(int32_t));
    count += static_cast<int32_t>(ids);
    p += piece;
  }
  return count;
}

extern "C" int32_t mrm_token_bytes(const mrm_model* model, int32_t id, char* buffer, int32_t capacity) {
  if (model == nullptr || id < 0 || id >= model->n_vocab) return 0;
  if (model->token_types[id] == mb::model::kControlToken) return 0;
  const mb::model::TokenText& t = model->vocab[id];
  const auto* s = reinterpret_cast<const uint8_t*>(t.bytes);
  int32_t written = 0;
  for (std::size_t p = 0; p < t.length;) {
    const mb::model::Decoded d = mb::model::decode(s, t.length, p);
    // 324 is one more than the highest value of byte_codepoint and bounds the table index. Code
    // point 288 becomes a single space byte, while characters outside the mapping, and invalid
    // bytes, are copied unchanged.
    if (d.valid && d.cp < 324 && model->codepoint_bytes[d.cp] >= 0) {
      // Bytes written before the room ran out stay in buffer, so its contents mean nothing after
      // -1.
      if (written + 1 > capacity) return -1;
      buffer[written++] = static_cast<char>(model->codepoint_bytes[d.cp]);
    } else {
      if (written + static_cast<int32_t>(d.length) > capacity) return -1;
      std::memcpy(buffer + written, s + p, d.length);
      written += static_cast<int32_t>(d.length);
    }
    p += d.length;
  }
  return written;
}
