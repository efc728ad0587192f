/*
 * Runs a private dbus-daemon and, by default, a gnome-keyring-daemon on it, with their home, data
 * and runtime folders in a temporary directory. Start-up is strictly ordered: the bus prints its
 * address, the address goes into this process's environment, and the keyring is started with it
 * and polled until its login collection answers. The destructor drops libsecret's connection
 * first, then the daemons, and restores the old address last. The variable belongs to the whole
 * process, so sessions with crossing lifetimes would overwrite each other's address.
 */
#include "tests/school/keyring_session.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/time_scale.h"

namespace mb::test {

namespace {

// The explicit close ends the connection at once, even if something else still holds a reference
// to it.
struct ConnectionUnref {
  void operator()(GDBusConnection* c) const {
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }
};
using Connection = std::unique_ptr<GDBusConnection, ConnectionUnref>;

// Opens a connection of its own instead of the shared one from g_bus_get, so closing it does not
// cut off other bus users in this process. The message-bus flag makes GIO send the Hello that a
// bus demands before other calls.
Connection connectTo(const std::string& address) {
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
  if (c == nullptr) throw std::runtime_error("cannot connect to the test bus");
  return Connection(c);
}

// Calls a method; true when it answered without an error.
bool call(GDBusConnection* c, const char* dest, const char* path, const char* iface, const char* method,
          GVariant* params, GVariant** reply = nullptr) {
  // The call consumes a floating `params`. On success a caller that passed `reply` owns the value
  // and must unref it; on failure `*reply` stays as it was. The wait for an answer ends after 5000
  // ms.
  GError* error = nullptr;
  // Never let the bus start a keyring of its own (D-Bus activation): the
  // test's keyring is the one started with --unlock.
  GVariant* r = g_dbus_connection_call_sync(c, dest, path, iface, method, params, nullptr,
                                            G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                            5000, nullptr, &error);
  if (error) {
    g_error_free(error);
    return false;
  }
  if (reply) {
    *reply = r;
  } else {
    g_variant_unref(r);
  }
  return true;
}

}  // namespace

KeyringSession::KeyringSession(bool withKeyring) {
  // The flag is kept apart from the value because a variable set to an empty string and one that
  // is unset must be restored differently. The copy is needed since setenv may invalidate the
  // pointer from getenv.
  if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    hadAddress_ = true;
    savedAddress_ = old;
  }
  for (const char* sub : {"home", "data", "runtime"}) std::filesystem::create_directories(dir_ / sub);
  // An XDG runtime directory has to be accessible to its owner alone, mode 0700.
  std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);
  bus_ = std::make_unique<Spawned>(
      std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
      std::vector<std::string>{"HOME=" + (dir_ / "home").string(), "XDG_DATA_HOME=" + (dir_ / "data").string(),
                               "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string()},
      true, dir_ / "bus.log");
  address_ = bus_->readLine();
  if (address_.empty()) throw std::runtime_error("dbus-daemon did not start");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  if (!withKeyring) return;

  // environment() includes address_, so it can only be called once the bus has reported its
  // address.
  std::vector<std::string> env = environment();
  // With --unlock the daemon takes the login password from its standard input and creates the
  // login collection if the data folder has none, as here.
  keyring_ = std::make_unique<Spawned>(
      std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, env,
      false, dir_ / "keyring.log", kKeyringPassword);
  Connection c = connectTo(address_);
  // Whether the collection is locked does not matter here: a reply of either value proves that the
  // object exists. Until the daemon has claimed its name and made the collection, the call fails
  // and the poll goes on.
  const bool created = pollUntil(
      [&] {
        GVariant* reply = nullptr;
        if (!call(c.get(), "org.freedesktop.secrets", "/org/freedesktop/secrets/collection/login",
                  "org.freedesktop.DBus.Properties", "Get",
                  g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), &reply)) {
          return false;
        }
        g_variant_unref(reply);
        return true;
      },
      std::chrono::seconds(15));
  if (created) return;
  throw std::runtime_error("gnome-keyring did not create its login collection: " + readFile(dir_ / "keyring.log") +
                           busLog());
}

KeyringSession::~KeyringSession() {
  // libsecret keeps one connected service per process; the next session
  // must not reuse this one's.
  secret_service_disconnect();
  // Runs the callbacks that are already pending, without blocking, while the bus still exists.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  // The keyring is a client of the bus, so it goes first. The temporary directory is a member and
  // outlives both.
  keyring_.reset();
  bus_.reset();
  if (hadAddress_) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", savedAddress_.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

std::vector<std::string> KeyringSession::environment() const {
  return {"DBUS_SESSION_BUS_ADDRESS=" + address_, "HOME=" + (dir_ / "home").string(),
          "XDG_DATA_HOME=" + (dir_ / "data").string(), "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string()};
}

void KeyringSession::lockLogin() {
  Connection c = connectTo(address_);
  // g_variant_new with "(ao)" ends and clears the builder, so it needs no cleanup of its own.
  GVariantBuilder paths;
  g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
  g_variant_builder_add(&paths, "o", "/org/freedesktop/secrets/collection/login");
  if (!call(c.get(), "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
            g_variant_new("(ao)", &paths))) {
    throw std::runtime_error("cannot lock the login collection");
  }
}

std::string KeyringSession::busLog() const { return readFile(dir_ / "bus.log"); }

std::string KeyringSession::secretTool(const std::vector<std::string>& args, const std::string& input,
                                       int* status) const {
  // The word after the script becomes $0 and the rest become "$@". The shell finds secret-tool
  // through PATH, and exec makes its exit status the shell's.
  std::vector<std::string> argv{"/usr/bin/sh", "-c", "exec secret-tool \"$@\"", "secret-tool"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Here $0 carries the secret instead. printf %s adds no newline, which would otherwise become
  // part of it, and the pipeline's status is that of secret-tool, its last command.
  if (!input.empty()) {
    // secret-tool store reads the secret from its standard input.
    argv = {"/usr/bin/sh", "-c", "printf %s \"$0\" | exec secret-tool \"$@\"", input};
    argv.insert(argv.end(), args.begin(), args.end());
  }
  ProcessResult r = runProcess(argv, environment());
  if (status) *status = r.status;
  return r.out;
}

}  // namespace mb::test
