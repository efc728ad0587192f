// Test support for tests with a real web view: running a script in the page
// and reading its value.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "base/async/gio_await.h"
#include "base/async/task.h"

namespace mb::test {

// Runs `script` in the page of `view` and gives its value as text; a script
// that fails throws its error.
inline Task<std::string> pageText(WebKitWebView* view, std::string script) {
  JSCValue* value = co_await GioAwait(
      [&](GAsyncReadyCallback done, gpointer data) {
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, done, data);
      },
      [&](GAsyncResult* result, GError** error) { return webkit_web_view_evaluate_javascript_finish(view, result, error); });
  char* text = jsc_value_to_string(value);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  g_object_unref(value);
  co_return out;
}

}  // namespace mb::test
