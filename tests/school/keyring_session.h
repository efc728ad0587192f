// Test harness: a private D-Bus session bus with a real gnome-keyring on it.
//
// The bus address replaces DBUS_SESSION_BUS_ADDRESS of this process, so
// libsecret (and secret-tool started by the test) talk to this keyring only.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/spawned.h"
#include "tests/support/temp_dir.h"

namespace mb::test {

class KeyringSession {
 public:
  static constexpr const char* kKeyringPassword = "keyring-test-password";

  // Starts the bus, and gnome-keyring with an unlocked "login" collection
  // unless `withKeyring` is false (a bus where nobody serves secrets).
  explicit KeyringSession(bool withKeyring = true);
  ~KeyringSession();
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  const std::string& address() const { return address_; }
  // Environment entries that secret-tool and other clients need.
  std::vector<std::string> environment() const;
  // Locks the login collection through the Secret Service API.
  void lockLogin();
  // What the bus daemon wrote to stderr so far (service activations).
  std::string busLog() const;
  // Runs secret-tool with `args` against this keyring; its stdout.
  std::string secretTool(const std::vector<std::string>& args, const std::string& input = "",
                         int* status = nullptr) const;

 private:
  TempDir dir_;
  std::string address_;
  std::string savedAddress_;
  bool hadAddress_ = false;
  std::unique_ptr<Spawned> bus_;
  std::unique_ptr<Spawned> keyring_;
};

}  // namespace mb::test
