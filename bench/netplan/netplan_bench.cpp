// Wall time of the plan's apply, verifyActive and restore on the real
// kernel, beside the anchor: one `ip route show` run through the same
// runner. Run by run.sh inside a fresh network namespace, with resolv.conf
// and the journal under JOURNAL_ROOT.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "netplan/dns_resolvconf.h"
#include "netplan/linux_tools.h"
#include "netplan/network_plan.h"
#include "netplan/tool_runner.h"

namespace {

// Each timed step gets 30 samples, and the report uses their median, so a few slow process starts
// do not move the result.
constexpr int kRounds = 30;

// Takes its own copy, so sorting leaves the caller's samples in order. The list must not be empty.
// With 30 samples the result is index 15, the upper of the two middle values, not their average.
double medianMs(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

double timeMs(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: netplan_bench JOURNAL_ROOT\n");
    return 2;
  }
  // The descriptor is held open until the end of main because the interface is not made
  // persistent: closing it would remove utun4 while the plan still works on it.
  int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  struct ifreq request {};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  // The request was zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name keeps its
  // terminating NUL.
  std::strncpy(request.ifr_name, "utun4", IFNAMSIZ - 1);
  if (tun < 0 || ::ioctl(tun, TUNSETIFF, &request) != 0) {
    std::perror("tun");
    return 1;
  }
  mb::netplan::execute("/sbin/ip", {"link", "set", "utun4", "up"});

  std::string journal = std::string(argv[1]) + "/var/lib/marrowby-native/journal.json";
  std::vector<double> anchor, apply, verify, restore;
  for (int i = 0; i < kRounds; ++i) {
    // The anchor runs in every round, next to the steps it is compared with, so a change in
    // machine load during the run reaches both.
    anchor.push_back(timeMs([] { mb::netplan::execute("/sbin/ip", {"route", "show"}); }));
    auto tools = std::make_shared<mb::netplan::LinuxTools>(
        std::make_unique<mb::netplan::ResolvConfDns>(std::string(argv[1]) + "/resolv.conf"));
    // Each round builds a new plan over the same journal path. The order matters: verifyActive
    // needs the applied state, and restore undoes it before the next round applies again.
    mb::netplan::NetworkPlan plan("utun4", {"203.0.113.7"}, journal, tools);
    apply.push_back(timeMs([&] { plan.apply(); }));
    verify.push_back(timeMs([&] { plan.verifyActive(); }));
    restore.push_back(timeMs([&] { plan.restore(); }));
  }
  double base = medianMs(anchor);
  std::printf("anchor ip route show: %.2f ms\n", base);
  std::printf("apply:        %.2f ms (%.1fx anchor)\n", medianMs(apply), medianMs(apply) / base);
  std::printf("verifyActive: %.2f ms (%.1fx anchor; goal under 20 ms)\n", medianMs(verify), medianMs(verify) / base);
  std::printf("restore:      %.2f ms (%.1fx anchor)\n", medianMs(restore), medianMs(restore) / base);
  ::close(tun);
  return 0;
}
