#include "app/ui/desktop_workspace.h"

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>

#include "base/async/gio_await.h"
#include "base/core/app_error.h"

namespace mb {
namespace {

// Opens the address with its default handler; the desktop's failure comes
// back as its sentence, or nullopt when it opened.
std::optional<std::string> launchUri(const char* uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri, nullptr, &error)) return std::nullopt;
  std::string sentence = error != nullptr && error->message != nullptr ? error->message : "";
  if (error != nullptr) g_error_free(error);
  return sentence;
}

struct ConnectionUnref {
  void operator()(GDBusConnection* bus) const { g_object_unref(bus); }
};
using Connection = std::unique_ptr<GDBusConnection, ConnectionUnref>;

// The file: URI of a path, or the empty text when it has none.
std::string fileUri(const std::filesystem::path& path) {
  char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri == nullptr) return {};
  std::string text = uri;
  g_free(uri);
  return text;
}

}  // namespace

void DesktopWorkspace::openLink(const std::string& url) {
  if (std::optional<std::string> failure = launchUri(url.c_str())) throw AppError(std::move(*failure));
}

// The file manager's D-Bus service shows the item; without one (or when it
// refuses), the folder opens with its handler. Only when that fails too
// (a path with no address fails there) does the caller learn it: the
// desktop's sentence. The call waits for the bus's own default time-out.
Task<void> DesktopWorkspace::revealFile(std::filesystem::path file) {
  const std::string item = fileUri(file);
  const std::string folder = fileUri(file.parent_path());
  Connection bus(item.empty() ? nullptr : g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (bus) {
    const char* uris[] = {item.c_str(), nullptr};
    try {
      GVariant* reply = co_await GioAwait(
          [&](GAsyncReadyCallback done, gpointer data) {
            g_dbus_connection_call(bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                   "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
                                   nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, done, data);
          },
          [&](GAsyncResult* result, GError** error) {
            return g_dbus_connection_call_finish(bus.get(), result, error);
          });
      if (reply != nullptr) g_variant_unref(reply);
      co_return;
    } catch (const AppError&) {
      // No file manager answered: the folder's handler is next.
    }
  }
  if (std::optional<std::string> failure = launchUri(folder.c_str())) throw AppError(std::move(*failure));
}

}  // namespace mb
