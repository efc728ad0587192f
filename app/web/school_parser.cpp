/*
 * Loads the parser script's text from the bundle, calls the parser inside the interface's page,
 * and tests it once with a tiny form. The call and the test work only after the script has been
 * injected and its page loaded, since they go through the page's window object. The test uses the
 * same call path as real parsing, so it covers the JSON passing too.
 */
#include "app/web/school_parser.h"

#include <optional>

#include "app/web/browser_host.h"
#include "base/core/app_error.h"
#include "base/core/fs.h"
#include "base/core/unicode.h"

namespace mb {
namespace {

constexpr const char* kParserFile = "school-parser.js";
constexpr const char* kNotParsed = "The school page could not be parsed.";
constexpr const char* kParserCheckFailed = "The local school parser failed its startup check.";
constexpr const char* kSignInForm =
    "<form><input name='account'><input type='hidden' name='serviceTicket' value='local-check'></form>";

}  // namespace

std::string readSchoolParser(const std::filesystem::path& resources) {
  std::optional<std::string> source = readFileBounded(resources / kParserFile, kMaxSchoolParserBytes);
  if (!source) {
    throw AppError("The file \"" + std::string(kParserFile) + "\" couldn't be opened because there is no such file.");
  }
  if (!isValidUtf8(*source)) {
    throw AppError("The file \"" + std::string(kParserFile) +
                   "\" couldn't be opened because it isn't in the correct format.");
  }
  return std::move(*source);
}

// Holds `page` by reference across the await, so the caller keeps the host alive until the task
// ends.
Task<Json> parseSchoolPage(BrowserHost& page, std::string kind, Json data) {
  // The data travels as JSON text in an argument and is never spliced into the script, so quotes
  // or markup in a school page cannot change the code that runs.
  std::string dataJson = writeJson(data);
  Json result = co_await page.callFunction("return window.schoolParser(kind, JSON.parse(dataJSON))",
                                           std::move(kind), std::move(dataJson));
  // callFunction gives null for a result that is not a plain object, and this turns that null into
  // an error.
  if (!result.is_object()) throw AppError(kNotParsed);
  co_return result;
}

Task<void> checkSchoolParser(BrowserHost& page) {
  Json data = Json::object();
  data["html"] = kSignInForm;
  Json fields = co_await parseSchoolPage(page, "fields", std::move(data));
  const Json* signIn = member(fields, "signIn");
  // Only a real boolean true passes: a missing signIn, false, 1 or "true" all fail. The type is
  // tested before the value is read. A failure inside parseSchoolPage keeps its own message.
  if (signIn == nullptr || !signIn->is_boolean() || !signIn->get<bool>()) {
    throw AppError(kParserCheckFailed);
  }
}

}  // namespace mb
