/*
 * Translates a text with a primary provider and turns to a second one when the first fails for any
 * reason but cancellation. primary() sends the whole text in one request; fallback() sends it in
 * chunks, one after another, and joins the replies in order. Both build their address with query()
 * and fetch through the same HTTP object with a reply size limit and the caller's cancel token.
 */
#include "services/translation.h"

#include <curl/curl.h>

#include <utility>
#include <vector>

#include "base/core/app_error.h"
#include "services/user_http.h"

namespace mb::services {
namespace {

// A query value with everything but the unreserved characters escaped, so
// that "+", "&" and "=" reach the endpoint as written.
std::string queryValue(std::string_view value) {
  // curl allocates the result, so curl_free must release it. For a length of 0 curl measures the
  // text itself, so an empty value must still be null-terminated, as the strings from query() are.
  std::unique_ptr<char, decltype(&curl_free)> escaped(
      curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size())), &curl_free);
  if (!escaped) throw AppError(kNoTranslation);
  return escaped.get();
}

// The items "q" = "a+b" and "langpair" = "en|de" give "q=a%2Bb&langpair=en%7Cde".
std::string query(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string out;
  for (const auto& [name, value] : items) {
    if (!out.empty()) out += '&';
    out += queryValue(name) + "=" + queryValue(value);
  }
  return out;
}

HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  request.timeout = kUserRequestTimeout;
  return request;
}

}  // namespace

Translator::Translator(UserHttp& http, const ServiceHosts& hosts)
    : http_(http), translateHost_(hosts.translate), myMemoryHost_(hosts.myMemory) {}

Task<Translation> Translator::translate(TranslationRequest request, std::shared_ptr<CancelToken> cancel) {
  // Outside the try blocks, so the error for a bad request reaches the caller as it is and no
  // provider is asked.
  checkTranslationRequest(request);
  try {
    // The co_await has to stand inside the try, or a failure in primary() would not be caught
    // here. The request is passed as a copy because the fallback may still need it.
    co_return co_await primary(request, cancel);
  } catch (const CancelledError&) {
    throw;
  } catch (...) {
    // Any other failure of the primary provider tries the fallback.
  }
  try {
    co_return co_await fallback(std::move(request), cancel);
  } catch (const CancelledError&) {
    throw;
  } catch (...) {
    // Replaces whatever the fallback threw, including its own error for an empty result.
    throw AppError(kProvidersUnavailable);
  }
}

Task<Translation> Translator::primary(TranslationRequest request, std::shared_ptr<CancelToken> cancel) {
  const std::string url = "https://" + translateHost_ + "/translate_a/single?" +
                          query({{"client", "gtx"},
                                 {"dt", "t"},
                                 {"sl", providerLanguage(request.from)},
                                 {"tl", providerLanguage(request.to)},
                                 {"q", request.text}});
  HttpRequest fetch = get(url);
  const std::string body = co_await http_.bounded(std::move(fetch), kPrimaryReplyMaxBytes, cancel);
  co_return parsePrimaryReply(body);
}

Task<Translation> Translator::fallback(TranslationRequest request, std::shared_ptr<CancelToken> cancel) {
  const std::vector<std::string> chunks = utf8Chunks(request.text, kFallbackChunkBytes);
  // This provider takes "autodetect" in place of "auto", so the pair then begins with
  // "autodetect|".
  const std::string source = request.from == "auto" ? "autodetect" : providerLanguage(request.from);
  const std::string pair = source + "|" + providerLanguage(request.to);
  Translation out{"", "", "MyMemory"};
  for (const std::string& chunk : chunks) {
    if (cancel) cancel->check();
    ChunkParts parts = splitChunk(chunk);
    if (parts.core.empty()) {
      out.text += chunk;  // white space needs no request
      continue;
    }
    const std::string url = "https://" + myMemoryHost_ + "/get?" + query({{"q", parts.core}, {"langpair", pair}});
    HttpRequest fetch = get(url);
    const std::string body = co_await http_.bounded(std::move(fetch), kFallbackReplyMaxBytes, cancel);
    FallbackPiece piece = parseFallbackReply(body);
    // Only the core was sent, so the white space around it is put back: " Hallo\n" sends "Hallo",
    // and the reply "Hello" becomes " Hello\n".
    out.text += parts.leading + piece.text + parts.trailing;
    // The first chunk that reports a language decides; later chunks do not overwrite it.
    if (out.detectedLanguage.empty()) out.detectedLanguage = std::move(piece.detectedLanguage);
  }
  // Text of white space alone was copied above and is returned as it is; this catches a result
  // with nothing in it.
  if (out.text.empty()) throw AppError(kNoTranslation);
  co_return out;
}

}  // namespace mb::services
