/*
 * Turns start at login on and off by writing or deleting one desktop entry, and reads that entry
 * back to tell whether it is on. No state is cached, so an edit made by the desktop's own settings
 * shows at the next enabled(). The quoting done when writing and the parsing done when reading
 * must stay exact inverses, or an enabled item would read as off.
 */
#include "services/login_item_xdg.h"

#include <glib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "base/core/fs.h"
#include "base/core/identity.h"

namespace mb::services {
namespace {

struct KeyFileFree {
  void operator()(GKeyFile* f) const { g_key_file_free(f); }
};

}  // namespace

// Two layers, in the reverse of the order a reader undoes them. The argument a$b becomes "a\$b"
// after quoting and "a\\$b" after the string-value escapes.
std::string desktopEntryArgument(std::string_view argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The string-value escapes come on top of the quoting.
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

std::string autostartEntry(const std::filesystem::path& executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Marrowby\n"
         "Exec=" + desktopEntryArgument(executable.string()) + " " + std::string(kAutostartFlag) + "\n"
         "X-GNOME-Autostart-enabled=true\n"
         "NoDisplay=true\n";
}

XdgAutostart::XdgAutostart(std::filesystem::path configHome, std::filesystem::path executable)
    : file_(configHome / "autostart" / (std::string(AppIdentity::kBundleIdentifier) + ".desktop")),
      executable_(std::move(executable)) {}

std::filesystem::path XdgAutostart::userConfigHome() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative value is ignored, as the XDG base directory rules ask, and falls through to the
  // home folder.
  if (config != nullptr && config[0] == '/') return config;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : g_get_home_dir()) / ".config";
}

void XdgAutostart::enable() {
  std::filesystem::create_directories(file_.parent_path());
  atomicWrite(file_, autostartEntry(executable_));
  // Only the user's own session reads it, but the desktop's convention is 0644.
  if (::chmod(file_.c_str(), 0644) != 0) throw std::system_error(errno, std::generic_category(), file_.string());
}

void XdgAutostart::disable() {
  if (::unlink(file_.c_str()) != 0 && errno != ENOENT) {
    throw std::system_error(errno, std::generic_category(), file_.string());
  }
}

bool XdgAutostart::enabled() const {
  std::unique_ptr<GKeyFile, KeyFileFree> entry(g_key_file_new());
  // A missing or malformed file simply means off.
  if (!g_key_file_load_from_file(entry.get(), file_.c_str(), G_KEY_FILE_NONE, nullptr)) return false;
  constexpr const char* kGroup = "Desktop Entry";
  if (g_key_file_get_boolean(entry.get(), kGroup, "Hidden", nullptr)) return false;
  GError* error = nullptr;
  const gboolean on = g_key_file_get_boolean(entry.get(), kGroup, "X-GNOME-Autostart-enabled", &error);
  // A missing key sets the error, so only a readable false turns the item off.
  const bool turnedOff = error == nullptr && !on;
  g_clear_error(&error);
  if (turnedOff) return false;
  // Reading the string undoes the value escapes; the shell parse below then undoes the quoting.
  gchar* exec = g_key_file_get_string(entry.get(), kGroup, "Exec", nullptr);
  if (exec == nullptr) return false;
  gint argc = 0;
  gchar** argv = nullptr;
  const bool parsed = g_shell_parse_argv(exec, &argc, &argv, nullptr);
  g_free(exec);
  if (!parsed) return false;
  // A successful parse has at least one argument, since GLib reports an empty command as an error.
  std::string program = argv[0];
  g_strfreev(argv);
  // "%%" is a literal "%" in a desktop entry's command.
  for (std::size_t at = 0; (at = program.find("%%", at)) != std::string::npos; ++at) program.erase(at, 1);
  // Compared as text, so an entry left by a copy of the program at another path reads as off.
  return program == executable_.string();
}

}  // namespace mb::services
