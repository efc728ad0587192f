// Running one command as administrator.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace mb {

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
