/*
 * Runs a command as root, directly when the effective user already is root and otherwise through
 * pkexec, after checking the executable and each directory above it. elevatedCommand() goes
 * through one process-wide Elevator, created on first use and replaceable for tests. The rights
 * functions stand apart: one takes a snapshot, the other judges it without asking the system
 * again.
 */
#include "base/core/elevate.h"

#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/core/app_error.h"
#include "base/core/subprocess.h"
#include "base/core/texts.h"

namespace mb {
namespace {

constexpr const char* kPkexec = "/usr/bin/pkexec";

bool unsafeEntry(const std::filesystem::path& p) {
  struct stat st;
  // An entry that can't be examined counts as replaceable, so an error leads to refusal.
  if (::lstat(p.c_str(), &st) != 0) return true;
  if (st.st_uid != 0) return true;
  if (S_ISLNK(st.st_mode)) return false;  // the link itself; its target is checked too
  // The sticky bit stops users from renaming or deleting entries they don't own, so a root-owned
  // directory of mode 1777 passes and one of mode 0777 doesn't.
  if (st.st_mode & S_IWOTH) return !(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX));
  // A group write bit matters only for a group with non-root members; be
  // strict and refuse any group other than root's.
  if ((st.st_mode & S_IWGRP) && st.st_gid != 0) return true;
  return false;
}

class SystemElevator : public Elevator {
 public:
  void runElevated(const std::string& path, const std::vector<std::string>& args) override {
    if (isReplaceableByNonRoot(path)) throw AppError(texts::kReplaceableExecutable);
    if (::geteuid() == 0) {
      run(path, args);
      return;
    }
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    run(kPkexec, argv);
  }
};

std::unique_ptr<Elevator>& current() {
  static std::unique_ptr<Elevator> instance = makeSystemElevator();
  return instance;
}

}  // namespace

ProcessRights processRights() {
  return ProcessRights{.throughPkexec = std::getenv("PKEXEC_UID") != nullptr,
                       .secureExecution = ::getauxval(AT_SECURE) != 0,
                       .uid = ::getuid(),
                       .euid = ::geteuid(),
                       .gid = ::getgid(),
                       .egid = ::getegid()};
}

bool beyondCaller(const ProcessRights& rights) {
  return rights.throughPkexec || rights.secureExecution || rights.euid != rights.uid ||
         rights.egid != rights.gid;
}

bool isReplaceableByNonRoot(const std::string& path) {
  std::error_code ec;
  // canonical() needs an existing file, so a missing path is refused as well.
  const std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  if (ec) return true;
  for (std::filesystem::path p = resolved;; p = p.parent_path()) {
    if (unsafeEntry(p)) return true;
    // The root directory is its own parent, which ends the walk: /usr/bin/x is checked as
    // /usr/bin/x, /usr/bin, /usr and /.
    if (p == p.parent_path()) break;
  }
  return false;
}

std::unique_ptr<Elevator> makeSystemElevator() { return std::make_unique<SystemElevator>(); }

Elevator& elevator() { return *current(); }

void setElevatorForTesting(std::unique_ptr<Elevator> replacement) { current() = std::move(replacement); }

void elevatedCommand(const std::string& path, const std::vector<std::string>& args) {
  elevator().runElevated(path, args);
}

}  // namespace mb
