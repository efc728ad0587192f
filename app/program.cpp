#include "app/program.h"

#include <cstdio>
#include <exception>

#include "assistant/worker.h"
#include "base/core/app_error.h"
#include "base/core/identity.h"
#include "helper/helper_modes.h"
#include "updater/archive_policy.h"
#include "updater/manifest_publisher.h"
#include "updater/installer.h"
#include "vpn/helper_command.h"
#include "app/composition.h"

namespace mb {
namespace {

struct Runner {
  const std::vector<std::string>& argv;

  void operator()(const VpnHelperMode& m) const { helper::runHelper(m.sessionFile); }
  void operator()(const VpnHelperLaunchMode& m) const { helper::launch(m.sessionFile); }
  void operator()(const VpnHelperRecoverMode&) const { helper::recover(); }
  void operator()(const LlmWorkerMode& m) const { assistant::runWorker(m.modelPath); }
  void operator()(const NativeInstallerMode& m) const { updater::UpdateInstaller::perform(m.arguments); }
  void operator()(const MakeManifestMode& m) const { updater::runManifestPublisher(m.arguments); }
  void operator()(const ValidateArchiveMode& m) const { (void)updater::validateArchive(m.archive); }
  void operator()(const AppMode&) const {}
};

}  // namespace

ProcessMode selectMode(const std::vector<std::string>& argv) {
  if (argv.size() < 2) return AppMode{};
  const std::string& flag = argv[1];
  const std::size_t n = argv.size() - 1;
  if (flag == vpn::kHelperFlag && n == 2) return VpnHelperMode{argv[2]};
  if (flag == vpn::kHelperLaunchFlag && n == 2) return VpnHelperLaunchMode{argv[2]};
  if (flag == vpn::kHelperRecoverFlag && n == 1) return VpnHelperRecoverMode{};
  if (flag == "--llm-worker" && n == 2) return LlmWorkerMode{argv[2]};
  if (flag == "--native-installer") return NativeInstallerMode{{argv.begin() + 1, argv.end()}};
  if (flag == "--make-manifest") return MakeManifestMode{{argv.begin() + 2, argv.end()}};
  if (flag == "--validate-archive" && n == 2) return ValidateArchiveMode{argv[2]};
  return AppMode{};
}

int Program::main(std::vector<std::string> argv) {
  const ProcessMode mode = selectMode(argv);
  if (std::holds_alternative<AppMode>(mode)) {
    // GTK is initialised only inside the desktop app; every other mode must
    // run without a display (pkexec gives the helper none).
    return runDesktopApp(argv, stateDirectory());
  }
  try {
    std::visit(Runner{argv}, mode);
    if (std::holds_alternative<ValidateArchiveMode>(mode)) {
      std::fputs("Archive safety checks passed.\n", stdout);
    }
    std::fflush(stdout);
    return 0;
  } catch (...) {
    const std::string message = describe(std::current_exception()) + "\n";
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fflush(stderr);
    return 1;
  }
}

}  // namespace mb
