// How the app reaches its root helper: the control socket and its lock.
#pragma once

namespace mb::vpn {

// The control socket's folder. Root creates it with mode 0755, so only root
// can create a file in it: no other user can put a listener at the socket's
// path, before a helper starts or after one died.
inline constexpr const char* kControlDirectory = "/run/marrowby";
// The helper's control socket (a stream socket; the app checks that root
// listens on it before it sends anything).
inline constexpr const char* kControlSocket = "/run/marrowby/control.sock";
// Held with an exclusive flock by the helper that owns the socket, from
// before it binds until it exits. Root's, mode 0600: no other user can even
// open it, so nobody else can take the lock and keep every helper out.
inline constexpr const char* kControlLock = "/run/marrowby/control.lock";

}  // namespace mb::vpn
