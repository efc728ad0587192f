// The VPN service against a scripted helper on the control socket, a fake
// administrator prompt, and the small test internet (subscription server,
// messaging website, one real Shadowsocks server for latency). Each test runs
// in network and mount namespaces of its own.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/async/executor.h"
#include "base/async/timer.h"
#include "base/core/app_error.h"
#include "base/core/elevate.h"
#include "base/state/local_state.h"
#include "legacy/importer.h"
#include "proxy/probe.h"
#include "tests/support/child_process.h"
#include "tests/support/error_of.h"
#include "tests/support/files.h"
#include "tests/support/run_until.h"
#include "tests/vpn/helper_statuses.h"
#include "tests/vpn/test_internet.h"
#include "vpn/control_client.h"
#include "vpn/helper_status.h"
#include "vpn/helper_command.h"
#include "vpn/vpn_controller.h"

namespace mb::vpn {
namespace {

using namespace std::chrono_literals;
using test::Child;

const std::string kSubscription = R"({"proxies":[
  {"name":"good","type":"ss","server":"127.0.0.1","port":8388,"cipher":"chacha20-ietf-poly1305","password":"ss-pw"},
  {"name":"rc4","type":"ss","server":"127.0.0.1","port":8388,"cipher":"rc4-md5","password":"x"},
  {"name":"closed-1","type":"ss","server":"127.0.0.1","port":9,"cipher":"aes-128-gcm","password":"x"},
  {"name":"closed-2","type":"trojan","server":"127.0.0.1","port":9,"password":"x"},
  {"name":"socks","type":"socks5","server":"127.0.0.1","port":1080},
  {"name":"closed-3","type":"ss","server":"127.0.0.1","port":9,"cipher":"aes-256-gcm","password":"x"},
  {"name":"closed-4","type":"ss","server":"127.0.0.1","port":9,"cipher":"aes-256-gcm","password":"x"}]})";

class FakeElevator : public Elevator {
 public:
  void runElevated(const std::string&, const std::vector<std::string>& args) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(args[0]);
    if (args[0] == vpn::kHelperLaunchFlag && !launchError.empty()) throw AppError(launchError);
    if (args[0] == vpn::kHelperRecoverFlag && !recoverError.empty()) throw AppError(recoverError);
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::string launchError;   // the prompt's refusal, when set
  std::string recoverError;

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;  // the modes run, in order
};

class Recorder : public VpnEvents {
 public:
  void vpnChanged(const VpnStatus& status) override { statuses.push_back(status); }
  std::vector<VpnStatus> statuses;
};

// The scripted helper's replies, written by the helper's own status codec.
Json scriptedReplies() {
  const HelperStatus ready = test::connectedStatus();
  HelperStatus notActive = ready;
  notActive.networkActive = false;
  HelperStatus stopped = ready;
  stopped.state = HelperState::stopped;
  stopped.stage = HelperStage::cleanup;
  stopped.connected = false;
  stopped.networkActive = false;
  stopped.message = "Routes and DNS were restored.";
  HelperStatus unconfirmed = stopped;  // says nothing of why
  unconfirmed.networkActive = true;
  unconfirmed.message.reset();
  HelperStatus failed;
  failed.state = HelperState::error;
  failed.stage = HelperStage::cleanup;
  failed.networkActive = false;
  failed.message = "The VPN server name could not be resolved.";
  failed.failureStage = HelperStage::resolve;
  failed.failureReason = FailureReason::setup;
  HelperStatus lost = ready;
  lost.state = HelperState::error;
  lost.connected = false;
  lost.networkActive = false;
  lost.message = "The VPN server stopped passing authenticated egress checks.";
  lost.failureStage = HelperStage::connected;
  lost.failureReason = FailureReason::proxyHealth;
  return Json{{"ready", toJson(ready)},     {"notActive", toJson(notActive)},     {"stopped", toJson(stopped)},
              {"unconfirmed", toJson(unconfirmed)}, {"failed", toJson(failed)}, {"lost", toJson(lost)}};
}

