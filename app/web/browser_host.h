// The web host: the interface's one web view, loaded from the bundle
// through the `zell` scheme, and the native end of the page bridge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/bridge/bridge_handler.h"
#include "base/async/task.h"
#include "base/core/json_util.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitJavascriptResult WebKitJavascriptResult;
typedef struct _WebKitPolicyDecision WebKitPolicyDecision;
typedef struct _GError GError;

namespace mb {

// Told of each finished load of the interface, and of a load that failed
// after its document was committed.
class PageHost {
 public:
  virtual ~PageHost() = default;
  virtual void pageLoaded() = 0;
  // Shows a modal alert without waiting for it.
  virtual void loadFailed(std::string title, std::string message) = 0;
};

class BrowserHost : public std::enable_shared_from_this<BrowserHost> {
 public:
  // Builds the web view over `resources` and starts loading the interface.
  // `version` is the version the page must report; `scripts` are injected
  // into the top frame at document start, in order; `bridge` answers the
  // page's requests and `host` hears of its loads (both outlive the web
  // host). Throws when `resources` does not exist.
  static std::shared_ptr<BrowserHost> create(const std::filesystem::path& resources, std::string version,
                                             std::vector<std::string> scripts, BridgeHandler& bridge,
                                             PageHost& host);
  ~BrowserHost();
  BrowserHost(const BrowserHost&) = delete;
  BrowserHost& operator=(const BrowserHost&) = delete;

  // The interface's web view (owned by the host; a container adds its ref).
  WebKitWebView* webView() const { return view_; }

  // Pushes one event to the page; never fails, nothing is sent for a value
  // that cannot be written as JSON.
  void event(const std::string& name, const Json& value);

  // Runs `body` in the page as an async function with `kind` and `dataJSON`
  // (JSON text) bound, and awaits it. Returns the result when it is a plain
  // object, else null; throws the page's failure. Without `dataJson` the
  // function gets no arguments.
  Task<Json> callFunction(std::string body, std::string kind, std::string dataJson);

  // The start-up check: the bridge function exists, and app.state makes the
  // round trip with this build's version.
  Task<void> verifyInterface();

  // The number of requests in flight.
  std::size_t pendingCount() const { return pending_.size(); }

 private:
  BrowserHost(std::string version, std::vector<std::string> scripts, BridgeHandler& bridge, PageHost& host);
  void build(const std::filesystem::path& root);

  static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult*, void* self);
  static int onDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, int type, void* self);
  static void onLoadChanged(WebKitWebView*, int loadEvent, void* self);
  static int onLoadFailed(WebKitWebView*, int loadEvent, const char* uri, GError* error, void* self);

  void accept(const Json& body);
  // Answers the id of a message whose body could not be read with a failure.
  void answerUnreadable(const Json& id);
  static Task<void> dispatch(std::weak_ptr<BrowserHost> self, Json id, std::string idText,
                             std::string method, Json args, std::uint64_t generation);
  // Sends the reply script (none when nullopt) to the page load that asked,
  // then takes the id out of the requests in flight.
  static Task<void> reply(std::weak_ptr<BrowserHost> self, std::optional<std::string> script,
                          std::string idText, std::uint64_t generation);

  std::string version_;               // the version the page must report
  std::vector<std::string> scripts_;  // injected into each page's top frame
  BridgeHandler& bridge_;
  PageHost& host_;
  WebKitWebContext* context_ = nullptr;            // owned ref; the interface's own
  WebKitUserContentManager* contentManager_ = nullptr;  // owned ref; this view's only
  WebKitWebView* view_ = nullptr;                  // owned ref
  std::set<std::string> pending_;   // text forms of the ids in flight
  std::uint64_t loadGeneration_ = 0;  // bumped when a new document commits
  bool loadFailed_ = false;           // a failure since the last load start
};

}  // namespace mb
