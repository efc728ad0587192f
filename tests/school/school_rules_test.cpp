/*
 * Tables of inputs and expected results drive the functions that turn a typed address into a
 * portal origin, trim a user name, build and encode the sign-in form, and handle the course data
 * kept as JSON. Each test stands alone and calls the functions directly, with no portal or shared
 * fixture. The JSON functions differ in how they answer: carryOverAssignments changes its argument
 * in place, mergeAssignments returns a new snapshot to pass on, findCourse gives a null pointer
 * and detailsUrl an empty optional when nothing fits.
 */
#include "school/school_rules.h"

#include <gtest/gtest.h>

#include "base/core/app_error.h"

namespace mb::school {
namespace {

// Folds both outcomes into one string, so a single table can hold accepted and refused addresses.
// Only AppError is caught; an exception of another type still fails the test.
std::string originOrError(const std::string& address) {
  try {
    return portalOrigin(address).toString();
  } catch (const AppError& e) {
    return e.message();
  }
}

// A missing scheme means https, and only lower-case "https" is accepted when one is written. A
// written port stays even when it is 443, and the host keeps its letter case. An "@" is refused
// even with no name before it, and 99999 is above the highest port, 65535.
TEST(SchoolRules, PortalOriginKeepsOnlySchemeHostAndWrittenPort) {
  const char* invalid = "Enter a valid HTTPS school address, username and password.";
  const std::pair<const char*, const char*> cases[] = {
      {"portal.test/guardian/home.html?x=1#top", "https://portal.test"},
      {"portal.test:8443/p", "https://portal.test:8443"},
      {"https://portal.test:443", "https://portal.test:443"},
      {"https://Portal.Test/", "https://Portal.Test"},
      {"https://[::1]:8443/x", "https://[::1]:8443"},
      {"10.0.0.5", "https://10.0.0.5"},
      {"http://portal.test", invalid},
      {"HTTPS://portal.test", invalid},
      {" portal.test", invalid},
      {"https://student@portal.test", invalid},
      {"https://@portal.test", invalid},
      {"https://a:b@portal.test", invalid},
      {"https:///guardian", invalid},
      {"ftp://portal.test", invalid},
      {"", invalid},
      {"portal.test:99999", invalid},
  };
  for (const auto& [address, expected] : cases) EXPECT_EQ(originOrError(address), expected) << address;
}

// A line break is not trimmed and also shields what lies behind it, so "\nstudent\n" comes back
// unchanged. Spaces inside the name stay, and a name made only of separators becomes empty.
TEST(SchoolRules, UserNameTrimsSpaceSeparatorsAndTabsButNotLineBreaks) {
  const std::pair<const char*, const char*> cases[] = {
      {"  student\t", "student"},
      {"\xE3\x80\x80student\xC2\xA0", "student"},  // ideographic space, no-break space (Zs)
      {"stu dent", "stu dent"},
      {"\nstudent\n", "\nstudent\n"},
      {" \t \xE2\x80\x83", ""},
      {"", ""},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(trimUserName(name), expected) << name;
}

// The page's fields are the base. Credentials and translator fields replace what the page sent, so
// "x" becomes "student" and "z" becomes empty, while a default such as serviceName is set only
// when absent, so "Custom" survives.
TEST(SchoolRules, SignInFormOverwritesCredentialsAndAddsMissingDefaults) {
  Json answer = {{"signIn", true},
                 {"fields", {{"pstoken", "t"}, {"account", "x"}, {"pw", "y"}, {"serviceName", "Custom"},
                             {"translatorpw", "z"}}}};
  Form form = signInForm(answer, "student", "pass word");
  EXPECT_EQ(form, (Form{{"pstoken", "t"},
                        {"account", "student"},
                        {"pw", "pass word"},
                        {"dbpw", "pass word"},
                        {"translator_username", ""},
                        {"translator_password", ""},
                        {"translator_ldappassword", ""},
                        {"translatorpw", ""},
                        {"serviceName", "Custom"},
                        {"pcasServerUrl", "/"},
                        {"credentialType", "User Id and Password Credential"}}));
  // Pairs come out in byte order of their names, which puts "translator_username" before
  // "translatorpw" because "_" sorts below "p". A space becomes %20, not "+", and an empty value
  // keeps its "=".
  EXPECT_EQ(encodeForm(form),
            "account=student&credentialType=User%20Id%20and%20Password%20Credential&dbpw=pass%20word&"
            "pcasServerUrl=%2F&pstoken=t&pw=pass%20word&serviceName=Custom&translator_ldappassword=&"
            "translator_password=&translator_username=&translatorpw=");

  // Fields that are not all texts count as no fields.
  Form bare = signInForm({{"fields", {{"pstoken", "t"}, {"n", 1}}}}, "s", "p");
  // The single number 1 discards the whole object, so the valid pstoken is lost too and
  // serviceName falls back to its default.
  EXPECT_EQ(bare.count("pstoken"), 0u);
  EXPECT_EQ(bare.at("serviceName"), "PS Parent Portal");
  // An answer that is not an object is no error. The 10 entries are the eleven of the first form
  // without pstoken, the only one that came from the page alone.
  EXPECT_EQ(signInForm(Json::array(), "s", "p").size(), 10u);
}

// The cached list is used only when the new snapshot has no "assignments" key and both address and
// user equal the stored account. Addresses are compared as written, so ":443" makes a different
// account. An empty list from the parser still wins over the cache, and a cached value of the
// wrong type is carried as it is.
TEST(SchoolRules, AssignmentsCarryOverOnlyForTheSameAccount) {
  const Json account = {{"baseURL", "https://portal.test"}, {"username", "student"}};
  const Json stored = {{"assignments", Json::array({{{"id", "1"}, {"courseId", "c"}}})}};
  struct Case {
    const char* name;
    Json snapshot;
    std::string base, user;
    Json storedSnapshot;
    Json expected;
  };
  const Case cases[] = {
      {"same account", {{"courses", Json::array()}}, "https://portal.test", "student", stored,
       {{"courses", Json::array()}, {"assignments", stored["assignments"]}}},
      {"other user", {{"courses", Json::array()}}, "https://portal.test", "other", stored,
       {{"courses", Json::array()}}},
      {"other address", {{"courses", Json::array()}}, "https://portal.test:443", "student", stored,
       {{"courses", Json::array()}}},
      {"parser gave assignments", {{"assignments", Json::array()}}, "https://portal.test", "student", stored,
       {{"assignments", Json::array()}}},
      {"nothing cached", Json::object(), "https://portal.test", "student", Json::object(),
       {{"assignments", Json::array()}}},
      {"cached value of another type", Json::object(), "https://portal.test", "student", {{"assignments", 5}},
       {{"assignments", 5}}},
  };
  // Taken by value because the table is const and the call below changes the snapshot in place.
  for (Case c : cases) {
    carryOverAssignments(c.snapshot, account, c.base, c.user, c.storedSnapshot);
    EXPECT_EQ(c.snapshot, c.expected) << c.name;
  }
}

TEST(SchoolRules, CourseLookupAndDetailsPages) {
  Json snapshot = {{"courses",
                    {{{"id", 42}, {"name", "Numeric"}},
                     {{"id", "a"}, {"name", "A"}, {"detailsPath", "/guardian/scores.html?frn=1"}}}}};
  // Ids match as text only, so the number 42 is not found by "42".
  EXPECT_EQ(findCourse(snapshot, "42"), nullptr);
  ASSERT_NE(findCourse(snapshot, "a"), nullptr);
  // A stray 5 in the list gives no match even for the id that stands beside it.
  EXPECT_EQ(findCourse({{"courses", {{{"id", "a"}}, 5}}}, "a"), nullptr);
  EXPECT_EQ(findCourse({{"courses", "a"}}, "a"), nullptr);

  Url origin = portalOrigin("portal.test");
  // A null expectation means no URL. Dot segments are resolved before the path is compared, so the
  // "/../" row passes, while a trailing slash or a path without a leading slash fails. The origin
  // must match exactly, including a written port.
  const std::pair<Json, const char*> paths[] = {
      {"/guardian/scores.html?frn=1&fg=Q1", "https://portal.test/guardian/scores.html?frn=1&fg=Q1"},
      {"/guardian/scores.html", "https://portal.test/guardian/scores.html"},
      {"https://portal.test/guardian/scores.html?x", "https://portal.test/guardian/scores.html?x"},
      {"/guardian/../guardian/scores.html", "https://portal.test/guardian/scores.html"},
      {"/guardian/scores.html/", nullptr},
      {"/guardian/home.html", nullptr},
      {"scores.html?frn=1", nullptr},
      {"https://other.test/guardian/scores.html", nullptr},
      {"https://portal.test:443/guardian/scores.html", nullptr},
      {"http://portal.test/guardian/scores.html", nullptr},
      {7, nullptr},
  };
  for (const auto& [path, expected] : paths) {
    std::optional<Url> url = detailsUrl({{"detailsPath", path}}, origin);
    if (expected) {
      // Must stop the test here, since the next line dereferences the optional.
      ASSERT_TRUE(url) << path;
      EXPECT_EQ(url->toString(), expected);
    } else {
      // The message is built only when the check fails, which is when url holds a value to print.
      EXPECT_FALSE(url) << path << " -> " << url->toString();
    }
  }
}

TEST(SchoolRules, MergingReplacesOneCoursesAssignmentsAndTagsThem) {
  Json courseA = {{"id", "a"}, {"name", "Algebra"}};
  Json courseB = {{"id", "b"}, {"name", nullptr}};
  Json nameless = {{"id", "c"}};
  // A value that is not a list counts as empty, so "junk" is gone after the first merge.
  Json snapshot = {{"courses", Json::array()}, {"assignments", "junk"}};
  snapshot = mergeAssignments(snapshot, courseA, "a", {{{"id", "1"}}, {{"id", "2"}}});
  snapshot = mergeAssignments(snapshot, courseB, "b", {{{"id", "3"}}});
  // Rows 1 and 2 of course "a" are dropped and 4 is appended, so course "b" keeps its row 3 and
  // now comes first.
  snapshot = mergeAssignments(snapshot, courseA, "a", {{{"id", "4"}}});
  // With no "name" key in the course, the parser's own "course" text is removed; a null name, as
  // in courseB, is written as null instead.
  snapshot = mergeAssignments(snapshot, nameless, "c", {{{"id", "5"}, {"course", "From parser"}}});
  EXPECT_EQ(snapshot["assignments"], Json::parse(R"([
    {"id":"3","course":null,"courseId":"b"},
    {"id":"4","course":"Algebra","courseId":"a"},
    {"id":"5","courseId":"c"}])"));
}

}  // namespace
}  // namespace mb::school
