/*
 * Checks the page's arguments before a service or the store sees them. Most refusals are an
 * AppError with a fixed sentence; textArgument instead turns a bad value into an empty text, and
 * isOpenableLink returns false, which linkArgument turns into a throw. Nothing here keeps state or
 * changes the arguments.
 */
#include "app/bridge/core_contract.h"

#include <optional>

#include "base/core/app_error.h"
#include "base/core/unicode.h"
#include "base/core/url.h"

namespace mb::bridge {
namespace {

constexpr std::string_view kLanguages[] = {"system", "en", "zh"};

// Byte counts bound the grapheme counts from above, so short texts skip the
// counting.
bool withinCharacters(const std::string& text, std::size_t limit) {
  // A grapheme cluster takes at least one byte, so a 2000-byte title passes at once, while 700
  // separate three-byte characters (2100 bytes) are counted and still pass.
  return text.size() <= limit || graphemeCount(text) <= limit;
}

}  // namespace

std::string languageArgument(const Json& args) {
  const std::string* language = stringMember(args, "language");
  for (std::string_view candidate : kLanguages) {
    if (language != nullptr && *language == candidate) return *language;
  }
  throw AppError(kChooseLanguage);
}

const Json& todoItems(const Json& args) {
  const Json* items = member(args, "items");
  if (items == nullptr || !items->is_array() || items->size() > kMaxTodoItems) {
    throw AppError(kInvalidTodoList);
  }
  for (const Json& item : *items) {
    if (!item.is_object()) throw AppError(kInvalidTodoList);
  }
  // A second pass, so an untitled object followed by a number fails as kInvalidTodoList, not
  // kInvalidTask.
  for (const Json& item : *items) {
    const std::string* title = stringMember(item, "title");
    const std::string* id = stringMember(item, "id");
    if (title == nullptr || id == nullptr) throw AppError(kInvalidTask);
    if (!withinCharacters(*title, kMaxTodoTitleCharacters) || !withinCharacters(*id, kMaxTodoIdCharacters)) {
      throw AppError(kInvalidTask);
    }
  }
  // The reference points into args, which must outlive its use.
  return *items;
}

bool isOpenableLink(std::string_view url) {
  // The scheme is compared as written: a parser that folds case would let
  // "HTTPS:" through.
  if (url.rfind("https:", 0) != 0 && url.rfind("http:", 0) != 0) return false;
  std::optional<Url> parsed = parseUrl(url);
  return parsed && (parsed->scheme == "https" || parsed->scheme == "http") && !parsed->user;
}

std::string linkArgument(const Json& args) {
  const std::string* url = stringMember(args, "url");
  if (url == nullptr || !isOpenableLink(*url)) throw AppError(kLinkNotAllowed);
  return *url;
}

std::string textArgument(const Json& args, std::string_view key) {
  const std::string* value = stringMember(args, key);
  return value != nullptr ? *value : std::string();
}

}  // namespace mb::bridge
