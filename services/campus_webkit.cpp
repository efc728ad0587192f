/*
 * Shows the building directory in one WebKit window that is created on first use and kept for
 * later calls. open() stores the trimmed room text and its building, redraws and presents;
 * refresh() redraws from the stored building, so a theme or accent change keeps the selection.
 */
#include "services/campus_webkit.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/core/app_error.h"
#include "base/core/unicode.h"
#include "services/appearance.h"
#include "services/service_window_webkit.h"
#include "services/user_store.h"

namespace mb::services {

CampusWindow::CampusWindow(UserStore& store, const WindowLook& look) : store_(store), look_(look) {}

CampusWindow::~CampusWindow() {
  // Destroying the toplevel takes the view inside it along; the context is a separate reference
  // and is released after it.
  if (window_ != nullptr) gtk_widget_destroy(window_);
  if (context_ != nullptr) g_object_unref(context_);
}

CampusLookup CampusWindow::open(std::string room) {
  // A text has at least as many bytes as characters, so the slower count runs only for long input.
  // Throwing here leaves the previous query and selection in place.
  if (room.size() > kMaxRoomCharacters && graphemeCount(room) > kMaxRoomCharacters) throw AppError(kRoomTooLong);
  query_ = trimWhitespace(room);
  selection_ = buildingNumber(query_);
  if (view_ == nullptr) {
    // Nothing of the page outlives the process; no scripts or handlers.
    context_ = webkit_web_context_new_ephemeral();
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, nullptr));
    keepContext(view_, context_);
    window_ = hiddenOnCloseWindow("Marrowby \u00b7 Campus building directory", kWidth, kHeight, kMinWidth, kMinHeight);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
  }
  refresh();
  gtk_window_present(GTK_WINDOW(window_));
  return campusLookup(query_, selection_);
}

void CampusWindow::refresh() {
  if (view_ == nullptr) return;
  page_ = campusPage(themeFor(store_.appearance(), look_), store_.accentColour(), selection_);
  webkit_web_view_load_html(view_, page_.c_str(), nullptr);
}

}  // namespace mb::services
