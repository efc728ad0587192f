/*
 * Does the text work around a translation without keeping state between calls: it vets a request,
 * maps language codes, cuts long text into byte-limited chunks and turns the two providers' JSON
 * replies into typed results. ICU finds the character boundaries directly in the UTF-8 bytes, so
 * the chunker can count bytes yet cut between user-perceived characters. Fallback replies also
 * pass through the character reference decoder before they are returned. Refusals are thrown as an
 * AppError with one of the header's sentences, while malformed JSON surfaces as the reader's own
 * error.
 */
#include "services/translation_rules.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <array>
#include <cmath>
#include <memory>

#include "base/core/app_error.h"
#include "base/core/json_util.h"
#include "base/core/unicode.h"

namespace mb::services {
namespace {

// Codes are compared exactly, so "EN" is refused. "auto" is listed because it is valid as a
// source; checkTranslationRequest turns it away as a target.
constexpr std::array<std::string_view, 15> kLanguages = {"auto", "en", "zh-Hans", "zh-Hant", "zh-CN",
                                                         "zh-TW", "es", "fr",      "de",      "ja",
                                                         "ko",   "ru", "ar",      "pt",      "it"};

bool supported(std::string_view code) {
  for (std::string_view known : kLanguages) {
    if (code == known) return true;
  }
  return false;
}

// A user-perceived character of the text: its byte range, and whether every
// code point of it is white space (line breaks included).
struct Grapheme {
  std::size_t start;
  std::size_t length;
  bool whiteSpace;
};

// An empty range gives false. U8_NEXT yields a negative value for ill-formed bytes, which
// therefore count as visible text and never offer a place to cut.
bool allWhiteSpace(std::string_view bytes) {
  int32_t i = 0;
  const auto length = static_cast<int32_t>(bytes.size());
  while (i < length) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(bytes.data()), i, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return length > 0;
}

// These deleters let unique_ptr release the ICU handles on every way out of graphemes(), including
// its throws.
struct BreakIteratorCloser {
  void operator()(UBreakIterator* it) const { ubrk_close(it); }
};
struct UTextCloser {
  void operator()(UText* text) const { utext_close(text); }
};

// Lists the characters in text order. The ranges adjoin and cover the whole text, which lets
// utf8Chunks take a run of them as one substring.
std::vector<Grapheme> graphemes(std::string_view text) {
  std::vector<Grapheme> out;
  if (text.empty()) return out;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, UTextCloser> utf8(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
  std::unique_ptr<UBreakIterator, BreakIteratorCloser> it(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
  // One check covers both opens, because ICU functions return at once when the status they are
  // given already holds a failure.
  if (U_FAILURE(status)) throw AppError(kCharacterTooLarge);
  ubrk_setUText(it.get(), utf8.get(), &status);
  if (U_FAILURE(status)) throw AppError(kCharacterTooLarge);
  // Native indexes of a UTF-8 UText are byte offsets.
  int32_t start = ubrk_first(it.get());
  // The old end becomes the new start before the iterator moves on, so no byte falls between two
  // ranges. For "e", a two-byte combining accent and a space, the result is {0, 3} and {3, 1}.
  for (int32_t end = ubrk_next(it.get()); end != UBRK_DONE; start = end, end = ubrk_next(it.get())) {
    const auto from = static_cast<std::size_t>(start);
    const auto length = static_cast<std::size_t>(end - start);
    out.push_back({from, length, allWhiteSpace(text.substr(from, length))});
  }
  return out;
}

void appendUtf8(std::string& out, std::uint32_t scalar) {
  char buffer[U8_MAX_LENGTH];
  int32_t length = 0;
  UBool error = false;
  // For a value that is not a Unicode scalar the macro sets the error flag, and then nothing is
  // appended.
  U8_APPEND(reinterpret_cast<uint8_t*>(buffer), length, U8_MAX_LENGTH, static_cast<UChar32>(scalar), error);
  if (!error) out.append(buffer, static_cast<std::size_t>(length));
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length of the reference body matched at `text[i]` (just after "&"),
// without the ";", or 0 when none of the three forms matches there: "#x"
// and 1-8 hexadecimal digits, "#" and 1-8 decimal digits, or 2-8 letters,
// each followed by ";".
std::size_t referenceBody(std::string_view text, std::size_t i) {
  // Counts past eight on purpose: nine digits give n = 9 and fail the range test, where stopping
  // at eight would hide the ninth.
  auto run = [&](std::size_t from, bool (*accept)(char)) {
    std::size_t n = 0;
    while (from + n < text.size() && accept(text[from + n])) ++n;
    return n;
  };
  auto closed = [&](std::size_t end) { return end < text.size() && text[end] == ';'; };
  // For "#x41;" the run is 2, so the result is 4, the length of "#x41". A failed match falls
  // through harmlessly: the decimal form finds no digit at "x", and the letter form finds no
  // letter at "#".
  if (i + 1 < text.size() && text[i] == '#' && text[i + 1] == 'x') {
    const std::size_t n = run(i + 2, isHex);
    if (n >= 1 && n <= 8 && closed(i + 2 + n)) return 2 + n;
  }
  if (i < text.size() && text[i] == '#') {
    const std::size_t n = run(i + 1, isDigit);
    if (n >= 1 && n <= 8 && closed(i + 1 + n)) return 1 + n;
  }
  const std::size_t n = run(i, isLetter);
  if (n >= 2 && n <= 8 && closed(i + n)) return n;
  return 0;
}

// The replacement of a reference body, or nullopt to keep it as written.
std::optional<std::string> resolveReference(std::string_view body) {
  if (body.starts_with('#')) {
    const bool hex = body.starts_with("#x");
    std::uint64_t value = 0;
    for (char c : body.substr(hex ? 2 : 1)) {
      // Setting bit 0x20 folds A-F onto a-f, so "F" gives 'f' - 'a' + 10 = 15. The body was
      // matched by referenceBody, so no other characters arrive here.
      const int digit = isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
      value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(digit);  // at most 8 digits: no overflow
    }
    // Surrogates and values past U+10FFFF have no UTF-8 form, so such a reference stays in the
    // text as written.
    if (value >= 0x110000 || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    std::string out;
    appendUtf8(out, static_cast<std::uint32_t>(value));
    return out;
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kNames = {
      {{"amp", "&"}, {"quot", "\""}, {"apos", "'"}, {"lt", "<"}, {"gt", ">"}, {"nbsp", " "}}};
  // Names are case-sensitive: "AMP" passes referenceBody as three letters but finds no entry here
  // and is kept.
  for (const auto& [name, text] : kNames) {
    if (body == name) return std::string(text);
  }
  return std::nullopt;
}

}  // namespace

void checkTranslationRequest(const TranslationRequest& request) {
  // The cheap byte limit stands before the character count, so segmentation never runs over more
  // than kMaxTranslationBytes.
  if (isAllWhitespace(request.text) || request.text.size() > kMaxTranslationBytes ||
      graphemeCount(request.text) > kMaxTranslationCharacters) {
    throw AppError(kEnterTextAndLanguage);
  }
  // Equality is tested on the codes as sent, before providerLanguage maps them. A source of "auto"
  // passes with any listed target other than "auto".
  if (!supported(request.from) || !supported(request.to) || request.to == "auto" || request.from == request.to) {
    throw AppError(kChooseLanguages);
  }
}

std::string providerLanguage(std::string_view code) {
  if (code == "zh-Hans") return "zh-CN";
  // Other codes, "auto" among them, go through unchanged.
  if (code == "zh-Hant") return "zh-TW";
  return std::string(code);
}

// Greedy filling: characters gather in `current` until the next one would not fit, then a chunk is
// cut off its front. `bytes` is the summed length of `current` and stays at or below `maximum`
// between steps. Joined in order, the chunks give the text back exactly, white space included.
std::vector<std::string> utf8Chunks(std::string_view text, std::size_t maximum) {
  if (maximum < 1) throw AppError(kInvalidChunkSize);
  const std::size_t half = maximum / 2;
  std::vector<std::string> chunks;
  std::vector<Grapheme> current;  // the current chunk's characters
  std::size_t bytes = 0;
  // Moves the first `count` characters into a new chunk and recounts `bytes` for those left
  // behind. The zero case must return first, since front() needs a non-empty vector; it arises at
  // the end of an empty text.
  auto emit = [&](std::size_t count) {
    if (count == 0) return;
    const std::size_t from = current.front().start;
    const Grapheme& last = current[count - 1];
    chunks.emplace_back(text.substr(from, last.start + last.length - from));
    current.erase(current.begin(), current.begin() + static_cast<std::ptrdiff_t>(count));
    bytes = 0;
    for (const Grapheme& g : current) bytes += g.length;
  };
  for (const Grapheme& g : graphemes(text)) {
    // Such a character can fit no chunk, so the whole call fails and the chunks made so far are
    // dropped. A length equal to `maximum` is accepted.
    if (g.length > maximum) throw AppError(kCharacterTooLarge);
    if (bytes + g.length > maximum) {
      // Cut after the last white space when at least half a chunk precedes it.
      std::size_t cut = current.size();
      std::size_t before = bytes;
      // Scans backwards, with `before` holding the bytes ahead of character i. With maximum 10 and
      // "hello world", the buffer is "hello worl" when "d" arrives; the space has 5 bytes before
      // it, which meets half = 5, so "hello " is cut and "worl" stays.
      for (std::size_t i = current.size(); i-- > 0;) {
        before -= current[i].length;
        if (current[i].whiteSpace) {
          // A space too near the front is ignored and the full buffer goes out: "hi wonderful" at
          // 10 gives "hi wonderf" and "ul". Earlier spaces would have even fewer bytes before
          // them, so the scan stops here.
          cut = before >= half ? i + 1 : current.size();
          break;
        }
      }
      emit(cut);
      // The tail kept after a white space cut may still not leave room. At maximum 10, a tail of 4
      // bytes and a character of 8 make 12, so the tail becomes a chunk of its own.
      if (bytes + g.length > maximum) emit(current.size());
    }
    current.push_back(g);
    bytes += g.length;
  }
  emit(current.size());
  return chunks;
}

std::string decodeCharacterReferences(std::string_view text) {
  // Matches never overlap, so replacing them front to back gives what the
  // back-to-front replacement gives.
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '&') {
      // A result of 0 means no reference starts here, and the "&" is copied like any other byte.
      // Decoded output is not scanned again, so "&amp;lt;" becomes "&lt;" and not "<".
      if (const std::size_t n = referenceBody(text, i + 1)) {
        if (auto replacement = resolveReference(text.substr(i + 1, n))) {
          out += *replacement;
        } else {
          out.append(text.substr(i, n + 2));
        }
        // The 2 stands for the "&" and the ";" around the body.
        i += n + 2;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

Translation parsePrimaryReply(std::string_view body) {
  // A provider's text may be cut inside a character; the lone half reads as
  // U+FFFD.
  const Json reply = parseJson(body, LoneSurrogates::kReplace);
  // The emptiness test must precede reply[0], because indexing a const array out of range is
  // undefined.
  if (!reply.is_array() || reply.empty() || !reply[0].is_array()) throw AppError(kNoTranslation);
  std::string joined;
  // A first pass over the segments, so one that is not an array rejects the reply before any text
  // is joined.
  for (const Json& segment : reply[0]) {
    if (!segment.is_array()) throw AppError(kNoTranslation);
  }
  for (const Json& segment : reply[0]) {
    // Segments that are empty or do not start with a text add nothing. The rest join without a
    // separator: "Hallo " and "Welt" give "Hallo Welt".
    if (!segment.empty() && segment[0].is_string()) joined += segment[0].get_ref<const std::string&>();
  }
  if (joined.empty()) throw AppError(kNoTranslation);
  Translation out{std::move(joined), "", "Google Translate"};
  // The detected language is optional; a short reply or another type at index 2 leaves it "".
  if (reply.size() >= 3 && reply[2].is_string()) out.detectedLanguage = reply[2].get<std::string>();
  return out;
}

FallbackPiece parseFallbackReply(std::string_view body) {
  const Json reply = jsonObject(body, kFallbackReplyMaxBytes, LoneSurrogates::kReplace);
  const Json* status = member(reply, "responseStatus");
  // The status must be a number: 200 and 200.0 pass, the text "200" does not.
  const bool ok = status != nullptr && status->is_number() && std::trunc(status->get<double>()) == 200;
  const Json* quota = member(reply, "quotaFinished");
  // Only a Boolean true counts as an exhausted quota; a missing or differently typed field does
  // not stop the reply.
  const bool quotaFinished = quota != nullptr && quota->is_boolean() && quota->get<bool>();
  const Json* data = member(reply, "responseData");
  const std::string* translated = data != nullptr && data->is_object() ? stringMember(*data, "translatedText") : nullptr;
  // Past this line `translated` is set, which implies `data` is an object, so it can be
  // dereferenced below without another test.
  if (!ok || quotaFinished || translated == nullptr || translated->empty()) throw AppError(kFallbackUnavailable);
  FallbackPiece piece{decodeCharacterReferences(*translated), ""};
  if (const std::string* detected = stringMember(*data, "detectedLanguage")) piece.detectedLanguage = *detected;
  return piece;
}

// Leading, core and trailing always join back to the chunk. "  Hi\n" gives "  ", "Hi" and "\n".
ChunkParts splitChunk(std::string_view chunk) {
  ChunkParts parts;
  parts.core = trimWhitespace(chunk);
  // A chunk of white space alone goes entirely into `leading`, leaving an empty core.
  if (parts.core.empty()) {
    parts.leading = std::string(chunk);
    return parts;
  }
  // The core begins with a character that is not white space, so its first
  // occurrence is where the leading white space ends.
  const std::size_t at = chunk.find(parts.core);
  parts.leading = std::string(chunk.substr(0, at));
  parts.trailing = std::string(chunk.substr(at + parts.core.size()));
  return parts;
}

}  // namespace mb::services