// Starts the scripted helper as root (trusted), its replies written in
// `folder`, and waits until it listens. It reports `pid` when given.
Child startFakeHelper(const std::filesystem::path& folder, const std::string& mode, pid_t pid = -1) {
  const std::filesystem::path replies = folder / "replies.json";
  test::TestInternet::write(replies.string(), writeJson(scriptedReplies()));
  std::vector<std::string> argv{"/usr/bin/python3", std::string(test::kPeers) + "/fake_helper.py", replies.string(),
                                mode};
  if (pid > 0) argv.push_back(std::to_string(pid));
  return Child(argv, true);
}

class VpnControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy::setConnectivityCheckHostForTesting("203.0.113.10");
    net_.setSubscription(kSubscription);
    store_ = std::make_unique<LocalState>(state_.path(), true, *importer_, Json::object());
    vpn_ = VpnController::create(*store_, events_, elevator_, options());
    // Children end on their own (the scripted helper exits after a stop);
    // none may linger as a zombie that still looks alive.
    std::signal(SIGCHLD, SIG_IGN);
  }

  VpnOptions options() const { return VpnOptions{sessionFile(), "msg.test"}; }
  std::filesystem::path sessionFile() const { return state_.path() / "vpn-runtime" / "session.json"; }

  template <typename T>
  T run(Task<T> task, std::chrono::milliseconds timeout = 60s) {
    return mb::test::runUntil(std::move(task), timeout);
  }
  // Lets the main context run (the monitor, pending tasks) for a while.
  static Task<void> pause(std::chrono::milliseconds delay) { co_await sleepFor(delay); }
  void wait(std::chrono::milliseconds delay) { mb::test::runUntil(pause(delay), delay + 10s); }

  // Starts the scripted helper as root (trusted) and waits until it listens.
  Child fakeHelper(const std::string& mode, pid_t pid = -1) { return startFakeHelper(net_.folder(), mode, pid); }

  void subscribe() {
    vpn_->setSubscription("https://sub.test/sub.json");
    run(vpn_->nodes());
  }

  std::string failure(Task<VpnStatus> task) {
    try {
      run(std::move(task), 120s);
    } catch (...) {
      return describe(std::current_exception());
    }
    return "";
  }

  test::TestInternet net_;
  mb::test::TempDir state_;
  std::unique_ptr<LegacyImporter> importer_ = legacy::makeImporter();
  std::unique_ptr<LocalState> store_;
  Recorder events_;
  FakeElevator elevator_;
  std::shared_ptr<VpnController> vpn_;
};

TEST_F(VpnControllerTest, KeepsTheSubscriptionAndItsUsableNodes) {
  EXPECT_EQ(mb::test::errorOf([&] { run(vpn_->nodes()); }), "Add a Clash subscription URL before loading nodes.");
  EXPECT_EQ(mb::test::errorOf([&] { vpn_->setSubscription("http://sub.test/sub.json"); }),
            "Subscription URLs must use https://.");
  EXPECT_FALSE(vpn_->subscriptionInfo().configured);
  EXPECT_EQ(vpn_->setSubscription("  https://sub.test/sub.json \n").url, "https://sub.test/sub.json");
  NodeList list = run(vpn_->nodes());
  std::vector<std::string> ids;
  for (const PublicNode& node : list.nodes) ids.push_back(node.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"good", "closed-1", "closed-2", "closed-3", "closed-4"}));
  EXPECT_EQ(list.selectedNode, "good");
  EXPECT_TRUE(list.subscription.configured);

  store_->set("vpnNode", Json("closed-2"));
  EXPECT_EQ(run(vpn_->nodes()).selectedNode, "closed-2");
  store_->set("vpnNode", Json("gone"));
  EXPECT_EQ(run(vpn_->nodes()).selectedNode, "good");

  // A subscription without usable nodes leaves the loaded ones.
  net_.setSubscription(R"({"proxies":[{"name":"socks","type":"socks5","server":"127.0.0.1","port":1}]})");
  EXPECT_EQ(mb::test::errorOf([&] { run(vpn_->nodes()); }),
            "This subscription has no Shadowsocks, VMess, Trojan, or VLESS nodes that Marrowby can use yet.");
  net_.setSubscription("{\"proxies\":[{\"name\":\"x\",\"type\":\"ss\",\"server\":\"h\",\"port\":1,\"password\":7}]}");
  EXPECT_NE(mb::test::errorOf([&] { run(vpn_->nodes()); }), "");
  net_.setSubscription("{\"proxies\":[]}\xff");
  EXPECT_EQ(mb::test::errorOf([&] { run(vpn_->nodes()); }), "The VPN subscription is not UTF-8.");

  const SubscriptionInfo cleared = vpn_->clearSubscription();
  EXPECT_EQ(cleared.url, "");
  EXPECT_FALSE(store_->value().contains("vpnNode"));
  EXPECT_FALSE(store_->value().contains("vpnSubscriptionURL"));
}

