#include "services/service_window_webkit.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace mb::services {

GtkWidget* hiddenOnCloseWindow(const char* title, int width, int height, int minWidth, int minHeight) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  GdkGeometry hints{};
  hints.min_width = minWidth;
  hints.min_height = minHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  return window;
}

void keepContext(WebKitWebView* view, WebKitWebContext* context) {
  g_object_set_data_full(G_OBJECT(view), "marrowby-context", g_object_ref(context), g_object_unref);
}

}  // namespace mb::services
