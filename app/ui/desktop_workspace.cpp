#include "app/ui/desktop_workspace.h"

#include <gio/gio.h>

#include <optional>
#include <string>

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

struct RevealRequest {
  std::string folderUri;  // opened when the file manager cannot show the item
};

void revealed(GObject* bus, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<RevealRequest*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply != nullptr) {
    g_variant_unref(reply);
  } else {
    g_error_free(error);
    launchUri(request->folderUri.c_str());
  }
  delete request;
}

}  // namespace

void DesktopWorkspace::openLink(const std::string& url) {
  if (std::optional<std::string> failure = launchUri(url.c_str())) throw AppError(std::move(*failure));
}

void DesktopWorkspace::revealFile(const std::filesystem::path& file) {
  char* fileUri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  char* folderUri = g_filename_to_uri(file.parent_path().c_str(), nullptr, nullptr);
  if (fileUri == nullptr || folderUri == nullptr) {
    g_free(fileUri);
    g_free(folderUri);
    return;
  }
  auto* request = new RevealRequest{folderUri};
  g_free(folderUri);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) {
    launchUri(request->folderUri.c_str());
    delete request;
    g_free(fileUri);
    return;
  }
  const char* uris[] = {fileUri, nullptr};
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems",
                         g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                         nullptr, &revealed, request);
  g_object_unref(bus);
  g_free(fileUri);
}

}  // namespace mb
