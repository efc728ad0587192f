/*
 * Starts programs, probes and kills processes through signals and /proc, and judges bundle paths.
 * The functions share no state, and the descriptor, directory handle and spawn objects they open
 * are released on return or throw. The longest path is killInstalledCopies: it filters /proc
 * entries by number, owner, executable and finally firstArgument, and signals a process only after
 * it has passed all four.
 */
#include "updater/process_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <memory>
#include <system_error>

#include "base/core/app_error.h"
#include "base/core/elevate.h"
#include "base/core/unique_fd.h"

extern char** environ;

namespace mb::updater {
namespace {

// /proc/<pid>/cmdline is read up to this size; argv[1] lies well inside.
constexpr std::size_t kMaxCommandLineBytes = 65536;

struct SpawnActions {
  posix_spawn_file_actions_t value;
  SpawnActions() { posix_spawn_file_actions_init(&value); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&value); }
};

struct SpawnAttributes {
  posix_spawnattr_t value;
  SpawnAttributes() { posix_spawnattr_init(&value); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&value); }
};

// The second word of a process's command line, or nullopt when unreadable.
std::optional<std::string> firstArgument(const std::string& pidText) {
  UniqueFd fd(::open(("/proc/" + pidText + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string bytes(kMaxCommandLineBytes, '\0');
  const ssize_t n = ::read(fd.get(), bytes.data(), bytes.size());
  if (n < 0) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(n));
  const std::size_t first = bytes.find('\0');
  // A command line without a NUL, such as an empty one, gives an empty text. killInstalledCopies
  // treats that as a first argument, whereas nullopt spares the process.
  if (first == std::string::npos) return std::string();
  const std::size_t second = bytes.find('\0', first + 1);
  // For app\0--x\0 the NULs are at 3 and 7, so substr(4, 3) gives --x. With one word alone, first
  // + 1 equals the size and the result is empty.
  return bytes.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

}  // namespace

pid_t spawnDetached(const std::vector<std::string>& argv) {
  if (beyondCaller(processRights())) throw AppError(kRightsNotCallers);
  SpawnActions actions;
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions.value, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // File actions run in the order added, so this closes 3 and up only after the standard three are
  // on /dev/null.
  posix_spawn_file_actions_addclosefrom_np(&actions.value, 3);
  SpawnAttributes attributes;
  posix_spawnattr_setflags(&attributes.value, POSIX_SPAWN_SETSID);
  std::vector<char*> words;
  for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
  words.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno, and takes words[0] as a path
  // without searching PATH.
  const int error = ::posix_spawn(&pid, words[0], &actions.value, &attributes.value, words.data(), environ);
  if (error != 0) throw std::system_error(error, std::generic_category(), argv[0]);
  return pid;
}

// Needs a positive pid, since kill reads 0 and negative values as process groups. An exited child
// counts as running until it has been waited for.
bool processAnswers(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

void killInstalledCopies(const std::filesystem::path& installed, const std::vector<std::string>& modeFlags) {
  std::error_code error;
  // The exe links under /proc hold resolved paths, so an unresolved symbolic link in the install
  // path would match nothing.
  const std::filesystem::path real = std::filesystem::canonical(installed, error);
  if (error) return;
  const std::string executable = (real / "Contents" / "MacOS" / "Marrowby").string();
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return;
  const uid_t uid = ::getuid();
  while (const dirent* item = ::readdir(proc.get())) {
    const std::string name = item->d_name;
    pid_t pid = 0;
    const auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name has to be a number: self fails to parse, and 12ab would stop at the a.
    // Skipping our own pid keeps the caller alive.
    if (parsed != std::errc() || end != name.data() + name.size() || pid == ::getpid()) continue;
    struct stat st {};
    if (::stat(("/proc/" + name).c_str(), &st) != 0 || st.st_uid != uid) continue;
    std::error_code linkError;
    // The link of a deleted executable ends in " (deleted)" and does not match, so copies are
    // found only while their file is still in place.
    if (std::filesystem::read_symlink("/proc/" + name + "/exe", linkError) != executable || linkError) continue;
    const std::optional<std::string> argument = firstArgument(name);
    if (!argument || std::find(modeFlags.begin(), modeFlags.end(), *argument) != modeFlags.end()) continue;
    ::kill(pid, SIGKILL);
  }
}

std::optional<std::filesystem::path> bundleOfExecutable(const std::filesystem::path& executable) {
  const std::filesystem::path macos = executable.parent_path();
  const std::filesystem::path contents = macos.parent_path();
  const std::filesystem::path bundle = contents.parent_path();
  if (!executable.is_absolute() || executable.filename().empty() || macos.filename() != "MacOS" ||
      contents.filename() != "Contents" || bundle.extension() != ".app" || bundle.stem().empty()) {
    return std::nullopt;
  }
  struct stat st {};
  if (::stat((contents / "Info.plist").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return bundle;
}

bool replaceableLocation(const std::filesystem::path& bundle) {
  const std::string text = bundle.string();
  if (bundle.extension() != ".app" || text.starts_with("/Volumes/") ||
      text.find("/AppTranslocation/") != std::string::npos) {
    return false;
  }
  struct statvfs fs {};
  // A failing statvfs counts as not replaceable; a bare Marrowby.app has an empty parent and fails
  // here.
  return ::statvfs(bundle.parent_path().c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) == 0;
}

}  // namespace mb::updater
