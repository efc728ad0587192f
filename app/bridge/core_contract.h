// The arguments of the core's own operations as the page sends them
// (settings.language, todos.save, external.open), and the text arguments
// that name a thing: a course id, a room, a subscription address, a node.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/core/json_util.h"

namespace mb::bridge {

inline constexpr const char* kChooseLanguage = "Choose an available language.";
inline constexpr const char* kInvalidTodoList = "Invalid to-do list.";
inline constexpr const char* kInvalidTask = "Invalid task.";
inline constexpr const char* kLinkNotAllowed = "This link is not allowed.";

// The limits of todos.save, in grapheme clusters: far above what a
// student's list holds, low enough to keep the state file small.
inline constexpr std::size_t kMaxTodoItems = 5000;
inline constexpr std::size_t kMaxTodoTitleCharacters = 2000;
inline constexpr std::size_t kMaxTodoIdCharacters = 256;

// {"language"}: "system", "en" or "zh"; else kChooseLanguage.
std::string languageArgument(const Json& args);

// {"items"}: the to-do list, an array of at most kMaxTodoItems objects
// (else kInvalidTodoList), each with a text "title" and "id" within their
// limits (else kInvalidTask). Every item is checked to be an object before
// any title is.
const Json& todoItems(const Json& args);

// True when the text is a web link the app may open: it starts with
// "https:" or "http:" exactly as written, parses strictly and carries no
// user part (not even an empty one).
bool isOpenableLink(std::string_view url);

// {"url"}: an openable link; else kLinkNotAllowed.
std::string linkArgument(const Json& args);

// A text argument, or "" when it is missing or of another type; the service
// refuses "" with its own sentence.
std::string textArgument(const Json& args, std::string_view key);

}  // namespace mb::bridge