TEST_F(VpnControllerTest, MeasuresLatencyInBatchesAndForgetsFailedNodes) {
  subscribe();
  LatencyReport report = run(vpn_->latency(), 60s);
  ASSERT_EQ(report.results.size(), 5u);
  int measured = 0;
  for (const LatencyResult& r : report.results) {
    if (r.nodeId == "good") {
      ASSERT_TRUE(r.ms.has_value());
      ++measured;
    } else {
      EXPECT_FALSE(r.ms.has_value()) << r.nodeId;
    }
  }
  EXPECT_EQ(measured, 1);
  EXPECT_TRUE(report.nodes[0].latency.has_value());
  // Within the first batch the quick failures finish before the real probe.
  EXPECT_EQ(report.results[3].nodeId, "good");
  EXPECT_EQ(report.results[4].nodeId, "closed-4");
}

TEST_F(VpnControllerTest, TestsTheMessagingWebsite) {
  Reachability reachable = run(vpn_->wechat());
  EXPECT_TRUE(reachable.ok && reachable.reachable);
  EXPECT_EQ(reachable.status, 200);
  EXPECT_EQ(reachable.message, "WeChat's HTTPS website is reachable.");
  auto elsewhere = VpnController::create(*store_, events_, elevator_, VpnOptions{sessionFile(), "nowhere.test"});
  Reachability unreachable = run(elsewhere->wechat());
  EXPECT_FALSE(unreachable.ok || unreachable.reachable);
  EXPECT_TRUE(unreachable.message.starts_with("WeChat's HTTPS website could not be reached: ")) << unreachable.message;
}

TEST_F(VpnControllerTest, ConnectsMonitorsAndDisconnects) {
  subscribe();
  Child helper = fakeHelper("connected");
  const VpnStatus connected = run(vpn_->connect("good"));
  EXPECT_EQ(connected.state, VpnState::connected);
  EXPECT_TRUE(connected.connected && connected.canDisconnect);
  EXPECT_EQ(connected.interface, "utun7");
  EXPECT_EQ(connected.latency, 42);
  EXPECT_EQ(connected.connectedAt, "2026-03-01T08:15:30Z");
  EXPECT_EQ(connected.fairUseThrottled, false);
  EXPECT_EQ(store_->value().value("vpnNode", ""), "good");
  EXPECT_EQ(mb::test::mode(sessionFile()), 0600u);
  EXPECT_EQ(elevator_.calls(), (std::vector<std::string>{vpn::kHelperLaunchFlag}));
  ASSERT_GE(events_.statuses.size(), 2u);
  EXPECT_EQ(events_.statuses[0].state, VpnState::connecting);
  EXPECT_EQ(events_.statuses[0].message, "Checking the proxy and configuring the native tunnel.");

  // The monitor republishes about once a second.
  const std::size_t before = events_.statuses.size();
  wait(2500ms);
  EXPECT_GE(events_.statuses.size(), before + 2);
  EXPECT_EQ(events_.statuses.back().state, VpnState::connected);

  EXPECT_EQ(mb::test::errorOf([&] { run(vpn_->connect("good")); }),
            "Disconnect the current VPN session before connecting again.");
  const VpnStatus disconnected = run(vpn_->disconnect());
  EXPECT_EQ(disconnected.state, VpnState::disconnected);
  EXPECT_FALSE(disconnected.canDisconnect);
  EXPECT_FALSE(std::filesystem::exists(sessionFile()));
  EXPECT_EQ(events_.statuses[events_.statuses.size() - 2].message, "Restoring routes and DNS.");
}

