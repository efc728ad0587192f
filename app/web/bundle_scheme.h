// The `zell` scheme on one web context: serves the resources folder to the
// interface's web view, with the interface's security headers.
#pragma once

#include <filesystem>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace mb::web {

// Registers the scheme on `context`, which must be the interface's own so no
// other kind of view can read the bundle. Requests from any view but `view`
// (held weakly) fail. `root` must already be resolved with realpath.
void registerBundleScheme(WebKitWebContext* context, std::filesystem::path root,
                          WebKitWebView* view);

}  // namespace mb::web
