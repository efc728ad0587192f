/*
 * Connects libcurl's socket interface to GLib. libcurl's callbacks install or remove GLib sources,
 * those sources call drive() when they fire, and drive() lets libcurl work and then reports
 * finished transfers. The map of running transfers decides whose completion is still wanted.
 */
#include "base/net/curl_glib.h"

#include <glib-unix.h>

#include <cstdlib>
#include <utility>

namespace mb {

HttpClient& HttpClient::main() {
  static HttpClient* client = new HttpClient();
  return *client;
}

HttpClient::HttpClient() {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();
  multi_ = curl_multi_init();
  if (multi_ == nullptr) std::abort();
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &HttpClient::onSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &HttpClient::onTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

void HttpClient::start(CURL* easy, Done done) {
  // Recorded before libcurl sees the handle, since drive() ignores a completion that has no entry.
  transfers_.emplace(easy, std::move(done));
  curl_multi_add_handle(multi_, easy);
}

void HttpClient::stop(CURL* easy) {
  // A handle that has finished or was never started has no entry, so stopping it does nothing.
  if (transfers_.erase(easy) != 0) curl_multi_remove_handle(multi_, easy);
}

int HttpClient::onSocket(CURL*, curl_socket_t fd, int what, void* data, void*) {
  auto* client = static_cast<HttpClient*>(data);
  auto found = client->watches_.find(fd);
  // A changed interest replaces the old source with a new one, so a socket has at most one watch.
  if (found != client->watches_.end()) {
    g_source_remove(found->second);
    client->watches_.erase(found);
  }
  if (what == CURL_POLL_REMOVE) return 0;
  int condition = G_IO_ERR | G_IO_HUP;
  if (what & CURL_POLL_IN) condition |= G_IO_IN;
  if (what & CURL_POLL_OUT) condition |= G_IO_OUT;
  client->watches_[fd] = g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, static_cast<GIOCondition>(condition),
                                            &HttpClient::onReady, client, nullptr);
  return 0;
}

int HttpClient::onTimer(CURLM*, long milliseconds, void* data) {
  auto* client = static_cast<HttpClient*>(data);
  // libcurl has a single timer, so a new value replaces the pending one; a negative value only
  // cancels it.
  if (client->timer_ != 0) g_source_remove(std::exchange(client->timer_, 0));
  if (milliseconds >= 0) {
    // Even a delay of 0 waits for the main loop, so libcurl is not re-entered from its own
    // callback.
    client->timer_ = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(milliseconds),
                                        &HttpClient::onTimeout, client, nullptr);
  }
  return 0;
}

gboolean HttpClient::onReady(int fd, GIOCondition condition, gpointer data) {
  int events = 0;
  // A hang-up is passed on as readable, so libcurl reads and finds the end of the stream.
  if (condition & (G_IO_IN | G_IO_HUP)) events |= CURL_CSELECT_IN;
  if (condition & G_IO_OUT) events |= CURL_CSELECT_OUT;
  if (condition & G_IO_ERR) events |= CURL_CSELECT_ERR;
  static_cast<HttpClient*>(data)->drive(fd, events);
  return G_SOURCE_CONTINUE;  // libcurl removes the watch when it is done with it
}

gboolean HttpClient::onTimeout(gpointer data) {
  auto* client = static_cast<HttpClient*>(data);
  // Cleared before drive(), which can reach onTimer(): that would otherwise remove the source now
  // running, and clearing later would lose the id of a new timer.
  client->timer_ = 0;
  client->drive(CURL_SOCKET_TIMEOUT, 0);
  return G_SOURCE_REMOVE;
}

void HttpClient::drive(curl_socket_t fd, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, fd, events, &running);
  // One message at a time: a finished transfer's `done` may stop or start
  // others, and removing a handle also drops its queued message.
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    // Copied now because removing the handle invalidates the message.
    CURLcode code = message->data.result;
    auto found = transfers_.find(easy);
    if (found == transfers_.end()) continue;
    // The entry is taken out and the handle detached before the call, so `done` may change the map
    // or start the same handle again.
    Done done = std::move(found->second);
    transfers_.erase(found);
    curl_multi_remove_handle(multi_, easy);
    done(code);
  }
}

}  // namespace mb