TEST_F(VpnControllerTest, ReportsWhatTheHelperReports) {
  // A failed connect reports what ended the wait for readiness; the stop
  // that follows is confirmed, so nothing is left to clean up. The wait is
  // shortened here from its 90 seconds.
  struct Case {
    std::string mode;  // the scripted helper, or "" for none listening
    std::string error;
  } cases[] = {
      {"error", "The VPN server name could not be resolved."},
      // Polled to the deadline: a helper that never reports the network
      // active...
      {"never-active", "The native VPN helper did not become ready before the deadline."},
      // ...and a port nobody answers, while no helper pid was ever
      // reported: the last poll's own error, not the deadline's.
      {"", "Could not connect to the native VPN helper."},
  };
  VpnOptions quick = options();
  quick.readinessDeadline = 3s;
  vpn_ = VpnController::create(*store_, events_, elevator_, quick);
  subscribe();
  for (const Case& c : cases) {
    std::optional<Child> helper;
    if (!c.mode.empty()) helper.emplace(fakeHelper(c.mode));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failure(vpn_->connect("good")), c.error) << c.mode;
    if (c.mode != "error") {
      EXPECT_GE(std::chrono::steady_clock::now() - started, 3s) << c.mode;
    }
    EXPECT_EQ(vpn_->status().state, VpnState::error) << c.mode;
    EXPECT_EQ(vpn_->status().message, c.error) << c.mode;
    EXPECT_FALSE(vpn_->status().cleanupRequired.has_value()) << c.mode;
    EXPECT_FALSE(vpn_->status().canDisconnect) << c.mode;
  }
  // Only the attempt without a helper to stop needed the recovery mode.
  EXPECT_EQ(elevator_.calls(), (std::vector<std::string>{"--vpn-helper-launch", "--vpn-helper-launch",
                                                         "--vpn-helper-launch", "--vpn-helper-recover"}));
  vpn_ = VpnController::create(*store_, events_, elevator_, options());
  subscribe();
  {
    Child helper = fakeHelper("monitor-loss");
    run(vpn_->connect("good"));
    wait(3500ms);
    const VpnStatus& lost = vpn_->status();
    EXPECT_EQ(lost.state, VpnState::error);
    EXPECT_EQ(lost.message, "The VPN server stopped passing authenticated egress checks.");
    EXPECT_EQ(lost.cleanupRequired, false);
    EXPECT_TRUE(lost.canDisconnect);  // the session is still there to stop
    helper.stop();
  }
  {
    Child helper = fakeHelper("connected");
    EXPECT_EQ(run(vpn_->disconnect()).state, VpnState::disconnected);
  }
  // A monitor that loses the helper: its socket refuses until the poll's
  // 5-second time-out has passed.
  Child gone = fakeHelper("connected");
  run(vpn_->connect("good"));
  gone.stop();
  wait(3000ms);
  EXPECT_EQ(vpn_->status().state, VpnState::connected);
  for (int i = 0; i < 150 && vpn_->status().state == VpnState::connected; ++i) wait(100ms);
  EXPECT_EQ(vpn_->status().message,
            "The native VPN helper is no longer responding. Disconnect to recover network settings.");
  EXPECT_EQ(vpn_->status().cleanupRequired, true);
}

TEST_F(VpnControllerTest, AStopThatIsNotConfirmedKeepsTheSession) {
  subscribe();
  {
    Child helper = fakeHelper("stop-unconfirmed");
    run(vpn_->connect("good"));
    EXPECT_EQ(failure(vpn_->disconnect()), "Network restoration was not confirmed.");
    EXPECT_EQ(vpn_->status().state, VpnState::error);
    EXPECT_EQ(vpn_->status().cleanupRequired, true);
    EXPECT_TRUE(std::filesystem::exists(sessionFile()));
  }
  // Now the stop fails and the helper that answered before is gone: recovery runs.
  Child dying = fakeHelper("dies-on-stop");
  EXPECT_EQ(run(vpn_->disconnect()).state, VpnState::disconnected);
  EXPECT_EQ(elevator_.calls().back(), vpn::kHelperRecoverFlag);
  EXPECT_FALSE(std::filesystem::exists(sessionFile()));
}

TEST_F(VpnControllerTest, AHelperThatDoesNotExitAfterItsStopIsReported) {
  subscribe();
  Child helper = fakeHelper("stays-after-stop");
  run(vpn_->connect("good"));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure(vpn_->disconnect()), "Routes were restored, but the native helper has not exited.");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 7900ms);
  EXPECT_TRUE(std::filesystem::exists(sessionFile()));
}

