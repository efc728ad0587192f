// Sign-in wall time against the fake portal (no think time), with the real
// page parser: school-parser.js in the web host's WebKitGTK view. The time
// spent in the parser is measured apart, so the rest is the client's own
// HTTPS and bookkeeping (with the two keyring calls on the blocking-call
// pool, against a keyring that holds nothing).
//   school_signin_bench ITERATIONS     (inside portal_netns.sh, under Xvfb)
// Prints "client_ms_per_signin P" and "parser_ms_per_signin Q".
#include <glib.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "base/core/identity.h"
#include "legacy/importer.h"
#include "base/state/local_state.h"
#include "app/web/browser_host.h"
#include "app/web/school_parser.h"
#include "tests/support/page_stub.h"
#include "tests/support/run_until.h"
#include "school/school_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// No keyring: it holds no password and takes every write.
class NoSecrets : public mb::school::SecretBackend {
 public:
  mb::school::SecretLookup lookup(bool) override { return {mb::school::SecretStatus::notFound, {}}; }
  mb::school::SecretStatus update(std::string_view) override { return mb::school::SecretStatus::notFound; }
  mb::school::SecretStatus add(std::string_view) override { return mb::school::SecretStatus::ok; }
  mb::school::SecretStatus remove() override { return mb::school::SecretStatus::notFound; }
};

std::shared_ptr<mb::BrowserHost> host;
Clock::duration parserTime{};

mb::Task<mb::Json> answerInterface(std::string, mb::Json) { co_return mb::Json::object(); }

// The page's parser, timed.
class TimedParser final : public mb::school::PageParser, public mb::school::SyncEvents {
 public:
  mb::Task<mb::Json> parse(std::string kind, mb::Json data) override {
    auto began = Clock::now();
    mb::Json answer = co_await mb::parseSchoolPage(*host, std::move(kind), std::move(data));
    parserTime += Clock::now() - began;
    co_return answer;
  }
  void automaticSyncFinished() override {}
};

mb::school::SignIn signInArgs() { return {"portal.test", "student", "pass word"}; }

}  // namespace

int main(int argc, char** argv) {
  int iterations = argc > 1 ? std::atoi(argv[1]) : 20;
  if (iterations < 1 || !gtk_init_check(nullptr, nullptr)) {
    std::cerr << "usage: school_signin_bench ITERATIONS (with a display)\n";
    return 1;
  }
  mb::test::PageStub page(answerInterface);
  const std::string resources = std::string(MB_SOURCE_DIR) + "/resources/web";
  host = mb::BrowserHost::create(resources, mb::AppIdentity::version(), {mb::readSchoolParser(resources)}, page,
                                 page);
  GtkWidget* window = gtk_offscreen_window_new();
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(host->webView()));
  gtk_widget_show_all(window);
  while (page.loads == 0) g_main_context_iteration(nullptr, TRUE);

  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("school-bench-" + std::to_string(getpid()));
  {
    auto importer = mb::legacy::makeImporter();
    mb::LocalState store(dir, false, *importer, mb::Json::object());
    TimedParser parser;
    mb::school::SchoolClient client(store, std::make_shared<NoSecrets>(), parser, parser, {});
    // One warm-up sign-in (TLS, the page's first parse), not counted.
    mb::test::runUntil(client.connect(signInArgs()));
    parserTime = {};
    auto began = Clock::now();
    for (int i = 0; i < iterations; ++i) mb::test::runUntil(client.connect(signInArgs()));
    auto total = Clock::now() - began;
    auto ms = [&](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count() / iterations; };
    std::cout << "client_ms_per_signin " << ms(total - parserTime) << "\n";
    std::cout << "parser_ms_per_signin " << ms(parserTime) << "\n";
  }
  std::filesystem::remove_all(dir);
  host.reset();
  gtk_widget_destroy(window);
  return 0;
}
