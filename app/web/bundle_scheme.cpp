/*
 * Answers page requests for bundle files by turning each one into a WebKit response or a WebKit
 * error. Registration ties a small heap record to the web context, and the handler gets that
 * record back with every request. The handler first checks which view is asking, then lets the
 * resolver find and read the file, and only then builds the response. The record lives until the
 * context drops the registration and runs its destroy callback.
 */
#include "app/web/bundle_scheme.h"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "base/core/app_error.h"
#include "app/web/scheme_resolver.h"

namespace mb::web {
namespace {

constexpr const char* kInvalidResource = "Invalid local resource.";

// Stays at one heap address from registration to destroy(), because GLib tracks an initialised
// GWeakRef by its location.
struct SchemeData {
  std::filesystem::path root;
  GWeakRef view;  // the only view allowed to ask
};

void fail(WebKitURISchemeRequest* request, const std::string& message) {
  GError* error = g_error_new_literal(g_quark_from_static_string("marrowby-app-error"), 1,
                                      message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer userData) {
  auto* data = static_cast<SchemeData*>(userData);
  // The weak reference yields a strong one, or null once the view is gone, so it is released right
  // after the pointer comparison. With the view gone, every request fails.
  gpointer allowed = g_weak_ref_get(&data->view);
  bool sameView = allowed != nullptr && webkit_uri_scheme_request_get_web_view(request) == allowed;
  if (allowed != nullptr) g_object_unref(allowed);
  if (!sameView) {
    fail(request, kInvalidResource);
    return;
  }
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string bytes;
  std::string contentType;
  // Everything that can throw AppError runs before the first GLib object is made, so the failure
  // path has nothing to release.
  try {
    Resource resource = resolveResource(data->root, uri != nullptr ? uri : "");
    bytes = readResource(resource.file);
    contentType = resource.contentType;
  } catch (const AppError& e) {
    fail(request, e.message());
    return;
  }
  gsize length = bytes.size();
  // g_bytes_new copies the data, since WebKit may read the stream after this function and its
  // string are gone. Each unref below drops only the local reference; the next object holds its
  // own.
  GBytes* body = g_bytes_new(bytes.data(), length);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  g_bytes_unref(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, contentType.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : responseHeaders(contentType)) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void destroy(gpointer userData) {
  auto* data = static_cast<SchemeData*>(userData);
  g_weak_ref_clear(&data->view);
  delete data;
}

}  // namespace

void registerBundleScheme(WebKitWebContext* context, std::filesystem::path root,
                          WebKitWebView* view) {
  auto* data = new SchemeData{std::move(root), {}};
  g_weak_ref_init(&data->view, view);
  webkit_web_context_register_uri_scheme(context, "zell", serve, data, destroy);
  // A secure context, so the page has the full Web Crypto API.
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), "zell");
}

}  // namespace mb::web
