#include "services/service_window_webkit.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace mb::services {
namespace {

// Escape and Ctrl+W close the window, as in GNOME's own windows. Connected
// after the window's own handler, so the key reaches the focused widget
// first: the web view hands the page every key and passes back only those
// the page did not handle, so a page that uses Escape itself keeps it.
gboolean closeOnKey(GtkWidget* window, GdkEventKey* event, gpointer) {
  const GdkModifierType modifiers = static_cast<GdkModifierType>(
      event->state & gtk_accelerator_get_default_mod_mask());
  const guint key = gdk_keyval_to_lower(event->keyval);
  if ((key == GDK_KEY_Escape && modifiers == 0) || (key == GDK_KEY_w && modifiers == GDK_CONTROL_MASK)) {
    gtk_window_close(GTK_WINDOW(window));
    return TRUE;
  }
  return FALSE;
}

}  // namespace

GtkWidget* hiddenOnCloseWindow(const char* title, int width, int height, int minWidth, int minHeight) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  GdkGeometry hints{};
  hints.min_width = minWidth;
  hints.min_height = minHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  g_signal_connect_after(window, "key-press-event", G_CALLBACK(closeOnKey), nullptr);
  return window;
}

void keepContext(WebKitWebView* view, WebKitWebContext* context) {
  g_object_set_data_full(G_OBJECT(view), "marrowby-context", g_object_ref(context), g_object_unref);
}

}  // namespace mb::services
