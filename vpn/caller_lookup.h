// The user a root helper mode acts for, and looking a path up with that
// user's rights, so that root opens, and tells, nothing that user could not
// reach.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "base/core/unique_fd.h"

namespace mb::vpn {

// Names the user who asked pkexec for the helper: pkexec sets it, and the
// launcher passes it on to the helper it starts.
inline constexpr const char* kCallerVariable = "PKEXEC_UID";

// The user this process acts for: the one kCallerVariable names when the
// real user is root (only root starts a process whose real user is root, and
// chooses its environment), otherwise the real user, whatever the
// environment says. Empty when the variable is set there but is no user id.
std::optional<uid_t> helperCaller();

// Looks `path` up without opening what it names (O_PATH, a symbolic link as
// the last component not followed), with the file-system rights of `caller`
// on this thread: its uid, its account's group and groups, and no
// capability (root, acting for root, keeps its own). Empty when the lookup
// fails, `caller` has no account, or its rights could not be taken.
UniqueFd lookUpAs(uid_t caller, const std::filesystem::path& path);

}  // namespace mb::vpn
