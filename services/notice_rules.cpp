// The notice file's rules: pure, so they can be fuzzed.
#include <array>
#include <cmath>
#include <cstdio>

#include "base/core/unicode.h"
#include "services/notice.h"

namespace mb::services {
namespace {

constexpr std::array<std::string_view, 4> kNoticeTypes = {"info", "warning", "success", "error"};

// At most `limit` user-perceived characters. Each character is at least one
// byte, so a text of at most `limit` bytes needs no counting.
bool withinCharacters(const std::string& text, std::size_t limit) {
  return text.size() <= limit || graphemeCount(text) <= limit;
}

// A number's text form: integers without a fraction ("42"), other numbers
// in the shortest form that reads back the same.
std::optional<std::string> numberText(const Json& value) {
  if (value.is_number_integer()) return value.dump();
  if (!value.is_number_float()) return std::nullopt;
  const double d = value.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  if (d == std::trunc(d) && std::fabs(d) < 1e15) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.0f", d);
    return std::string(buffer);
  }
  return value.dump();
}

}  // namespace

Json Notice::toJson() const {
  return Json{{"id", id}, {"title", title}, {"content", content}, {"type", type}};
}

std::optional<Notice> Notice::fromStored(const Json& stored) {
  const std::string* id = stringMember(stored, "id");
  const std::string* title = stringMember(stored, "title");
  const std::string* content = stringMember(stored, "content");
  const std::string* type = stringMember(stored, "type");
  if (id == nullptr || title == nullptr || content == nullptr || type == nullptr) return std::nullopt;
  return Notice{*id, *title, *content, *type};
}

std::optional<Notice> parseNotice(std::string_view bytes) {
  Json file;
  try {
    // A title or text cut inside a character by the server's tools reads
    // with U+FFFD for the lone half.
    file = jsonObject(bytes, kNoticeMaxBytes, LoneSurrogates::kReplace);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  Notice notice;
  const Json* id = member(file, "id");
  if (id == nullptr) return std::nullopt;
  if (id->is_string()) {
    notice.id = id->get<std::string>();
  } else if (auto text = numberText(*id)) {
    notice.id = *text;
  } else {
    return std::nullopt;
  }
  if (notice.id.empty() || !withinCharacters(notice.id, kNoticeMaxIdCharacters)) return std::nullopt;
  const std::string* title = stringMember(file, "title");
  if (title == nullptr || !withinCharacters(*title, kNoticeMaxTitleCharacters)) return std::nullopt;
  const std::string* content = stringMember(file, "content");
  if (content == nullptr || !withinCharacters(*content, kNoticeMaxContentCharacters)) return std::nullopt;
  notice.title = *title;
  notice.content = *content;
  notice.type = "info";
  if (const std::string* type = stringMember(file, "type")) {
    for (std::string_view kind : kNoticeTypes) {
      if (*type == kind) notice.type = *type;
    }
  }
  return notice;
}

}  // namespace mb::services
