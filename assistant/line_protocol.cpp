#include "assistant/line_protocol.h"

#include <cmath>
#include <cstdint>

#include "base/core/app_error.h"
#include "base/core/unicode.h"

namespace mb::assistant {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// The clamp of the worker: below 2 is 1, 200 and above is 200.
int clampWorkerTokens(double value) {
  if (value < 2) return 1;
  if (value >= kMaxTokensCeiling) return kMaxTokensCeiling;
  return static_cast<int>(value);
}

// An integral JSON number, as a double; nullopt for anything else (Booleans
// and numbers written as text included).
std::optional<double> integralNumber(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const double d = value->get<double>();
  if (!std::isfinite(d) || std::floor(d) != d) return std::nullopt;
  return d;
}

}  // namespace

std::optional<WorkerRequest> parseWorkerRequest(std::string_view line) {
  Json value;
  try {
    value = parseJson(line);
  } catch (const AppError&) {
    return std::nullopt;
  }
  if (!value.is_object() || value.empty()) return std::nullopt;
  const std::string* system = stringMember(value, "system");
  if (system == nullptr) return std::nullopt;
  const std::string* user = stringMember(value, "user");
  if (user == nullptr) return std::nullopt;
  WorkerRequest request{*system, *user, kDefaultMaxTokens};
  if (std::optional<double> n = integralNumber(member(value, "maxTokens"))) request.maxTokens = clampWorkerTokens(*n);
  return request;
}

std::string requestLine(const std::string& system, const std::string& user, int maxTokens) {
  return replyLine(Json{{"system", system}, {"user", user}, {"maxTokens", maxTokens}});
}

std::string replyLine(const Json& object) { return writeJson(object) + "\n"; }

std::string repairUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    // How many continuation bytes follow the lead, and the range the first
    // of them must fall in (narrower after E0, ED, F0 and F4, which rules
    // out overlong forms, surrogates and values above U+10FFFF).
    std::size_t needed = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      out += kReplacement;  // a stray continuation byte or a byte never used
      ++i;
      continue;
    }
    // The maximal subpart: as many bytes as still fit a well-formed
    // sequence; a cut sequence is replaced as one.
    std::size_t j = i + 1;
    std::size_t got = 0;
    while (got < needed && j < n) {
      const auto c = static_cast<unsigned char>(bytes[j]);
      if (c < low || c > high) break;
      low = 0x80;
      high = 0xBF;
      ++j;
      ++got;
    }
    if (got == needed) {
      out.append(bytes.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

std::string answerText(std::string_view collected) { return trimWhitespace(repairUtf8(collected)); }

void RequestReader::feed(std::string_view chunk) {
  if (oversized_) {
    const std::size_t lf = chunk.find('\n');
    if (lf == std::string_view::npos) return;
    oversized_ = false;
    buffer_.assign("\n");  // an empty line stands for the one dropped
    scanned_ = 0;
    chunk.remove_prefix(lf + 1);
  }
  buffer_.append(chunk);
}

std::optional<std::string> RequestReader::next() {
  const std::size_t lf = buffer_.find('\n', scanned_);
  if (lf == std::string::npos) {
    scanned_ = buffer_.size();
    if (buffer_.size() > kMaxRequestLine) {
      oversized_ = true;
      buffer_.clear();
      scanned_ = 0;
    }
    return std::nullopt;
  }
  std::string line = buffer_.substr(0, lf);
  buffer_.erase(0, lf + 1);
  scanned_ = 0;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kMaxRequestLine) line.clear();
  return line;
}

std::optional<std::string> RequestReader::finish() {
  if (oversized_) {
    oversized_ = false;
    return std::string();
  }
  if (buffer_.empty()) return std::nullopt;
  std::string line = std::move(buffer_);
  buffer_.clear();
  scanned_ = 0;
  if (line.size() > kMaxRequestLine) line.clear();
  return line;
}

bool ReplyReader::append(std::string_view chunk, std::vector<Json>& replies) {
  buffer_.append(chunk);
  if (buffer_.size() > kMaxBuffer) return false;
  std::size_t start = 0;
  for (std::size_t lf; (lf = buffer_.find('\n', start)) != std::string::npos; start = lf + 1) {
    try {
      Json value = parseJson(std::string_view(buffer_).substr(start, lf - start));
      if (value.is_object()) replies.push_back(std::move(value));
    } catch (const AppError&) {
      // not JSON: dropped, the callers keep waiting
    }
  }
  buffer_.erase(0, start);
  return true;
}

}  // namespace mb::assistant
