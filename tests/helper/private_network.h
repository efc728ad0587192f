// Moves the calling process into fresh network and mount namespaces with
// only loopback up, before it starts any thread, so a test may bind the
// helper's fixed control port and change routes without touching the
// machine. The namespaces end with the process.
#pragma once

#include <sched.h>

#include <cstdlib>
#include <stdexcept>

namespace mb::test {

inline void enterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) throw std::runtime_error("unshare failed (root needed)");
  if (std::system("mount --make-rprivate / && ip link set lo up") != 0) {
    throw std::runtime_error("setting up the private network failed");
  }
}

// Gives the private mount namespace its own empty /run (root's, 0755), so a
// test may make the helper's control folder there without touching the
// machine's. Call after enterPrivateNetwork().
inline void mountPrivateRun() {
  if (std::system("mount -t tmpfs -o mode=0755 tmpfs /run") != 0) throw std::runtime_error("mounting a private /run failed");
}

}  // namespace mb::test
