// How the app starts and reaches its root helper: the three process-mode
// flags of the one executable, the command lines built from them, and the
// control socket with its lock and its two requests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace mb::vpn {

// The control socket's folder. Root creates it with mode 0755, so only root
// can create a file in it: no other user can put a listener at the socket's
// path, before a helper starts or after one died.
inline constexpr const char* kControlDirectory = "/run/marrowby";
// The helper's control socket (a stream socket; the app checks that root
// listens on it before it sends anything). It belongs to the session's user
// with mode 0600: only that user and root can connect.
inline constexpr const char* kControlSocket = "/run/marrowby/control.sock";
// Held with an exclusive flock by the helper that owns the socket, from
// before it binds until it exits. Root's, mode 0600: no other user can even
// open it, so nobody else can take the lock and keep every helper out.
inline constexpr const char* kControlLock = "/run/marrowby/control.lock";

// A request the control socket answers: no body, and the helper's status
// (vpn/helper_status.h) as the reply.
struct HelperRequest {
  const char* method;
  const char* path;
};
// The helper's status as it is.
inline constexpr HelperRequest kStatusRequest{"GET", "/status"};
// Clean up, answer with the status after the clean-up, then exit.
inline constexpr HelperRequest kStopRequest{"POST", "/stop"};

// The first argument that selects each helper mode. The mode switch takes a
// flag only with its exact argument count: 2, 2 and 1 (the flag included).
extern const char* const kHelperFlag;         // runs the helper: --vpn-helper <session file>
extern const char* const kHelperLaunchFlag;   // starts it detached: --vpn-helper-launch <session file>
extern const char* const kHelperRecoverFlag;  // restores routes and DNS: --vpn-helper-recover

// The arguments after the executable's path, in order.
std::vector<std::string> helperCommand(const std::filesystem::path& sessionFile);
std::vector<std::string> launchCommand(const std::filesystem::path& sessionFile);
std::vector<std::string> recoverCommand();

}  // namespace mb::vpn
