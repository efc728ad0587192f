// The school client's pure rules: input checks, the sign-in form, and how
// assignments are kept across sign-ins and course loads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/core/json_util.h"
#include "base/core/url.h"
#include "school/form_encoding.h"

namespace mb::school {

inline constexpr const char* kInvalidInput = "Enter a valid HTTPS school address, username and password.";
inline constexpr const char* kInvalidAddress = "Invalid school address.";
inline constexpr const char* kScoresPath = "/guardian/scores.html";

// The user name without Unicode space separators (Zs) and tabs at both ends;
// line breaks stay.
std::string trimUserName(std::string_view name);

// The portal origin of what the student typed: "https://" is put in front
// when "://" appears nowhere; the scheme must then be exactly "https", with a
// host and without user information. Path, query and fragment are dropped,
// a written port is kept. Throws kInvalidInput or kInvalidAddress.
Url portalOrigin(const std::string& address);

// The sign-in form: the page's fields (when "fields" is an object of texts),
// then account, pw, dbpw and the four empty translator fields, then the
// portal's defaults for the fields the page did not have.
Form signInForm(const Json& parserAnswer, const std::string& userName, const std::string& password);

// Keeps the cached assignments when the same account signs in again and the
// new snapshot has no "assignments" of its own.
void carryOverAssignments(Json& snapshot, const Json& account, const std::string& baseURL,
                          const std::string& userName, const Json& storedSnapshot);

// The course with the text id `id` in the snapshot's course list, or nullptr.
const Json* findCourse(const Json& snapshot, const std::string& id);

// The course's scores page URL when its "detailsPath" resolves on the origin
// to exactly the scores path (any query).
std::optional<Url> detailsUrl(const Json& course, const Url& origin);

// `snapshot` with the course's assignments replaced by `assignments`, each
// tagged with "course" (the course's name, or no key when it has none) and
// "courseId"; other courses' assignments stay first, in their order.
Json mergeAssignments(Json snapshot, const Json& course, const std::string& id, const Json& assignments);

}  // namespace mb::school
