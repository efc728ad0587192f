#include "app/ui/alerts.h"

#include <gtk/gtk.h>

#include <coroutine>

namespace mb {
namespace {

// Resumes the awaiting coroutine once the dialog answers, then destroys it.
class DialogResponse {
 public:
  explicit DialogResponse(GtkWidget* dialog) : dialog_(dialog) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiting) {
    waiting_ = waiting;
    g_signal_connect(dialog_, "response", G_CALLBACK(&DialogResponse::answered), this);
    gtk_widget_show(dialog_);
  }
  void await_resume() const noexcept {}

 private:
  static void answered(GtkDialog* dialog, gint, gpointer data) {
    auto* self = static_cast<DialogResponse*>(data);
    g_signal_handlers_disconnect_by_data(dialog, self);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    // Resume from the main loop, not from inside GTK's signal emission.
    g_idle_add_full(G_PRIORITY_DEFAULT, &DialogResponse::resume, self, nullptr);
  }
  static gboolean resume(gpointer data) {
    static_cast<DialogResponse*>(data)->waiting_.resume();
    return G_SOURCE_REMOVE;
  }

  GtkWidget* dialog_;
  std::coroutine_handle<> waiting_;
};

}  // namespace

Task<void> showAlert(GtkWindow* parent, std::string title, std::string message) {
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                             GTK_BUTTONS_OK, "%s", title.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Marrowby");
  // The sentence is data, never a format string.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  co_await DialogResponse(dialog);
}

}  // namespace mb
