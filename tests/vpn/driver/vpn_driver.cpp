// The headless app of the VPN end-to-end suite. Like Marrowby itself it is
// the executable that runs the helper modes (the helper accepts only its own
// executable as its caller), so its main() hands --vpn-helper,
// --vpn-helper-launch and --vpn-helper-recover to the helper's entry points.
// Otherwise:
//   vpn_driver serve <state directory>
//       runs the VPN service on a plain GLib main loop; reads "<id> <op>
//       [argument]" lines on standard input and writes one JSON line per
//       reply ({"id", "result"|"error"}) and per published status ({"event"}).
//   vpn_driver hold-session <session file> <node JSON file>
//       writes a session for the node as this process and sleeps, so a test
//       can start the helper for it directly.
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/bridge/vpn_contract.h"
#include "app/program.h"
#include "base/async/executor.h"
#include "base/core/app_error.h"
#include "base/core/elevate.h"
#include "base/state/local_state.h"
#include "helper/helper_modes.h"
#include "legacy/importer.h"
#include "proxy/probe.h"
#include "tests/support/files.h"
#include "vpn/session_file.h"
#include "vpn/vpn_controller.h"

namespace {

using mb::Json;

// The test "internet" serves these names.
constexpr const char* kCheckHost = "check.test";
constexpr const char* kMessagingHost = "msg.test";

void emit(const Json& line) {
  const std::string text = mb::writeJson(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

class PrintingEvents : public mb::vpn::VpnEvents {
 public:
  void vpnChanged(const mb::vpn::VpnStatus& status) override {
    emit(Json{{"event", "vpn"}, {"status", mb::bridge::toJson(status)}});
  }
};

struct Driver {
  std::shared_ptr<mb::vpn::VpnController> vpn;
  GMainLoop* loop = nullptr;
  std::string pending;  // standard input not yet split into lines
};

mb::Task<void> perform(Driver* driver, std::string id, std::string op, std::string argument) {
  Json reply{{"id", id}};
  try {
    mb::vpn::VpnController& vpn = *driver->vpn;
    using mb::bridge::toJson;
    if (op == "subscription") {
      reply["result"] = toJson(vpn.subscriptionInfo());
    } else if (op == "setSubscription") {
      reply["result"] = toJson(vpn.setSubscription(argument));
    } else if (op == "clearSubscription") {
      reply["result"] = toJson(vpn.clearSubscription());
    } else if (op == "nodes") {
      reply["result"] = toJson(co_await vpn.nodes());
    } else if (op == "latency") {
      reply["result"] = toJson(co_await vpn.latency());
    } else if (op == "wechat") {
      reply["result"] = toJson(co_await vpn.wechat());
    } else if (op == "connect") {
      reply["result"] = toJson(co_await vpn.connect(argument));
    } else if (op == "disconnect") {
      reply["result"] = toJson(co_await vpn.disconnect());
    } else if (op == "status") {
      reply["result"] = toJson(vpn.status());
    } else if (op == "quit") {
      // As the app quits: the disconnect first, the quit only when it worked.
      reply["result"] = toJson(co_await vpn.disconnect());
      emit(reply);
      g_main_loop_quit(driver->loop);
      co_return;
    } else {
      throw mb::AppError("Unknown driver operation.");
    }
  } catch (...) {
    reply["error"] = mb::describe(std::current_exception());
  }
  emit(reply);
}

gboolean readCommands(gint fd, GIOCondition, gpointer data) {
  auto* driver = static_cast<Driver*>(data);
  char buffer[4096];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n <= 0) {
    g_main_loop_quit(driver->loop);
    return G_SOURCE_REMOVE;
  }
  driver->pending.append(buffer, static_cast<std::size_t>(n));
  for (std::size_t end; (end = driver->pending.find('\n')) != std::string::npos;) {
    std::string line = driver->pending.substr(0, end);
    driver->pending.erase(0, end + 1);
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
    std::string id = line.substr(0, first);
    std::string op = first == std::string::npos ? "" : line.substr(first + 1, second - first - 1);
    std::string argument = second == std::string::npos ? "" : line.substr(second + 1);
    mb::spawn(perform(driver, std::move(id), std::move(op), std::move(argument)));
  }
  return G_SOURCE_CONTINUE;
}

int serve(const std::string& stateDirectory) {
  auto importer = mb::legacy::makeImporter();
  mb::LocalState store(stateDirectory, true, *importer, mb::Json::object());
  PrintingEvents events;
  Driver driver;
  driver.loop = g_main_loop_new(nullptr, FALSE);
  mb::vpn::VpnOptions options{std::filesystem::path(stateDirectory) / "vpn-runtime" / "session.json", kMessagingHost};
  driver.vpn = mb::vpn::VpnController::create(store, events, mb::elevator(), options);
  emit(Json{{"event", "started"}, {"status", mb::bridge::toJson(driver.vpn->status())}});
  g_unix_fd_add(0, G_IO_IN, &readCommands, &driver);
  g_main_loop_run(driver.loop);
  driver.vpn.reset();
  g_main_loop_unref(driver.loop);
  return 0;
}

int holdSession(const std::string& sessionFile, const std::string& nodeFile) {
  const mb::proxy::ProxyNode node = mb::proxy::nodeFromJson(mb::parseJson(mb::test::readFile(nodeFile)));
  mb::vpn::writeSession(sessionFile, node);
  std::puts("ready");
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  mb::proxy::setConnectivityCheckHostForTesting(kCheckHost);
  const std::vector<std::string> args(argv, argv + argc);
  const std::string mode = args.size() > 1 ? args[1] : "";
  const mb::ProcessMode selected = mb::selectMode(args);
  try {
    // The helper modes, chosen by the app's own rules.
    if (const auto* helper = std::get_if<mb::VpnHelperMode>(&selected)) mb::helper::runHelper(helper->sessionFile);
    if (const auto* launch = std::get_if<mb::VpnHelperLaunchMode>(&selected)) {
      mb::helper::launch(launch->sessionFile);
      return 0;
    }
    if (std::holds_alternative<mb::VpnHelperRecoverMode>(selected)) {
      mb::helper::recover();
      return 0;
    }
    if (mode == "serve" && args.size() == 3) return serve(args[2]);
    if (mode == "hold-session" && args.size() == 4) return holdSession(args[2], args[3]);
  } catch (...) {
    const std::string message = mb::describe(std::current_exception()) + "\n";
    std::fwrite(message.data(), 1, message.size(), stderr);
    return 1;
  }
  std::fputs("usage: vpn_driver serve <state directory> | hold-session <file> <node.json>\n", stderr);
  return 2;
}
