// The school's portal page parser in the interface's page: school-parser.js
// from the bundle, which the web host injects into the top frame, called as
// window.schoolParser(kind, data).
#pragma once

#include <filesystem>
#include <string>

#include "base/async/task.h"
#include "base/core/json_util.h"

namespace mb {

class BrowserHost;

// The parser script is our own small file; a larger one is not ours.
inline constexpr std::size_t kMaxSchoolParserBytes = 4u << 20;

// school-parser.js of the bundle at `resources`. Throws the read error when
// it is missing or not UTF-8.
std::string readSchoolParser(const std::filesystem::path& resources);

// Runs window.schoolParser(kind, data) in the page. Throws the page's
// failure, or "The school page could not be parsed." when the result is not
// a plain object.
Task<Json> parseSchoolPage(BrowserHost& page, std::string kind, Json data);

// The parser's start-up check: it finds the sign-in form in a minimal one.
// Throws "The local school parser failed its startup check.".
Task<void> checkSchoolParser(BrowserHost& page);

}  // namespace mb
