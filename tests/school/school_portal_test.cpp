// The school client against the fake PowerSchool portal over real HTTPS in
// test network namespaces, with a real gnome-keyring and the real page
// parser script.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/core/app_error.h"
#include "base/core/identity.h"
#include "base/core/texts.h"
#include "base/net/bounded_response.h"
#include "school/form_encoding.h"
#include "school/school_rules.h"
#include "tests/school/portal_fixture.h"
#include "tests/support/files.h"
#include "tests/support/time_scale.h"

namespace mb::school {
namespace {

using test::Outcome;

// state() returns a copy, so a value read through it does not follow later changes of the store,
// and a part of it that is to be looped over has to be put in a local first.
class SchoolPortalTest : public test::PortalTest {
 protected:
  Json state() const { return store->value(); }
  void signIn() {
    Outcome o = run(client->connect(signInArgs()));
    ASSERT_EQ(o.error, "");
  }
  // Names a file that does not exist yet. A `hold` switch carries the path to the portal, and a
  // test that wants the held request to go on creates the file. Where it stays missing, the test
  // relies on cancelling the request.
  std::string releaseFile(const std::string& name) const { return (dir->path() / name).string(); }
};

TEST_F(SchoolPortalTest, SignsInSyncsLoadsACourseAndSignsOut) {
  Outcome signedIn = run(client->connect(signInArgs()));
  ASSERT_EQ(signedIn.error, "");
  const Json& snapshot = *signedIn.value;
  ASSERT_EQ(snapshot["courses"].size(), 3u);
  EXPECT_EQ(snapshot["schedule"].size(), 4u);
  EXPECT_EQ(snapshot["attendance"].size(), 2u);
  EXPECT_FALSE(snapshot.contains("assignments"));  // no account was stored to carry assignments over

  // What went over the wire.
  auto posts = requestsTo("/guardian/home.html", "POST");
  ASSERT_EQ(posts.size(), 1u);
  std::string body = test::PortalTest::body(posts[0]);
  // The token cannot be known beforehand, so it is cut out of the body: "&pstoken=" is 9
  // characters long and the 16 after it are the token. The comparison below then requires the same
  // token inside contextData.
  std::string token = body.substr(body.find("&pstoken=") + 9, 16);
  // The whole body is compared, so a missing, extra or reordered field fails as well. " student "
  // is sent without its outer spaces, and the space in the password becomes %20 and not a plus
  // sign.
  EXPECT_EQ(body, "account=student&contextData=ctx-" + token +
                      "&credentialType=User%20Id%20and%20Password%20Credential&dbpw=pass%20word&lang=en&"
                      "ldappassword=&pcasServerUrl=%2F&pstoken=" + token +
                      "&pw=pass%20word&request_locale=en_US&returnUrl=&serviceName=PS%20Parent%20Portal&"
                      "serviceTicket=&translator_ldappassword=&translator_password=&translator_username=&"
                      "translatorpw=");
  EXPECT_EQ(header(posts[0], "Content-Type"), "application/x-www-form-urlencoded");
  // This loop has to stay ahead of the course load further down, whose lookup does send a Referer.
  for (const Json& r : requests()) {
    if (!r.contains("method")) continue;
    EXPECT_EQ(header(r, "User-Agent"), "Marrowby/" + AppIdentity::version()) << r["path"];
    EXPECT_EQ(header(r, "Referer"), "<absent>") << r["path"];
    EXPECT_EQ(r["host"], "portal.test");
  }
  std::string postCookies = header(posts[0], "Cookie");
  EXPECT_NE(postCookies.find("JSESSIONID="), std::string::npos) << postCookies;
  EXPECT_NE(postCookies.find("psaid="), std::string::npos) << postCookies;
  EXPECT_NE(postCookies.find("uiStateCookie=closed"), std::string::npos) << postCookies;
  for (const char* page :
       {"/guardian/myschedule.html", "/guardian/myschedulematrix.html", "/guardian/attendance.html"}) {
    auto gets = requestsTo(page, "GET");
    // One GET for each page means that none was fetched twice, and the cookie must already be in
    // the session before the first of them goes out.
    ASSERT_EQ(gets.size(), 1u) << page;
    EXPECT_NE(header(gets[0], "Cookie").find("lastHref=home"), std::string::npos) << page;
  }

  // What was kept.
  EXPECT_EQ(state()["school"], (Json{{"baseURL", "https://portal.test"}, {"username", "student"}}));
  EXPECT_EQ(state()["snapshot"], snapshot);
  EXPECT_EQ(storedPassword(), "pass word");
  Json onDisk = Json::parse(test::readFile(store->file()));
  // signInArgs() gives the bare host "portal.test"; the stored address has the scheme added.
  EXPECT_EQ(onDisk["school"]["baseURL"], "https://portal.test");
  // Finding the course id shows that the file holds the snapshot as readable text. Without that,
  // not finding the password in the next check would prove little.
  EXPECT_NE(test::readFile(store->file()).find("123456"), std::string::npos);
  EXPECT_EQ(test::readFile(store->file()).find("pass word"), std::string::npos);
  ASSERT_TRUE(client->session());

  // Course details: the scores page, then the assignment lookup.
  Outcome details = run(client->course("123456"));
  ASSERT_EQ(details.error, "");
  EXPECT_EQ(details.value->contains("lookup"), false);
  ASSERT_EQ((*details.value)["assignments"].size(), 2u);
  // The caller asked for one course and gets its assignments without a courseId. The cached copies
  // checked below do carry it, because the cache mixes the assignments of several courses.
  EXPECT_EQ((*details.value)["assignments"][0].contains("courseId"), false);
  auto lookups = requestsTo("/ws/xte/assignment/lookup", "POST");
  ASSERT_EQ(lookups.size(), 1u);
  // The dates match the scores page's begdate and enddate in another form: 08/25/2025 becomes
  // 2025-8-25, without the zero in front of the month.
  EXPECT_EQ(test::PortalTest::body(lookups[0]),
            R"({"end_date":"2025-10-31","section_ids":[123456],"start_date":"2025-8-25","student_ids":[7890]})");
  EXPECT_EQ(header(lookups[0], "Content-Type"), "application/json;charset=UTF-8");
  EXPECT_EQ(header(lookups[0], "Referer"),
            "https://portal.test/guardian/scores.html?frn=004123456&begdate=08/25/2025&enddate=10/31/2025&fg=Q1"
            "&schoolid=1");
  Json cached = state()["snapshot"]["assignments"];
  ASSERT_EQ(cached.size(), 2u);
  EXPECT_EQ(cached[0]["course"], "Algebra II");
  EXPECT_EQ(cached[0]["courseId"], "123456");

  // A manual sync signs in again and keeps the cached assignments.
  Outcome synced = run(client->sync());
  ASSERT_EQ(synced.error, "");
  EXPECT_EQ((*synced.value)["assignments"], cached);
  // One POST came from connect() and one from sync(), so the sync did not simply reuse the session
  // that was still open.
  EXPECT_EQ(requestsTo("/guardian/home.html", "POST").size(), 2u);

  // Signing out forgets everything.
  client->logout();
  EXPECT_FALSE(state().contains("school"));
  EXPECT_EQ(state()["snapshot"], SchoolStore::emptySnapshot());
  EXPECT_EQ(storedPassword(), std::nullopt);
  EXPECT_FALSE(client->session());
  // The two refusals differ: a sync lacks a stored account, while a course load lacks a session.
  EXPECT_EQ(run(client->sync()).error, kConnectFirst);
  EXPECT_EQ(run(client->course("123456")).error, kRefreshFirst);
  client->logout();  // nothing left to delete is still a success
}

TEST_F(SchoolPortalTest, FailedSignInsChangeNothing) {
  struct Case {
    const char* name;
    Json control;
    SignIn args;
    const char* error;
  };
  // The cases run in one fixture on an empty state, so each must leave it empty for the next. Port
  // 443 is the default for https, yet writing it out makes a redirect count as leaving the origin.
  // A chunked body announces no length, so its excess shows only while it is read, and the error
  // differs from that of a declared length.
  const Case cases[] = {
      {"wrong password", Json::object(), signInArgs("wrong"), kSignInFailed},
      {"redirect off the origin", {{"redirects", {{"/guardian/myschedule.html", "https://other.test/public/"}}}},
       signInArgs(), kHttpsRequestFailed},
      {"redirect to another port", {{"redirects", {{"/public/", "https://portal.test:443/public/"}}}}, signInArgs(),
       kHttpsRequestFailed},
      {"oversized page", {{"redirects", {{"/public/", "/test/body?size=4194305&chunked=1"}}}}, signInArgs(),
       kHttpsResponseTooLarge},
      {"oversized declared page", {{"redirects", {{"/public/", "/test/body?size=4194305"}}}}, signInArgs(),
       kHttpsRequestFailed},
      {"Latin-1 page", {{"redirects", {{"/public/", "/test/latin1"}}}}, signInArgs(),
       kUnsupportedEncoding},
      // The parser's own sentence, as it stands (no engine's "Error: ").
      {"portal session ends before the pages", {{"signout_after_login", true}}, signInArgs(),
       "The school session ended before the schedule could be read. Sign in again."},
      {"http address", Json::object(), {"http://portal.test", "s", "p"}, kInvalidInput},
      {"blank user name", Json::object(), {"portal.test", " \t", "p"}, kInvalidInput},
      {"empty password", Json::object(), {"portal.test", "s", ""}, kInvalidInput},
  };
  for (const Case& c : cases) {
    setControl(c.control);
    Outcome o = run(client->connect(c.args));
    EXPECT_EQ(o.error, c.error) << c.name;
    // A failed attempt has to give up its place, or the next case would be refused as already in
    // progress.
    EXPECT_FALSE(client->attemptInProgress()) << c.name;
    EXPECT_FALSE(state().contains("school")) << c.name;
    EXPECT_EQ(storedPassword(), std::nullopt) << c.name;
    EXPECT_FALSE(client->session()) << c.name;
  }
}

TEST_F(SchoolPortalTest, MissingAttendancePageStillGivesASnapshot) {
  // Only the attendance request fails here. The sign-in still succeeds, and the field stays an
  // array, so code that loops over it needs no special case.
  setControl({{"attendance_status", 500}});
  Outcome o = run(client->connect(signInArgs()));
  ASSERT_EQ(o.error, "");
  EXPECT_EQ((*o.value)["attendance"], Json::array());
  EXPECT_EQ((*o.value)["unreadable"], Json::array({"attendance"}));  // not "no absences"
  EXPECT_EQ((*o.value)["courses"].size(), 3u);
}

// The portal's pages in the markup real portals serve: the grades table of
// the quick lookup with a student switcher beside it, the week as named
// cells, the matrix by course name, the attendance grid without years and
// the scores page whose lookup lives in its Angular markers.
const Json kRealPages = {
    {"/guardian/home.html", "home_portal.html"},
    {"/guardian/myschedule.html", "myschedule_portal.html"},
    {"/guardian/myschedulematrix.html", "myschedulematrix_portal.html"},
    {"/guardian/attendance.html", "attendance_portal.html"},
    {"/ws/xte/assignment/lookup", "lookup_portal.json"},
};

TEST_F(SchoolPortalTest, SignsInToAPortalServingRealMarkup) {
  setControl({{"pages", kRealPages}});
  Outcome o = run(client->connect(signInArgs()));
  ASSERT_EQ(o.error, "");
  const Json& snapshot = *o.value;
  // The key is absent, and not an empty list, when every page could be read.
  EXPECT_FALSE(snapshot.contains("unreadable"));
  std::vector<std::string> grades;
  // The default "-" stands for a course without a grade, which is how "Advisory -" comes about
  // below.
  for (const Json& c : snapshot["courses"]) grades.push_back(c.value("name", "") + " " + c.value("grade", "-"));
  EXPECT_EQ(grades, (std::vector<std::string>{"Chemistry Honors A-", "World History B+", "Advisory -"}));
  EXPECT_EQ(snapshot["schedule"].size(), 5u);
  EXPECT_EQ(snapshot["schedule"][0]["courseId"], "5101");
  std::vector<std::string> attendance;
  for (const Json& a : snapshot["attendance"]) attendance.push_back(a.value("date", "") + " " + a.value("status", ""));
  // The order is part of the check: 2025-09-16 stands before 2025-09-11, so nothing on the way may
  // sort the entries by date.
  EXPECT_EQ(attendance, (std::vector<std::string>{"2025-09-09 Absent", "2025-09-16 Medical Appointment",
                                                  "2025-09-11 Tardy", "2026-01-06 Excused Absence",
                                                  "2026-01-06 ZQ"}));
  EXPECT_EQ(state()["snapshot"], snapshot);

  Outcome details = run(client->course("5101"));
  ASSERT_EQ(details.error, "");
  auto lookups = requestsTo("/ws/xte/assignment/lookup", "POST");
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(test::PortalTest::body(lookups[0]),
            R"({"end_date":"2025-10-31","section_ids":[5101],"start_date":"2025-8-25","student_ids":[7890]})");
  const Json& assignments = (*details.value)["assignments"];
  ASSERT_EQ(assignments.size(), 3u);
  // Work that was handed in but has no score yet keeps a null score, which must not turn into 0 or
  // into "not collected".
  EXPECT_EQ(assignments[1]["score"], nullptr);
  EXPECT_EQ(assignments[1]["collected"], true);

  // The older server-rendered scores table: no lookup, the assignments
  // straight from the page.
  Json pages = kRealPages;
  pages["/guardian/scores.html"] = "scores_2015.html";
  setControl({{"pages", pages}});
  details = run(client->course("5102"));
  ASSERT_EQ(details.error, "");
  // The count is still the 1 from the first course, so this page was read without asking for a
  // lookup.
  EXPECT_EQ(requestsTo("/ws/xte/assignment/lookup", "POST").size(), 1u);
  EXPECT_EQ((*details.value)["assignments"].size(), 4u);
  // The cache holds the 3 assignments of course 5101 and the 4 of course 5102, so loading one
  // course leaves the other's in place.
  EXPECT_EQ(state()["snapshot"]["assignments"].size(), 7u);
}

TEST_F(SchoolPortalTest, SignsInWhenTheTextBoundFallsInsideACharacter) {
  // The course's name is 1999 letters and an emoji, so the parser's bound
  // of 2000 UTF-16 units falls between the emoji's halves.
  setControl({{"pages", {{"/guardian/home.html", "home_long_name.html"}}}});
  Outcome o = run(client->connect(signInArgs()));
  ASSERT_EQ(o.error, "");
  ASSERT_EQ((*o.value)["courses"].size(), 1u);
  // The emoji takes units 2000 and 2001, so the cut leaves its first half at the end. Half a pair
  // has no valid UTF-8 form, and the name must come out as the 1999 letters alone.
  EXPECT_EQ((*o.value)["courses"][0]["name"], std::string(1999, 'a'));
  EXPECT_EQ((*o.value)["schedule"].size(), 4u);
  EXPECT_EQ((*o.value)["attendance"].size(), 2u);
  EXPECT_EQ(state()["snapshot"], *o.value);
}

TEST_F(SchoolPortalTest, AnUnrecognisedSchedulePageIsMarkedAndTheSignInStands) {
  Json pages = kRealPages;
  pages["/guardian/myschedule.html"] = "myschedule_list.html";
  setControl({{"pages", pages}});
  Outcome o = run(client->connect(signInArgs()));
  ASSERT_EQ(o.error, "");
  // The empty schedule is named as unreadable, while the other pages, the account and the password
  // are kept as after any successful sign-in.
  EXPECT_EQ((*o.value)["unreadable"], Json::array({"schedule"}));
  EXPECT_EQ((*o.value)["schedule"], Json::array());
  EXPECT_EQ((*o.value)["courses"].size(), 3u);
  EXPECT_EQ((*o.value)["attendance"].size(), 5u);
  EXPECT_EQ(state()["school"]["username"], "student");
  EXPECT_EQ(storedPassword(), "pass word");
}

TEST_F(SchoolPortalTest, RequestsStayOnTheOriginWithinTheSizeLimit) {
  struct Case {
    const char* name;
    const char* origin;
    const char* path;
    const char* error;  // "" when the request succeeds
    std::size_t size;   // of the successful body
    // Setting this apart from `origin` separates two checks: the session's rule for following
    // redirects, and the request's own look at the address where it ended.
    const char* sessionOrigin = nullptr;  // the origin the session's redirects keep to, when not `origin`
  };
  // The limit is 4 * 1024 * 1024 = 4194304 bytes, and a body of exactly that size still passes. An
  // address outside the origin is refused with kOutsideServer, while a redirect that the session
  // will not follow gives kHttpsRequestFailed.
  const Case cases[] = {
      {"exactly the limit", "https://portal.test", "/test/body?size=4194304", "", 4194304},
      {"exactly the limit, chunked", "https://portal.test", "/test/body?size=4194304&chunked=1", "", 4194304},
      {"one byte more, declared", "https://portal.test", "/test/body?size=4194305", kHttpsRequestFailed, 0},
      {"one byte more, chunked", "https://portal.test", "/test/body?size=4194305&chunked=1", kHttpsResponseTooLarge,
       0},
      {"empty body", "https://portal.test", "/test/empty", "", 0},
      {"full URL on the origin", "https://portal.test", "https://portal.test/test/empty", "", 0},
      {"full URL on another port", "https://portal.test", "https://portal.test:443/test/empty", kOutsideServer, 0},
      {"full URL over http", "https://portal.test", "http://portal.test/test/empty", kOutsideServer, 0},
      {"another host", "https://portal.test", "https://other.test/test/empty", kOutsideServer, 0},
      {"redirect on the origin", "https://portal.test", "/test/redirect?to=/test/empty", "", 0},
      {"redirect to another host", "https://portal.test", "/test/redirect?to=https://other.test/test/empty",
       kHttpsRequestFailed, 0},
      {"port written, redirect without it", "https://portal.test:443",
       "/test/redirect?to=https://portal.test/test/empty", kHttpsRequestFailed, 0},
      // The request checks where it ended whatever the session let it follow.
      {"followed off the origin", "https://portal.test", "/test/redirect?to=https://portal.test:443/test/empty",
       "The school redirected outside its trusted origin.", 0, "https://portal.test:443"},
      {"Latin-1 text", "https://portal.test", "/test/latin1", kUnsupportedEncoding, 0},
  };
  for (const Case& c : cases) {
    Url origin = *parseUrl(c.origin);
    auto session = schoolSession(*parseUrl(c.sessionOrigin ? c.sessionOrigin : c.origin), SchoolTimeouts{});
    // run() takes a Task<Json>, so the text is reduced to its size. The lambda captures nothing
    // and gets the fetch as a parameter, which the coroutine frame owns; captures would live in
    // the lambda object instead.
    auto task = [](Task<std::string> fetch) -> Task<Json> {
      std::string text = co_await std::move(fetch);
      // Filled by assignment, and not by a braced initialiser, for the compiler reason given at
      // writeRequest() in the fixture.
      Json result = Json::object();
      result["size"] = text.size();
      co_return result;
    };
    PortalRequest get;
    get.path = c.path;
    Outcome o = run(task(request(PortalLink{session, origin, nullptr}, std::move(get))));
    EXPECT_EQ(o.error, c.error) << c.name;
    // A failed request has no value, so the 0 given as size in the failing cases is not compared.
    if (o.value) {
      EXPECT_EQ((*o.value)["size"], c.size) << c.name;
    }
  }
  // The off-origin request was never sent.
  for (const Json& r : requests()) EXPECT_NE(r.value("host", ""), "other.test");
}

TEST_F(SchoolPortalTest, StalledResponseEndsAtTheIdleTimeout) {
  // The portal stalls, and the whole request may last, an hour: only the
  // one-second idle timeout can end the request within the bound below.
  Url origin = *parseUrl("https://portal.test");
  auto session = schoolSession(origin, SchoolTimeouts{std::chrono::seconds(1), std::chrono::hours(1)});
  auto task = [](Task<std::string> fetch) -> Task<Json> {
    co_await std::move(fetch);
    co_return Json::object();
  };
  PortalRequest get;
  get.path = "/test/stall?seconds=3600";
  auto began = std::chrono::steady_clock::now();
  Outcome o = run(task(request(PortalLink{session, origin, nullptr}, std::move(get))));
  EXPECT_NE(o.error, "");
  // run() would itself wait for 60 seconds before it reports a failure, so the tighter bound needs
  // its own clock.
  EXPECT_LT(std::chrono::steady_clock::now() - began, test::scaled(std::chrono::seconds(10)));
}

TEST_F(SchoolPortalTest, SignOutWhileThePortalHoldsTheSignInCancelsIt) {
  setControl({{"hold", {{"/guardian/home.html", releaseFile("release")}}}});
  auto attempt = start(client->connect(signInArgs()));
  // Waiting for the portal's word makes sure that the sign-in is really under way there; a
  // sign-out right after start() might cancel it before anything was sent.
  ASSERT_TRUE(waitFor([&] { return loggedEvent("holding", "/guardian/home.html"); }));
  // The second attempt is refused without disturbing the first, which is still there for logout()
  // to cancel.
  EXPECT_EQ(run(client->connect(signInArgs())).error, kInProgress);
  client->logout();
  ASSERT_TRUE(waitFor([&] { return attempt->done; }));
  EXPECT_EQ(attempt->error, "The operation was cancelled.");
  EXPECT_FALSE(state().contains("school"));
  EXPECT_EQ(storedPassword(), std::nullopt);
  // The portal must see the connection go, so cancelling has to end the transfer itself and not
  // just the waiting task.
  EXPECT_TRUE(waitFor([&] { return loggedEvent("closed", "/guardian/home.html"); }));
}

TEST_F(SchoolPortalTest, FailedStateWriteRestoresThePreviousPassword) {
  signIn();
  ASSERT_EQ(storedPassword(), "pass word");
  // The state file can no longer be replaced: a directory stands in its way.
  std::filesystem::remove(store->file());
  // The subdirectory turns the state file's own path into a directory. Unlike a permission bit,
  // this stops a file from being renamed onto it even for root.
  std::filesystem::create_directories(store->file() / "blocker");

  // The portal's password changes along with the one entered, so that the attempt can get past the
  // sign-in and fail at the state write.
  setControl({{"password", "new password"}});
  Outcome o = run(client->connect(signInArgs("new password")));
  EXPECT_NE(o.error, "");
  EXPECT_EQ(storedPassword(), "pass word");

  // With no password before, the item is removed again.
  ASSERT_TRUE(keys().secretTool({"clear", "service", PasswordVault::kService}).empty());
  o = run(client->connect(signInArgs("new password")));
  EXPECT_NE(o.error, "");
  EXPECT_EQ(storedPassword(), std::nullopt);
}

TEST_F(SchoolPortalTest, AutomaticSyncNeverPromptsAndSkipsWithoutAnAccount) {
  // No stored account: no keyring access and no request at all.
  client->startAutomaticSync();
  // The condition is never true, so this simply turns the main context for a second and gives an
  // unwanted sync time to show itself.
  waitFor([] { return false; }, std::chrono::seconds(1));
  EXPECT_EQ(secrets->calls(), 0);
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(client->automaticTaskRunning());

  // A stored account and a locked keyring: the task ends quietly.
  signIn();
  // With the timer stopped, the startAutomaticSync() below starts a task again, as the ASSERT
  // after it requires.
  client->stopAutomaticTimer();
  std::size_t posts = requestsTo("/guardian/home.html", "POST").size();
  // The lock comes after signIn(), which needs an open keyring to store the password.
  keys().lockLogin();
  int notified = 0;
  onAutomaticSync = [&] { ++notified; };
  client->startAutomaticSync();
  // The main context has not turned since the start, so the task must count as running as soon as
  // startAutomaticSync() returns.
  ASSERT_TRUE(client->automaticTaskRunning());
  ASSERT_TRUE(waitFor([&] { return !client->automaticTaskRunning(); }));
  // A sync that ends without success does not report itself as finished.
  EXPECT_EQ(notified, 0);
  EXPECT_EQ(requestsTo("/guardian/home.html", "POST").size(), posts);
  EXPECT_EQ(keys().busLog().find("org.gnome.keyring.SystemPrompter"), std::string::npos);

  // Signing out cannot delete the locked item: the account stays.
  try {
    client->logout();
    ADD_FAILURE() << "logout succeeded";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "Could not delete the saved password.");
  }
  // The account has to stay as long as its password cannot be deleted; otherwise the keyring would
  // keep a password that no account refers to. The session is dropped all the same.
  EXPECT_TRUE(state().contains("school"));
  EXPECT_FALSE(client->session());
}

TEST_F(SchoolPortalTest, AutomaticSyncRunsOnceAtStartAndOnEveryTick) {
  signIn();
  // The second option is the time between automatic syncs, kept short so that a tick falls within
  // the test.
  restart({SchoolTimeouts{}, std::chrono::milliseconds(3000)});
  std::vector<Json> notified;
  std::vector<std::size_t> postsSoFar;  // sign-in POSTs seen by the portal at each notification
  onAutomaticSync = [&] {
    notified.push_back(store->value()["snapshot"]);
    postsSoFar.push_back(requestsTo("/guardian/home.html", "POST").size());
  };
  client->startAutomaticSync();
  client->startAutomaticSync();  // once per run: no second timer, no second task
  // Two whole sign-ins and syncs, one after the other.
  ASSERT_TRUE(waitFor([&] { return notified.size() == 2; }, std::chrono::seconds(60)));
  // The log count runs on across restart(): signIn() made POST 1, the sync at the start made POST
  // 2 and the first tick made POST 3. A second task from the repeated start would show up as extra
  // POSTs.
  EXPECT_EQ(postsSoFar, (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(notified[0]["courses"].size(), 3u);
  EXPECT_TRUE(client->session());
  // onAutomaticSync refers to locals of this body, so no further sync may report once the body has
  // ended.
  client->stopAutomaticTimer();
  client->cancelAutomaticAttempt();
}

TEST_F(SchoolPortalTest, StudentSignInAbortsARunningAutomaticSync) {
  signIn();
  restart();
  setControl({{"hold", {{"/guardian/home.html", releaseFile("release")}}}});
  int notified = 0;
  onAutomaticSync = [&] { ++notified; };
  client->startAutomaticSync();
  ASSERT_TRUE(waitFor([&] { return loggedEvent("holding", "/guardian/home.html"); }));
  EXPECT_TRUE(client->attemptInProgress());
  // What the page's sign-in does: cancel the automatic attempt, then sign in.
  client->cancelAutomaticAttempt();
  // The hold is still set and its file was never written, so this sign-in relies on the portal
  // holding just the first request.
  Outcome o = run(client->connect(signInArgs()));
  EXPECT_EQ(o.error, "");
  EXPECT_TRUE(waitFor([&] { return loggedEvent("closed", "/guardian/home.html"); }));
  EXPECT_EQ(notified, 0);
  EXPECT_FALSE(client->automaticTaskRunning());
  client->stopAutomaticTimer();
}

TEST_F(SchoolPortalTest, CourseLoadsAndSyncsGiveWayOnlyToAnAutomaticSync) {
  signIn();
  restart();
  // restart() gave a client without a session. Without this sync, the course loads below would be
  // refused for that reason and not for the attempt in progress.
  ASSERT_EQ(run(client->sync()).error, "");  // a session for this run

  // A manual sign-in in progress: course loads and syncs are refused at once.
  setControl({{"hold", {{"/guardian/home.html", releaseFile("manual")}}}});
  auto manual = start(client->connect(signInArgs()));
  ASSERT_TRUE(waitFor([&] { return loggedEvent("holding", "/guardian/home.html"); }));
  // The same situation gives a course load and a sync different messages, and neither may cancel a
  // sign-in that the student started.
  EXPECT_EQ(run(client->course("123456")).error, kWaitForSync);
  EXPECT_EQ(run(client->sync()).error, kInProgress);
  test::writeFile(releaseFile("manual"), "");
  ASSERT_TRUE(waitFor([&] { return manual->done; }));
  EXPECT_EQ(manual->error, "");

  // An automatic sync in progress is cancelled and the course loads.
  setControl({{"hold", {{"/guardian/home.html", releaseFile("automatic")}}}});
  client->startAutomaticSync();
  // A "holding" entry is already in the log from the manual attempt, so the wait counts POSTs
  // instead: signIn() 1, sync() 2, the manual sign-in 3 and the automatic sync 4.
  ASSERT_TRUE(waitFor([&] { return requestsTo("/guardian/home.html", "POST").size() == 4; }));
  Outcome details = run(client->course("123456"));
  EXPECT_EQ(details.error, "");
  EXPECT_FALSE(client->attemptInProgress());
  EXPECT_FALSE(client->automaticTaskRunning());
  client->stopAutomaticTimer();
}

TEST_F(SchoolPortalTest, CourseDetailsCases) {
  signIn();
  // Extra courses to reach the refusals.
  Json snapshot = state()["snapshot"];
  auto addCourse = [&](Json course) { snapshot["courses"].push_back(std::move(course)); };
  addCourse({{"id", 77}, {"name", "Numeric id"}, {"detailsPath", "/guardian/scores.html?frn=001000077"}});
  addCourse({{"id", "slash"}, {"name", "S"}, {"detailsPath", "/guardian/scores.html/?frn=001"}});
  addCourse({{"id", "home"}, {"name", "H"}, {"detailsPath", "/guardian/home.html"}});
  addCourse({{"id", "other"}, {"name", "O"}, {"detailsPath", "https://other.test/guardian/scores.html"}});
  addCourse({{"id", "nameless"}, {"detailsPath", "/guardian/scores.html?frn=001555555&fg=Q1"}});
  // The changed snapshot goes straight into the store, where the client looks courses up, so no
  // portal page has to list these courses.
  store->set("snapshot", snapshot);

  // The id is stored as the number 77 and asked for as the text "77". The two do not match, so the
  // course counts as unknown although its details path is good.
  EXPECT_EQ(run(client->course("77")).error, kRefreshFirst);
  for (const char* id : {"slash", "home", "other"}) EXPECT_EQ(run(client->course(id)).error, kNoDetailsPage) << id;

  // Valid JSON is not enough: an object is refused, whereas the empty list in the next step is a
  // proper answer with no assignments.
  setControl({{"lookup_reply", "{}"}});
  EXPECT_EQ(run(client->course("123456")).error, kInvalidAssignments);
  setControl({{"lookup_reply", "[]"}});
  Outcome empty = run(client->course("123456"));
  ASSERT_EQ(empty.error, "");
  EXPECT_EQ((*empty.value)["assignments"], Json::array());
  setControl(Json::object());

  // A twice and B once: B's stay in front, A's appear once.
  ASSERT_EQ(run(client->course("123456")).error, "");
  ASSERT_EQ(run(client->course("123789")).error, "");
  // Traced by courseId, the cache goes from 123456 twice, to 123456 twice and 123789 twice, to
  // 123789 twice and 123456 twice: a reload takes the course's old entries out and appends the new
  // ones.
  ASSERT_EQ(run(client->course("123456")).error, "");
  std::vector<std::string> order;
  Json merged = state()["snapshot"]["assignments"];
  for (const Json& a : merged) order.push_back(a["courseId"]);
  EXPECT_EQ(order, (std::vector<std::string>{"123789", "123789", "123456", "123456"}));

  Outcome nameless = run(client->course("nameless"));
  ASSERT_EQ(nameless.error, "");
  merged = state()["snapshot"]["assignments"];
  for (const Json& a : merged) {
    if (a["courseId"] == "nameless") {
      // A course without a name leaves the field out, and does not store an empty or null one.
      EXPECT_FALSE(a.contains("course"));
    }
  }
  // The refused and failed loads above must have been counted down too, not only the successful
  // ones.
  EXPECT_EQ(client->courseLoads(), 0);
}

// A portal that cuts a title at a count of UTF-16 units writes half a
// character as a lone escape: the course still loads, the half read as
// U+FFFD, and a whole pair stays the character it names.
TEST_F(SchoolPortalTest, ACourseLoadsWhenAnAssignmentTitleHoldsHalfACharacter) {
  signIn();
  struct Case {
    const char* name;   // as the portal's JSON writes it
    const char* title;  // as the course reads it
  } cases[] = {
      {R"(Worksheet \ud83d)", "Worksheet \uFFFD"},
      {R"(\udc00Quiz)", "\uFFFDQuiz"},
      {R"(Worksheet \ud83d\ude00)", "Worksheet \U0001F600"},
  };
  // The raw strings keep the escapes as text, so it is the client that decodes them. For the whole
  // pair, 0xD83D gives 0x3D * 0x400 = 0xF400 and 0xDE00 gives 0x200; with 0x10000 added, that
  // makes U+1F600.
  for (const Case& c : cases) {
    setControl({{"lookup_reply", std::string(R"([{"_name":"assignment","_id":5001,"_assignmentsections":[{"name":")") +
                                     c.name + R"(","duedate":"2025-09-12","_assignmentscores":[]}]}])"}});
    Outcome loaded = run(client->course("123456"));
    ASSERT_EQ(loaded.error, "") << c.name;
    ASSERT_EQ((*loaded.value)["assignments"].size(), 1u) << c.name;
    EXPECT_EQ((*loaded.value)["assignments"][0]["title"], c.title) << c.name;
  }
}

TEST_F(SchoolPortalTest, SignInDuringALookupDropsTheCourseResult) {
  signIn();
  Json before = state()["snapshot"];
  setControl({{"hold", {{"/ws/xte/assignment/lookup", releaseFile("release")}}}});
  auto load = start(client->course("123456"));
  ASSERT_TRUE(waitFor([&] { return loggedEvent("holding", "/ws/xte/assignment/lookup"); }));
  EXPECT_EQ(client->courseLoads(), 1);
  // Unlike a second sign-in, a course load does not block connect(); the load is the one that
  // gives way.
  Outcome again = run(client->connect(signInArgs()));
  ASSERT_EQ(again.error, "");
  ASSERT_TRUE(waitFor([&] { return load->done; }));
  EXPECT_EQ(load->error, "The operation was cancelled.");
  // An account was already stored, so the new snapshot carries an assignments list over. It is
  // empty because the cancelled load added nothing, neither before nor after the sign-in.
  EXPECT_EQ(state()["snapshot"]["assignments"], Json::array());
  EXPECT_EQ(client->courseLoads(), 0);
}

TEST_F(SchoolPortalTest, HandsOutThePortalCookiesOfThisRunsSessionOnly) {
  EXPECT_FALSE(client->cookies().has_value());
  signIn();
  std::optional<std::vector<HttpCookie>> jar = client->cookies();
  ASSERT_TRUE(jar);
  // Returns a pointer into `jar`, which therefore must not change while the results are in use.
  auto find = [&](const std::string& name) -> const HttpCookie* {
    for (const HttpCookie& c : *jar) {
      if (c.name == name) return &c;
    }
    return nullptr;
  };
  const HttpCookie* session = find("JSESSIONID");
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->domain, "portal.test");  // host-only, without libcurl's HttpOnly marker
  EXPECT_TRUE(session->httpOnly);
  EXPECT_FALSE(session->includeSubdomains);
  const HttpCookie* psaid = find("psaid");
  ASSERT_NE(psaid, nullptr);
  EXPECT_EQ(psaid->domain, ".portal.test");  // a Domain cookie keeps its leading dot
  EXPECT_TRUE(psaid->includeSubdomains);
  // This local hides the fixture's state() for the rest of the test.
  const HttpCookie* state = find("uiStateCookie");
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->path, "/guardian");

  restart();  // a new run has no session until it signs in
  EXPECT_FALSE(client->cookies().has_value());
  signIn();
  EXPECT_TRUE(client->cookies());
  // Signing out has to take the cookies away within the same run, not only at the next start.
  client->logout();
  EXPECT_FALSE(client->cookies().has_value());
}

TEST_F(SchoolPortalTest, SnapshotSurvivesARestartButTheSessionDoesNot) {
  signIn();
  Json snapshot = state()["snapshot"];
  restart();
  EXPECT_EQ(store->value()["snapshot"], snapshot);
  EXPECT_EQ(client->account(), (Account{"https://portal.test", "student"}));
  // The snapshot still lists the course, so the refusal comes from the missing session alone.
  EXPECT_EQ(run(client->course("123456")).error, kRefreshFirst);
  // No password is passed in: the sync takes it from the keyring and the address from the state
  // file, and the session it opens makes the same course load succeed.
  Outcome synced = run(client->sync());
  ASSERT_EQ(synced.error, "");
  EXPECT_EQ(run(client->course("123456")).error, "");
}

}  // namespace
}  // namespace mb::school
