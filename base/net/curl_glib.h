// HttpClient: one libcurl multi handle driven by the GLib default main context.
//
// libcurl tells us which sockets to watch (CURLMOPT_SOCKETFUNCTION, mapped to
// g_unix_fd_add_full) and when to call it back (CURLMOPT_TIMERFUNCTION,
// mapped to g_timeout_add); every transfer therefore runs on the main thread,
// without threads of its own. HttpSession (http_session.h) is the API for
// callers; this class only runs easy handles.
#pragma once

#include <curl/curl.h>
#include <glib.h>

#include <functional>
#include <unordered_map>

namespace mb {

class HttpClient {
 public:
  using Done = std::function<void(CURLcode)>;

  // The client of the default main context: created on first use, never
  // destroyed. Main context only.
  static HttpClient& main();

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Starts `easy` (owned by the caller, kept alive until done or stopped).
  // `done` is called from a main-loop callback when the transfer ends, never
  // inline.
  void start(CURL* easy, Done done);
  // Ends `easy` early; its `done` is not called. Never from inside a libcurl
  // callback.
  void stop(CURL* easy);

 private:
  HttpClient();

  static int onSocket(CURL* easy, curl_socket_t fd, int what, void* client, void* socketData);
  static int onTimer(CURLM* multi, long milliseconds, void* client);
  static gboolean onReady(int fd, GIOCondition condition, gpointer client);
  static gboolean onTimeout(gpointer client);
  // Lets libcurl act on `fd` (or on its timer), then finishes the transfers
  // that ended.
  void drive(curl_socket_t fd, int events);

  CURLM* multi_;                                       // never cleaned up
  std::unordered_map<curl_socket_t, guint> watches_;   // GLib fd source per socket
  guint timer_ = 0;                                    // GLib timeout, 0 when none
  std::unordered_map<CURL*, Done> transfers_;          // running easy handles
};

}  // namespace mb
