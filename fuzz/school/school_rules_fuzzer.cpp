// The first byte picks what the rest is: a typed address and user name, or
// a parser answer / stored snapshot (JSON) that the client reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/core/app_error.h"
#include "base/core/json_util.h"
#include "base/core/unicode.h"
#include "school/form_encoding.h"
#include "school/school_rules.h"

namespace {

// Aborts unless the text is made only of unreserved characters, '=', '&' and whole percent
// escapes. The two separators are allowed because encoded forms pass through here as well as
// single values.
void requireEncoded(const std::string& encoded) {
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || c == '=' || c == '&';
    if (plain) continue;
    // Both digits must lie inside the text: "%41" passes with its last index 2 below size 3, while
    // "%4" aborts.
    if (c != '%' || i + 2 >= encoded.size() + 0 || !std::isxdigit(static_cast<unsigned char>(encoded[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(encoded[i + 2]))) {
      std::abort();
    }
    // Steps over the two digits; the loop's own increment steps over the percent sign.
    i += 2;
  }
}

// Runs one text through the address, user name and encoding rules. Refusing the address with
// AppError is fine, but an accepted one must be an https origin with a host, no user and an empty
// path.
void typedInput(const std::string& text) {
  try {
    mb::Url origin = mb::school::portalOrigin(text);
    if (origin.scheme != "https" || origin.host.empty() || origin.user || !origin.path.empty()) std::abort();
  } catch (const mb::AppError&) {
  }
  std::string trimmed = mb::school::trimUserName(text);
  // Trimming may only cut from the text, so the result must occur in it unbroken; an empty result
  // is found in any text.
  if (trimmed.size() > text.size() || text.find(trimmed) == std::string::npos) std::abort();
  std::string encoded = mb::school::percentEncode(text);
  // Text that is not valid UTF-8 must encode to nothing.
  if (!encoded.empty() && !mb::isValidUtf8(text)) std::abort();
  requireEncoded(encoded);
}

// Treats one JSON value as sign-in answer, stored snapshot and course list in turn, so each rule
// meets shapes meant for the others. Text that does not parse ends the run early.
void parserAnswer(const std::string& text) {
  mb::Json value;
  try {
    value = mb::parseJson(text);
  } catch (const mb::AppError&) {
    return;
  }
  mb::school::Form form = mb::school::signInForm(value, "student", "p w");
  // Whatever the answer holds, the typed password must come through unchanged and translatorpw
  // must stay empty.
  if (form.at("pw") != "p w" || form.at("translatorpw") != "") std::abort();
  requireEncoded(mb::school::encodeForm(form));

  // A value that is not an object is replaced by an empty one before assignments are carried into
  // it.
  mb::Json snapshot = value.is_object() ? value : mb::Json::object();
  mb::school::carryOverAssignments(snapshot, {{"baseURL", "https://portal.test"}, {"username", "student"}},
                                   "https://portal.test", "student", value);
  mb::Url origin = mb::school::portalOrigin("portal.test");
  const mb::Json* courses = mb::member(value, "courses");
  if (!courses || !courses->is_array()) return;
  for (const mb::Json& course : *courses) {
    const std::string* id = mb::stringMember(course, "id");
    if (!id) continue;
    // An id taken from the list must be found again, but a miss counts as a failure only when
    // every entry in courses is an object.
    if (mb::school::findCourse(value, *id) == nullptr && course.is_object()) {
      bool allObjects = true;
      for (const mb::Json& c : *courses) allObjects = allObjects && c.is_object();
      if (allObjects) std::abort();
    }
    if (auto url = mb::school::detailsUrl(course, origin); url && url->path != mb::school::kScoresPath) std::abort();
    const mb::Json* assignments = mb::member(course, "assignments");
    if (!assignments || !assignments->is_array()) continue;
    bool objects = true;
    for (const mb::Json& a : *assignments) objects = objects && a.is_object();
    // Merging is tried only on lists made up wholly of objects.
    if (!objects) continue;
    mb::Json merged = mb::school::mergeAssignments(snapshot, course, *id, *assignments);
    if (!merged["assignments"].is_array()) std::abort();
    try {
      (void)mb::writeJson(merged);
    } catch (const mb::AppError&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without this, data[0] would be read from empty input and size - 1 would wrap around.
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    parserAnswer(rest);
  } else {
    typedInput(rest);
  }
  return 0;
}
