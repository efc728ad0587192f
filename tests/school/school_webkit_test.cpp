// The school client with its real page parser: school-parser.js injected by
// the web host into the interface page, in WebKitGTK under Xvfb, against the
// fake portal in the test's network namespaces and a real gnome-keyring.
// The program also runs every case of school_portal_test.cpp with this
// parser, except the one that locks the run's shared keyring.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "base/async/executor.h"
#include "base/core/app_error.h"
#include "base/core/identity.h"
#include "app/web/browser_host.h"
#include "app/web/school_parser.h"
#include "school/school_rules.h"
#include "tests/support/gui_support.h"
#include "tests/support/page_stub.h"
#include "tests/school/portal_fixture.h"

namespace mb::school::e2e {

// One web host for the whole run, as the app has one.
std::shared_ptr<BrowserHost> host;

// The router's part of the start-up check: app.state with this version.
Task<Json> answerInterface(std::string method, Json) {
  Json reply = Json::object();
  if (method == "app.state") reply["version"] = AppIdentity::version();
  co_return reply;
}

}  // namespace mb::school::e2e

namespace mb::school {
Task<Json> hostParser(std::string kind, Json data) { return parseSchoolPage(*e2e::host, std::move(kind), std::move(data)); }
}  // namespace mb::school

namespace mb::school {
namespace {

using e2e::host;
using test::Outcome;

Task<Json> verify() {
  co_await host->verifyInterface();
  co_await checkSchoolParser(*host);
  co_return Json::object();
}


using SchoolWebKitTest = test::PortalTest;

TEST_F(SchoolWebKitTest, InterfacePassesTheStartUpCheckWithTheFullParser) {
  Outcome o = run(verify());
  EXPECT_EQ(o.error, "");
  o = run(parseSchoolPage(*host, "fields", {{"html", "<form><input name='account'><input type='hidden' name='serviceTicket' "
                                           "value='local-check'></form>"}}));
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(*o.value, (Json{{"signIn", true}, {"fields", {{"account", ""}, {"serviceTicket", "local-check"}}}}));
  // The parser's sentence as the engine reports a thrown string: alone.
  EXPECT_EQ(run(parseSchoolPage(*host, "bogus", Json::object())).error, "Unknown parser kind: bogus");
}

TEST_F(SchoolWebKitTest, SignsInLoadsACourseSyncsAndSignsOut) {
  Outcome signedIn = run(client->connect(signInArgs()));
  ASSERT_EQ(signedIn.error, "");
  EXPECT_EQ((*signedIn.value)["courses"].size(), 3u);
  EXPECT_EQ((*signedIn.value)["schedule"].size(), 4u);
  EXPECT_EQ((*signedIn.value)["courses"][0]["detailsPath"],
            "/guardian/scores.html?frn=004123456&begdate=08/25/2025&enddate=10/31/2025&fg=Q1&schoolid=1");

  Outcome details = run(client->course("123456"));
  ASSERT_EQ(details.error, "");
  EXPECT_EQ((*details.value)["assignments"].size(), 2u);
  EXPECT_EQ(store->value()["snapshot"]["assignments"].size(), 2u);

  Outcome synced = run(client->sync());
  ASSERT_EQ(synced.error, "");
  EXPECT_EQ((*synced.value)["assignments"].size(), 2u);

  EXPECT_EQ(run(client->connect(signInArgs("wrong"))).error, kSignInFailed);
  EXPECT_EQ(storedPassword(), "pass word");

  client->logout();
  EXPECT_FALSE(store->value().contains("school"));
  EXPECT_EQ(storedPassword(), std::nullopt);
}

TEST_F(SchoolWebKitTest, PortalSessionEndingBeforeThePagesFailsTheSignIn) {
  setControl({{"signout_after_login", true}});
  Outcome o = run(client->connect(signInArgs()));
  EXPECT_NE(o.error.find("Sign in again."), std::string::npos) << o.error;
  EXPECT_FALSE(store->value().contains("school"));
}

}  // namespace
}  // namespace mb::school

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The keyring's bus becomes the session bus of everything in the process.
  mb::test::KeyringSession keyring;
  mb::test::PortalTest::sharedKeyring = &keyring;
  mb::test::PortalTest::parserHook = mb::school::hostParser;
  if (::testing::GTEST_FLAG(filter) == "*") ::testing::GTEST_FLAG(filter) = "-*NeverPrompts*";
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("These tests need a display and the fake portal; run them under portal_netns.sh and Xvfb.\n", stderr);
    return 1;
  }
  // The interface of the bundle, with the full parser script.
  auto& host = mb::school::e2e::host;
  mb::test::PageStub page(mb::school::e2e::answerInterface);
  const std::string resources = std::string(MB_SOURCE_DIR) + "/resources/web";
  host = mb::BrowserHost::create(resources, mb::AppIdentity::version(), {mb::readSchoolParser(resources)}, page,
                                 page);
  GtkWidget* window = gtk_offscreen_window_new();
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(host->webView()));
  gtk_widget_show_all(window);
  if (!mb::test::loopUntil([&] { return page.loads != 0; }, std::chrono::seconds(30))) {
    std::fputs("The interface did not load.\n", stderr);
    return 1;
  }
  int status = RUN_ALL_TESTS();
  host.reset();
  gtk_widget_destroy(window);
  return status;
}
