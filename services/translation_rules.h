// Translation's rules: the request checks, the language codes, the fallback
// provider's chunks and character references, and the two providers'
// replies. Pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mb::services {

inline constexpr const char* kEnterTextAndLanguage = "Enter text and choose a target language.";
inline constexpr const char* kChooseLanguages = "Choose different, supported source and target languages.";
inline constexpr const char* kNoTranslation = "No translation was returned.";
inline constexpr const char* kFallbackUnavailable = "The fallback translation provider is unavailable.";
inline constexpr const char* kProvidersUnavailable =
    "Translation providers are unavailable or their free quota has been reached. Try again later.";
inline constexpr const char* kInvalidChunkSize = "Invalid translation chunk size.";
inline constexpr const char* kCharacterTooLarge = "A text character is too large to translate.";

// What one request may carry: a page or two of text, in characters and in
// the bytes that go into a URL.
inline constexpr std::size_t kMaxTranslationCharacters = 10000;
inline constexpr std::size_t kMaxTranslationBytes = 40000;
// The providers' reply limits: the primary answers the whole text at once;
// the fallback answers one chunk.
inline constexpr std::size_t kPrimaryReplyMaxBytes = 2097152;
inline constexpr std::size_t kFallbackReplyMaxBytes = 262144;
// The fallback's free tier takes at most about 500 bytes per request.
inline constexpr std::size_t kFallbackChunkBytes = 450;

struct TranslationRequest {
  std::string text;
  std::string from;  // a language code, or "auto"
  std::string to;    // a language code
};

struct Translation {
  std::string text;
  std::string detectedLanguage;  // "" when the provider reports none
  std::string provider;          // "Google Translate" or "MyMemory"
  bool operator==(const Translation&) const = default;
};

// The request's checks, in order; throws kEnterTextAndLanguage or
// kChooseLanguages.
void checkTranslationRequest(const TranslationRequest& request);

// The code a provider understands: zh-Hans -> zh-CN, zh-Hant -> zh-TW.
std::string providerLanguage(std::string_view code);

// Splits UTF-8 text into chunks of at most `maximum` bytes without splitting
// a user-perceived character, cutting after white space when at least half
// a chunk precedes it. Throws kInvalidChunkSize or kCharacterTooLarge.
std::vector<std::string> utf8Chunks(std::string_view text, std::size_t maximum);

// Replaces the character references &#x..; &#..; and the names amp, quot,
// apos, lt, gt and nbsp (as an ordinary space); anything else stays.
std::string decodeCharacterReferences(std::string_view text);

// The primary provider's reply: [[["Hallo ","Hello",...],...],null,"en"].
// Throws the JSON reader's error or kNoTranslation.
Translation parsePrimaryReply(std::string_view body);

struct FallbackPiece {
  std::string text;              // decoded
  std::string detectedLanguage;  // "" when absent
};
// One fallback reply. Throws the JSON reader's error or kFallbackUnavailable.
FallbackPiece parseFallbackReply(std::string_view body);

// A chunk split into its leading white space, core and trailing white space.
struct ChunkParts {
  std::string leading;
  std::string core;
  std::string trailing;
};
ChunkParts splitChunk(std::string_view chunk);

}  // namespace mb::services
