#include "app/ui/main_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <optional>
#include <string>

#include "base/core/fs.h"

namespace mb {
namespace {

// The saved frame is a handful of short keys; anything larger is not ours.
constexpr std::size_t kMaxFrameFileBytes = 4096;

// Closing the window hides it; the app keeps running and a reopen shows it.
gboolean hideOnDelete(GtkWidget* widget, GdkEvent*, gpointer data) {
  static_cast<MainWindow*>(data)->saveFrame();
  gtk_widget_hide(widget);
  return TRUE;
}

bool onX11(GtkWindow* window) {
#ifdef GDK_WINDOWING_X11
  return GDK_IS_X11_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window)));
#else
  (void)window;
  return false;
#endif
}

}  // namespace

MainWindow::MainWindow(GtkApplication* app, WebKitWebView* view, std::filesystem::path stateDirectory)
    : window_(GTK_WINDOW(g_object_ref_sink(gtk_application_window_new(app)))),
      frameFile_(std::move(stateDirectory) / "window.ini") {
  gtk_window_set_title(window_, "Marrowby");
  gtk_window_set_default_size(window_, kWidth, kHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window_), TRUE);

  // Behind-window blur has no counterpart here; a composited screen gets a
  // transparent window and view, anything else the theme's background.
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
  GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
  if (rgba != nullptr && gdk_screen_is_composited(screen)) {
    gtk_widget_set_visual(GTK_WIDGET(window_), rgba);
    gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  g_signal_connect(window_, "delete-event", G_CALLBACK(hideOnDelete), this);
  restoreFrame();
}

MainWindow::~MainWindow() {
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(window_);
}

void MainWindow::present() { gtk_window_present(window_); }

void MainWindow::restoreFrame() {
  // Read like every file of the state folder: bounded, and refused unless it
  // is a regular file, so a FIFO put there cannot block the start.
  std::optional<std::string> saved;
  try {
    saved = readFileBounded(frameFile_, kMaxFrameFileBytes);
  } catch (const std::exception&) {
  }
  if (!saved) return;
  GKeyFile* file = g_key_file_new();
  if (g_key_file_load_from_data(file, saved->data(), saved->size(), G_KEY_FILE_NONE, nullptr)) {
    GError* error = nullptr;
    int width = g_key_file_get_integer(file, kFrameName, "width", &error);
    if (error == nullptr) {
      int height = g_key_file_get_integer(file, kFrameName, "height", &error);
      if (error == nullptr && width >= kMinWidth && height >= kMinHeight) {
        gtk_window_resize(window_, width, height);
      }
    }
    g_clear_error(&error);
    // Wayland gives windows no position, so one is kept on X11 only.
    if (onX11(window_) && g_key_file_has_key(file, kFrameName, "x", nullptr)) {
      int x = g_key_file_get_integer(file, kFrameName, "x", nullptr);
      int y = g_key_file_get_integer(file, kFrameName, "y", nullptr);
      gtk_window_move(window_, x, y);
    }
    if (g_key_file_get_boolean(file, kFrameName, "maximized", nullptr)) gtk_window_maximize(window_);
  }
  g_key_file_free(file);
}

void MainWindow::saveFrame() {
  if (!gtk_widget_get_realized(GTK_WIDGET(window_))) return;
  GKeyFile* file = g_key_file_new();
  int width = 0;
  int height = 0;
  gtk_window_get_size(window_, &width, &height);
  g_key_file_set_integer(file, kFrameName, "width", width);
  g_key_file_set_integer(file, kFrameName, "height", height);
  g_key_file_set_boolean(file, kFrameName, "maximized", gtk_window_is_maximized(window_));
  if (onX11(window_)) {
    int x = 0;
    int y = 0;
    gtk_window_get_position(window_, &x, &y);
    g_key_file_set_integer(file, kFrameName, "x", x);
    g_key_file_set_integer(file, kFrameName, "y", y);
  }
  gsize length = 0;
  char* data = g_key_file_to_data(file, &length, nullptr);
  try {
    secureDirectory(frameFile_.parent_path());
    atomicWrite(frameFile_, std::string_view(data, length));
  } catch (const std::exception&) {
    // The frame is a convenience; losing it is harmless.
  }
  g_free(data);
  g_key_file_free(file);
}

}  // namespace mb
