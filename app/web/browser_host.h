// The web host: the interface's one web view, loaded from the bundle
// through the `zell` scheme, and the native end of the page bridge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "base/async/task.h"
#include "base/core/json_util.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitJavascriptResult WebKitJavascriptResult;
typedef struct _WebKitPolicyDecision WebKitPolicyDecision;
typedef struct _GError GError;

namespace mb {

namespace bridge {
struct Request;
}

class BrowserHost : public std::enable_shared_from_this<BrowserHost> {
 public:
  // The router: an operation name and its arguments, giving the result.
  using Invoke = std::function<Task<Json>(std::string method, Json args)>;
  // Shows a modal alert (message text, informative text) without waiting.
  using Alert = std::function<void(std::string title, std::string message)>;

  // Builds the web view over `resources` and starts loading the interface.
  // `version` is the version the page must report. Throws the read error
  // when "school-parser.js" cannot be read as UTF-8.
  static std::shared_ptr<BrowserHost> create(const std::filesystem::path& resources,
                                             std::string version);
  ~BrowserHost();
  BrowserHost(const BrowserHost&) = delete;
  BrowserHost& operator=(const BrowserHost&) = delete;

  // The interface's web view (owned by the host; a container adds its ref).
  WebKitWebView* webView() const { return view_; }

  // Pushes one event to the page; never fails, nothing is sent for a value
  // that cannot be written as JSON.
  void event(const std::string& name, const Json& value);

  // Runs window.schoolParser(kind, data) in the page and awaits it. Throws
  // the page's failure, or "The school page could not be parsed." when the
  // result is not a plain object.
  Task<Json> parse(std::string kind, Json data);

  // The start-up check: the bridge function exists, app.state makes the
  // round trip with this build's version, the parser knows the sign-in form.
  Task<void> verifyInterface();

  // The number of requests in flight.
  std::size_t pendingCount() const { return pending_.size(); }

  // Hooks set by the owner.
  std::function<void()> onReady;  // each finished load of the interface
  Invoke invoke;
  Alert alert;

 private:
  BrowserHost(std::string version, std::string parserSource);
  void build(const std::filesystem::path& root);

  static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult*, void* self);
  static int onDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, int type, void* self);
  static void onLoadChanged(WebKitWebView*, int loadEvent, void* self);
  static int onLoadFailed(WebKitWebView*, int loadEvent, const char* uri, GError* error, void* self);

  void accept(const Json& body);
  static Task<void> dispatch(std::weak_ptr<BrowserHost> self, Json id, std::string idText,
                             std::string method, Json args, std::uint64_t generation);
  Task<Json> callFunction(std::string body, std::string kind, std::string dataJson);

  std::string version_;       // the version the page must report
  std::string parserSource_;  // school-parser.js, injected into each page
  WebKitWebContext* context_ = nullptr;            // owned ref; the interface's own
  WebKitUserContentManager* contentManager_ = nullptr;  // owned ref; this view's only
  WebKitWebView* view_ = nullptr;                  // owned ref
  std::set<std::string> pending_;   // text forms of the ids in flight
  std::uint64_t loadGeneration_ = 0;  // bumped when a new document commits
  bool loadFailed_ = false;           // a failure since the last load start
};

}  // namespace mb
