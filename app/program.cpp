#include "app/program.h"

#include <cstdio>
#include <exception>

#include "assistant/worker.h"
#include "assistant/worker_client.h"
#include "base/core/app_error.h"
#include "base/core/identity.h"
#include "helper/helper_modes.h"
#include "updater/archive_policy.h"
#include "updater/manifest_publisher.h"
#include "updater/install_command.h"
#include "updater/installer.h"
#include "vpn/helper_command.h"
#include "app/composition.h"

namespace mb {
namespace {

using Args = std::vector<std::string>;

// A mode whose flag takes any number of arguments: it reads its own.
constexpr std::size_t kAnyCount = 0;

// One process mode: the flag that selects it (argv[1]), how many words it
// takes with the flag, and the mode made of the whole argument vector.
struct ModeRow {
  const char* flag;
  std::size_t words;  // argv.size() - 1, or kAnyCount
  ProcessMode (*make)(const Args& argv);
};

// The executable's process modes: the one list of their flags.
const std::vector<ModeRow>& modeTable() {
  static const std::vector<ModeRow> rows = {
      {vpn::kHelperFlag, 2, [](const Args& a) -> ProcessMode { return VpnHelperMode{a[2]}; }},
      {vpn::kHelperLaunchFlag, 2, [](const Args& a) -> ProcessMode { return VpnHelperLaunchMode{a[2]}; }},
      {vpn::kHelperRecoverFlag, 1, [](const Args&) -> ProcessMode { return VpnHelperRecoverMode{}; }},
      {assistant::WorkerClient::kFlag, 2, [](const Args& a) -> ProcessMode { return LlmWorkerMode{a[2]}; }},
      {updater::kInstallerFlag, kAnyCount,
       [](const Args& a) -> ProcessMode { return NativeInstallerMode{{a.begin() + 1, a.end()}}; }},
      {"--make-manifest", kAnyCount,
       [](const Args& a) -> ProcessMode { return MakeManifestMode{{a.begin() + 2, a.end()}}; }},
      {"--validate-archive", 2, [](const Args& a) -> ProcessMode { return ValidateArchiveMode{a[2]}; }},
  };
  return rows;
}

// The first arguments of every process mode, for the installer: a process
// of the installed executable that runs one is no app copy.
std::vector<std::string> modeFlags() {
  std::vector<std::string> flags;
  for (const ModeRow& row : modeTable()) flags.emplace_back(row.flag);
  return flags;
}

struct Runner {
  const std::vector<std::string>& argv;

  void operator()(const VpnHelperMode& m) const { helper::runHelper(m.sessionFile); }
  void operator()(const VpnHelperLaunchMode& m) const { helper::launch(m.sessionFile); }
  void operator()(const VpnHelperRecoverMode&) const { helper::recover(); }
  void operator()(const LlmWorkerMode& m) const { assistant::runWorker(m.modelPath); }
  void operator()(const NativeInstallerMode& m) const { updater::UpdateInstaller::perform(m.arguments, modeFlags()); }
  void operator()(const MakeManifestMode& m) const { updater::runManifestPublisher(m.arguments); }
  void operator()(const ValidateArchiveMode& m) const { (void)updater::validateArchive(m.archive); }
  void operator()(const AppMode&) const {}
};

// Writes the sentence that ends the process and gives its exit status.
int fail(const std::string& sentence) {
  const std::string line = sentence + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace

ProcessMode selectMode(const std::vector<std::string>& argv) {
  if (argv.size() < 2) return AppMode{};
  for (const ModeRow& row : modeTable()) {
    if (argv[1] != row.flag) continue;
    if (row.words != kAnyCount && argv.size() - 1 != row.words) return AppMode{};
    return row.make(argv);
  }
  return AppMode{};
}

bool mayRun(const ProcessMode& mode, const ProcessRights& rights) {
  const bool helper = std::holds_alternative<VpnHelperMode>(mode) ||
                      std::holds_alternative<VpnHelperLaunchMode>(mode) ||
                      std::holds_alternative<VpnHelperRecoverMode>(mode);
  return helper || !beyondCaller(rights);
}

int Program::main(std::vector<std::string> argv) {
  const ProcessMode mode = selectMode(argv);
  if (!mayRun(mode, processRights())) return fail(kRightsNotCallers);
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
    return fail(describe(std::current_exception()));
  }
}

}  // namespace mb
