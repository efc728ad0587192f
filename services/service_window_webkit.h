// The windows of the user services (forum, campus directory): a toplevel
// with its size and minimum, hidden rather than destroyed when closed (also
// by Escape and Ctrl+W), and an ephemeral web context that the view keeps
// until it is finalized.
#pragma once

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace mb::services {

// A new toplevel window, not shown, that Escape and Ctrl+W close. Sizes are
// in pixels.
GtkWidget* hiddenOnCloseWindow(const char* title, int width, int height, int minWidth, int minHeight);

// Ties the context to the view: it lives as long as the view does, which may
// be longer than its owner (a pending script evaluation holds the view).
void keepContext(WebKitWebView* view, WebKitWebContext* context);

}  // namespace mb::services