TEST_F(VpnControllerTest, ARefusedPromptLeavesTheCleanupToTheNextDisconnect) {
  subscribe();
  elevator_.launchError = "Request dismissed";
  elevator_.recoverError = "Request dismissed";
  EXPECT_EQ(failure(vpn_->connect("good")),
            "VPN setup failed. Network recovery still needs attention: Request dismissed");
  EXPECT_EQ(vpn_->status().message, "Connection failed and network recovery could not be confirmed: Request dismissed");
  EXPECT_EQ(vpn_->status().cleanupRequired, true);
  EXPECT_TRUE(vpn_->status().canDisconnect);
  EXPECT_EQ(failure(vpn_->disconnect()), "Request dismissed");
  EXPECT_EQ(vpn_->status().cleanupRequired, true);
  elevator_.recoverError.clear();
  EXPECT_EQ(run(vpn_->disconnect()).state, VpnState::disconnected);
  EXPECT_EQ(elevator_.calls(), (std::vector<std::string>{vpn::kHelperLaunchFlag, vpn::kHelperRecoverFlag,
                                                         vpn::kHelperRecoverFlag, vpn::kHelperRecoverFlag}));
  // With the recovery confirmed, the failed launch is what the user sees.
  elevator_.launchError = "Request dismissed";
  EXPECT_EQ(failure(vpn_->connect("good")), "Request dismissed");
  EXPECT_FALSE(vpn_->status().cleanupRequired.has_value());
  // Nothing to stop and nothing pending: no prompt.
  const std::size_t prompts = elevator_.calls().size();
  EXPECT_EQ(run(vpn_->disconnect()).state, VpnState::disconnected);
  EXPECT_EQ(elevator_.calls().size(), prompts);
}

TEST_F(VpnControllerTest, ADisconnectDuringAConnectWaitsAndRestores) {
  subscribe();
  Child helper = fakeHelper("never-active");
  Task<VpnStatus> connecting = vpn_->connect("good");
  auto connectFrame = connecting.release();
  std::exception_ptr connectError;
  spawn([](decltype(connectFrame) frame, std::exception_ptr* error) -> Task<void> {
    Task<VpnStatus> task(frame);
    try {
      co_await std::move(task);
    } catch (...) {
      *error = std::current_exception();
    }
  }(connectFrame, &connectError));
  wait(2000ms);
  EXPECT_EQ(vpn_->status().state, VpnState::connecting);  // still polling: not ready
  EXPECT_EQ(run(vpn_->disconnect()).state, VpnState::disconnected);
  ASSERT_TRUE(connectError);
  EXPECT_EQ(describe(connectError), "The operation was cancelled.");
  bool sawWaiting = false;
  for (const VpnStatus& s : events_.statuses) {
    sawWaiting |= s.message == "Waiting for the pending VPN launch to finish, then restoring the network.";
  }
  EXPECT_TRUE(sawWaiting);
}

TEST_F(VpnControllerTest, ControlRepliesAndTheirListener) {
  struct Case {
    std::string mode;
    std::string error;
  } cases[] = {
      {"raw:200:{\"pid\":@PID@}", ""},
      {"raw:401:{\"message\":\"Unauthorized native VPN control request.\"}", "Unauthorized native VPN control request."},
      {"raw:404:", "The data couldn't be read because it isn't in the correct format."},
      {"raw:500:[]", "The response is too large or has an unexpected format."},
      {"raw:503:{\"message\":7}", "The native VPN helper rejected the request."},
      {"size:16385", "Invalid native VPN control response."},
      {"size:16384", ""},
      // A reply that does not come from the process listening on the socket.
      {"raw:200:{\"a\":1}", "Invalid native VPN control response."},
      {"raw:200:{\"pid\":\"@PID@\"}", "Invalid native VPN control response."},
  };
  for (const Case& c : cases) {
    Child helper = fakeHelper(c.mode);
    EXPECT_EQ(mb::test::errorOf([&] { run(control("GET", "/status", std::string(64, 'a'))); }), c.error)
        << c.mode.substr(0, 40);
  }
  {
    Child sleeper({"sleep", "600"});
    Child helper = fakeHelper("connected", sleeper.pid());  // root, but names another process
    EXPECT_EQ(mb::test::errorOf([&] { run(control("GET", "/status", "t")); }), "Invalid native VPN control response.");
  }
  EXPECT_EQ(mb::test::errorOf([&] { run(control("GET", "/status", "t")); }), "Could not connect to the native VPN helper.");

  // The same helper run by an ordinary user (here given the folder, which
  // only root can write in use) is refused before it hears anything.
  ASSERT_EQ(::chown("/run/marrowby", 65534, 65534), 0);
  const std::filesystem::path heard = "/run/marrowby/heard";  // where the impostor may write
  ::setenv("MB_FAKE_HELPER_HEARD", heard.c_str(), 1);
  const std::filesystem::path replies = "/run/marrowby/replies.json";
  test::TestInternet::write(replies.string(), writeJson(scriptedReplies()));
  Child impostor({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                  std::string(test::kPeers) + "/fake_helper.py", replies.string(), "connected"},
                 true);
  ::unsetenv("MB_FAKE_HELPER_HEARD");
  EXPECT_EQ(mb::test::errorOf([&] { run(control("GET", "/status", std::string(64, 'a'))); }),
            "Invalid native VPN control response.");
  EXPECT_FALSE(std::filesystem::exists(heard));  // not even the request line, let alone the token
}

