/*
 * Turns typed addresses, parser answers and cached JSON into checked values, without I/O or shared
 * state. Optional JSON of an unexpected shape is mostly ignored or answered with null, while a bad
 * address throws. A course found by findCourse is what detailsUrl and mergeAssignments take as
 * their input.
 */
#include "school/school_rules.h"

#include "base/core/app_error.h"
#include "base/core/unicode.h"

namespace mb::school {

std::string trimUserName(std::string_view name) { return trimSpacesAndTabs(name); }

Url portalOrigin(const std::string& address) {
  std::string text = address.find("://") == std::string::npos ? "https://" + address : address;
  std::optional<Url> parsed = parseUrl(text);
  if (!parsed || parsed->scheme != "https" || parsed->host.empty() || parsed->user) throw AppError(kInvalidInput);
  Url origin;
  origin.scheme = parsed->scheme;
  origin.host = parsed->host;
  origin.port = parsed->port;
  // Parsing the rebuilt text again proves that the origin survives being written out, as later
  // callers may store or resolve against that text.
  std::optional<Url> formed = parseUrl(origin.toString());
  if (!formed || !sameOrigin(*formed, origin)) throw AppError(kInvalidAddress);
  return origin;
}

Form signInForm(const Json& parserAnswer, const std::string& userName, const std::string& password) {
  Form form;
  if (const Json* fields = member(parserAnswer, "fields"); fields && fields->is_object()) {
    // One value that is not a text discards all the page's fields, so the form never carries just
    // part of them.
    bool allTexts = true;
    for (const auto& [key, value] : fields->items()) allTexts = allTexts && value.is_string();
    if (allTexts) {
      for (const auto& [key, value] : fields->items()) form[key] = value.get<std::string>();
    }
  }
  form["account"] = userName;
  form["pw"] = password;
  form["dbpw"] = password;
  for (const char* key : {"translator_username", "translator_password", "translator_ldappassword", "translatorpw"}) {
    form[key] = "";
  }
  // try_emplace leaves a value from the page alone, unlike the assignments above, which overwrite
  // it: a page's own "serviceName" stays, its "pw" does not.
  form.try_emplace("serviceName", "PS Parent Portal");
  form.try_emplace("pcasServerUrl", "/");
  form.try_emplace("credentialType", "User Id and Password Credential");
  return form;
}

void carryOverAssignments(Json& snapshot, const Json& account, const std::string& baseURL,
                          const std::string& userName, const Json& storedSnapshot) {
  const std::string* storedBase = stringMember(account, "baseURL");
  const std::string* storedUser = stringMember(account, "username");
  // Both texts must match exactly, or one account's assignments would show up under another.
  if (!storedBase || *storedBase != baseURL || !storedUser || *storedUser != userName) return;
  if (!snapshot.is_object() || snapshot.contains("assignments")) return;
  const Json* cached = member(storedSnapshot, "assignments");
  snapshot["assignments"] = cached ? *cached : Json::array();
}

const Json* findCourse(const Json& snapshot, const std::string& id) {
  const Json* courses = member(snapshot, "courses");
  if (!courses || !courses->is_array()) return nullptr;
  // A single entry that is not an object makes the whole list unusable, even if a matching course
  // stands before it. The pointer returned below refers into the caller's snapshot and lasts only
  // as long as that does.
  for (const Json& course : *courses) {
    if (!course.is_object()) return nullptr;
  }
  for (const Json& course : *courses) {
    const std::string* courseId = stringMember(course, "id");
    if (courseId && *courseId == id) return &course;
  }
  return nullptr;
}

std::optional<Url> detailsUrl(const Json& course, const Url& origin) {
  const std::string* path = stringMember(course, "detailsPath");
  if (!path) return std::nullopt;
  std::optional<Url> url = resolveUrl(origin, *path);
  if (!url || !sameOrigin(*url, origin) || url->path != kScoresPath) return std::nullopt;
  return url;
}

Json mergeAssignments(Json snapshot, const Json& course, const std::string& id, const Json& assignments) {
  Json merged = Json::array();
  if (const Json* cached = member(snapshot, "assignments"); cached && cached->is_array()) {
    bool allObjects = true;
    for (const Json& a : *cached) allObjects = allObjects && a.is_object();
    if (allObjects) {
      for (const Json& a : *cached) {
        const std::string* courseId = stringMember(a, "courseId");
        // An entry without a text "courseId" counts as another course's and is kept. With cached
        // entries A1, B1, A2, the id of course A and a new A3, the result is B1, A3.
        if (!courseId || *courseId != id) merged.push_back(a);
      }
    }
  }
  const Json* name = member(course, "name");
  for (Json a : assignments) {
    if (name) {
      a["course"] = *name;
    } else {
      // Without a course name, a "course" value that came with the assignment is removed too.
      a.erase("course");
    }
    a["courseId"] = id;
    merged.push_back(std::move(a));
  }
  snapshot["assignments"] = std::move(merged);
  return snapshot;
}

}  // namespace mb::school
