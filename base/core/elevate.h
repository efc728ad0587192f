// Running one command as administrator, and the rights a process runs with.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace mb {

// The refusal of a process that has more rights than whoever started it.
inline constexpr const char* kRightsNotCallers =
    "Only the VPN helper may run with rights other than those of the user who started it.";

// The rights a process runs with, beside those of whoever started it.
struct ProcessRights {
  bool throughPkexec = false;    // PKEXEC_UID is set: pkexec started it for that user
  bool secureExecution = false;  // the kernel's AT_SECURE: a set-user, set-group or file-capability start
  uid_t uid = 0;
  uid_t euid = 0;
  gid_t gid = 0;
  gid_t egid = 0;
};

// This process's rights.
ProcessRights processRights();

// True when the process may do what its caller could not: pkexec started it,
// the kernel started it with rights its caller lacks (a set-user, set-group
// or file-capability executable, where the user and group may well stay the
// caller's), or its effective user or group is not its real one. A process
// that simply runs as root, started by root, is its caller's equal.
bool beyondCaller(const ProcessRights& rights);

// Runs one command line with administrator rights; the real one asks through
// pkexec (or runs directly when we already are root), tests use a fake.
class Elevator {
 public:
  virtual ~Elevator() = default;
  // Blocks until the command has ended; failures as run() reports them.
  virtual void runElevated(const std::string& path, const std::vector<std::string>& args) = 0;
};

// pkexec with an argument vector (no shell, no quoting), or the command
// itself when the effective user is root. Refuses an executable that a
// non-root user could replace.
std::unique_ptr<Elevator> makeSystemElevator();

// The process-wide elevator (the system one unless a test installed another).
Elevator& elevator();
void setElevatorForTesting(std::unique_ptr<Elevator> replacement);

// elevatedCommand(path, args): runs the command through elevator().
void elevatedCommand(const std::string& path, const std::vector<std::string>& args);

// True when a non-root user could replace the file: the file itself or any
// directory above it is owned by or writable for a non-root uid.
bool isReplaceableByNonRoot(const std::string& path);

}  // namespace mb