// Connects to the scripted helper, kills it, puts a newcomer at its pid and
// disconnects, once for each kind of newcomer; says what each disconnect
// gave. Runs as the first process of a pid namespace of its own, where only
// this test's processes take pids, so ns_last_pid places the newcomer
// exactly at the dead helper's pid.
std::string disconnectWithTheHelpersPidTaken() {
  test::TestInternet net;
  test::TestInternet::run("mount -t proc proc /proc");  // pids as this namespace numbers them
  net.setSubscription(kSubscription);
  mb::test::TempDir state;
  const std::unique_ptr<LegacyImporter> importer = legacy::makeImporter();
  LocalState store(state.path(), true, *importer, Json::object());
  Recorder events;
  FakeElevator elevator;
  const std::shared_ptr<VpnController> vpn = VpnController::create(
      store, events, elevator, VpnOptions{state.path() / "vpn-runtime" / "session.json", "msg.test"});
  vpn->setSubscription("https://sub.test/sub.json");
  mb::test::runUntil(vpn->nodes(), 60s);
  struct Case {
    std::string newcomer;
    std::vector<std::string> argv;
  } cases[] = {
      {"another user's process", {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sleep", "600"}},
      {"root's later process", {"sleep", "600"}},
  };
  std::string outcome;
  for (const Case& c : cases) {
    Child helper = startFakeHelper(net.folder(), "connected");
    const pid_t pid = helper.pid();
    mb::test::runUntil(vpn->connect("good"), 60s);
    helper.stop();  // killed and reaped: its socket stays, with nobody listening
    std::ofstream("/proc/sys/kernel/ns_last_pid") << pid - 1;
    Child newcomer(c.argv);
    if (newcomer.pid() != pid) return c.newcomer + " did not take the helper's pid";
    std::string result;
    try {
      result = stateName(mb::test::runUntil(vpn->disconnect(), 60s).state);
    } catch (...) {
      result = describe(std::current_exception());
    }
    const bool recovered = elevator.calls().back() == vpn::kHelperRecoverFlag;
    outcome += c.newcomer + ": " + result + (recovered ? ", recovered\n" : "\n");
    // Whatever happened, the next case starts disconnected.
    newcomer.stop();
    if (vpn->status().state != VpnState::disconnected) mb::test::runUntil(vpn->disconnect(), 60s);
  }
  return outcome;
}

// The namespace is made in a child, so this test process keeps its own; it
// ends with its first process, which takes the others with it.
TEST(HelperProcessTest, AnotherProcessAtADeadHelpersPidDoesNotBlockRecovery) {
  const std::string outcome = mb::test::textFromChild([] {
    if (::unshare(CLONE_NEWPID) != 0) return std::string("unshare failed");
    return mb::test::textFromChild([] {
      try {
        return disconnectWithTheHelpersPidTaken();
      } catch (...) {
        return describe(std::current_exception());
      }
    });
  });
  EXPECT_EQ(outcome,
            "another user's process: disconnected, recovered\n"
            "root's later process: disconnected, recovered\n");
}

}  // namespace
}  // namespace mb::vpn
