#include "app/web/browser_host.h"

#include <webkit2/webkit2.h>

#include <utility>

#include "base/async/executor.h"
#include "base/async/gio_await.h"
#include "app/bridge/message.h"
#include "base/core/app_error.h"
#include "app/web/bundle_scheme.h"
#include "app/web/scheme_resolver.h"

namespace mb {
namespace {

constexpr const char* kNotInitialized = "The local interface did not initialize.";
constexpr const char* kNoRoundTrip = "The interface could not communicate with native services.";
constexpr const char* kLoadFailedTitle = "Marrowby could not load its interface";

// Holds a GObject for the scope of an await.
struct ObjectRef {
  explicit ObjectRef(gpointer object) : object(g_object_ref(object)) {}
  ~ObjectRef() { g_object_unref(object); }
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;
  gpointer object;
};

// Evaluates a script in the page's world and awaits its value (owned by the
// caller). A script failure throws its text.
Task<JSCValue*> evaluate(WebKitWebView* view, std::string script) {
  ObjectRef hold(view);
  co_return co_await GioAwait(
      [&](GAsyncReadyCallback done, gpointer data) {
        webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, done, data);
      },
      [&](GAsyncResult* result, GError** error) {
        return webkit_web_view_evaluate_javascript_finish(view, result, error);
      });
}

// A JS value as JSON, its lone surrogates read as U+FFFD, or nullopt when it
// cannot be written as JSON (a function, undefined, a cycle, nesting deeper
// than the limit).
std::optional<Json> valueToJson(JSCValue* value) {
  char* text = jsc_value_to_json(value, 0);
  if (text == nullptr) {
    // The engine's exception stays with the context until cleared.
    jsc_context_clear_exception(jsc_value_get_context(value));
    return std::nullopt;
  }
  std::optional<Json> result;
  try {
    result = bridge::parsePageJson(text);
  } catch (const AppError&) {
  }
  g_free(text);
  return result;
}

// The `id` of an object whose whole value could not be read as JSON.
std::optional<Json> idOf(JSCValue* value) {
  if (!jsc_value_is_object(value) || !jsc_value_object_has_property(value, "id")) return std::nullopt;
  JSCValue* id = jsc_value_object_get_property(value, "id");
  std::optional<Json> json = valueToJson(id);
  g_object_unref(id);
  return json;
}

// A plain object: not an array, a function or null (JSC calls all of these
// objects).
std::optional<Json> plainObject(JSCValue* value) {
  if (value == nullptr || !jsc_value_is_object(value) || jsc_value_is_array(value) ||
      jsc_value_is_null(value) || jsc_value_is_function(value)) {
    return std::nullopt;
  }
  std::optional<Json> json = valueToJson(value);
  if (!json || !json->is_object()) return std::nullopt;
  return json;
}

}  // namespace

std::shared_ptr<BrowserHost> BrowserHost::create(const std::filesystem::path& resources, std::string version,
                                                 std::vector<std::string> scripts, BridgeHandler& bridge,
                                                 PageHost& host) {
  std::error_code ec;
  std::filesystem::path root = std::filesystem::canonical(resources, ec);
  if (ec) throw AppError(ec.message() + ".");
  std::shared_ptr<BrowserHost> browser(new BrowserHost(std::move(version), std::move(scripts), bridge, host));
  browser->build(root);
  return browser;
}

BrowserHost::BrowserHost(std::string version, std::vector<std::string> scripts, BridgeHandler& bridge,
                         PageHost& host)
    : version_(std::move(version)), scripts_(std::move(scripts)), bridge_(bridge), host_(host) {}

void BrowserHost::build(const std::filesystem::path& root) {
  // An ephemeral context of the interface's own: nothing of the page's
  // storage outlives the process, and the `zell` scheme exists on no other
  // kind of view.
  context_ = webkit_web_context_new_ephemeral();

  // One content manager for this view alone, so every message on it comes
  // from this view; the injected scripts run in the top frame only.
  contentManager_ = webkit_user_content_manager_new();
  for (const std::string& source : scripts_) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(contentManager_, script);
    webkit_user_script_unref(script);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);

  GtkWidget* widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                              "user-content-manager", contentManager_, "settings",
                                              settings, nullptr));
  g_object_unref(settings);
  view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(widget));

  web::registerBundleScheme(context_, root, view_);

  g_signal_connect(contentManager_, "script-message-received::marrowby",
                   G_CALLBACK(&BrowserHost::onScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler(contentManager_, "marrowby");
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&BrowserHost::onDecidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&BrowserHost::onLoadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(&BrowserHost::onLoadFailed), this);

  webkit_web_view_load_uri(view_, std::string(web::kInterfaceStartUrl).c_str());
}

BrowserHost::~BrowserHost() {
  if (contentManager_ != nullptr) {
    g_signal_handlers_disconnect_by_data(contentManager_, this);
    webkit_user_content_manager_unregister_script_message_handler(contentManager_, "marrowby");
    g_object_unref(contentManager_);
  }
  if (view_ != nullptr) {
    g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(GTK_WIDGET(view_));
    g_object_unref(view_);
  }
  if (context_ != nullptr) g_object_unref(context_);
}

// ---- messages from the page ----

void BrowserHost::onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* message, void* data) {
  auto* self = static_cast<BrowserHost*>(data);
  // WebKitGTK tells neither the frame nor its origin. The content manager
  // belongs to this view alone, frames cannot load (frame-src 'none' and the
  // navigation policy), so the view's own address stands for the sender's.
  const char* uri = webkit_web_view_get_uri(self->view_);
  if (uri == nullptr || !web::isInterfaceUrl(uri)) return;
  JSCValue* value = webkit_javascript_result_get_js_value(message);
  if (std::optional<Json> body = valueToJson(value)) {
    self->accept(*body);
  } else if (std::optional<Json> id = idOf(value)) {
    // The page waits for an answer to every request it sent.
    self->answerUnreadable(*id);
  }
}

void BrowserHost::accept(const Json& body) {
  std::optional<bridge::Request> request = bridge::acceptMessage(body, pending_);
  if (!request) return;
  pending_.insert(request->idText);
  spawn(dispatch(weak_from_this(), std::move(request->id), std::move(request->idText),
                 std::move(request->method), std::move(request->args), loadGeneration_));
}

void BrowserHost::answerUnreadable(const Json& id) {
  std::optional<std::string> idText = bridge::acceptUnreadable(id, pending_);
  if (!idText) return;
  pending_.insert(*idText);
  spawn(reply(weak_from_this(), bridge::failureReply(id, bridge::kUnreadableRequest), std::move(*idText),
              loadGeneration_));
}

Task<void> BrowserHost::dispatch(std::weak_ptr<BrowserHost> weak, Json id, std::string idText,
                                 std::string method, Json args, std::uint64_t generation) {
  std::optional<std::string> script;
  {
    std::shared_ptr<BrowserHost> self = weak.lock();
    if (!self) co_return;
    // The handler outlives every web host; this one may go while it works.
    BridgeHandler& handler = self->bridge_;
    self.reset();
    try {
      Json result = co_await handler.invoke(std::move(method), std::move(args));
      script = bridge::successReply(id, result);
    } catch (...) {
      script = bridge::failureReply(id, describe(std::current_exception()));
    }
  }
  co_await reply(std::move(weak), std::move(script), std::move(idText), generation);
}

Task<void> BrowserHost::reply(std::weak_ptr<BrowserHost> weak, std::optional<std::string> script,
                              std::string idText, std::uint64_t generation) {
  std::shared_ptr<BrowserHost> self = weak.lock();
  if (!self) co_return;
  // A reply belongs to the document that asked; a reloaded page never sees
  // the answers meant for its predecessor.
  if (script && generation == self->loadGeneration_) {
    WebKitWebView* view = self->view_;
    ObjectRef hold(view);
    self.reset();
    try {
      JSCValue* value = co_await evaluate(view, std::move(*script));
      g_object_unref(value);
    } catch (const AppError&) {
      // A failing reply script is the page's concern.
    }
    self = weak.lock();
    if (!self) co_return;
  }
  self->pending_.erase(idText);
}

void BrowserHost::event(const std::string& name, const Json& value) {
  std::optional<std::string> script = bridge::eventScript(name, value);
  if (!script) return;
  webkit_web_view_evaluate_javascript(view_, script->data(), static_cast<gssize>(script->size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// ---- navigation ----

int BrowserHost::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, int type, void*) {
  switch (static_cast<WebKitPolicyDecisionType>(type)) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // Sub-frame navigations come through here too, without saying so;
      // anything that is not the interface is refused.
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
      if (uri != nullptr && web::isInterfaceUrl(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

void BrowserHost::onLoadChanged(WebKitWebView*, int loadEvent, void* data) {
  auto* self = static_cast<BrowserHost*>(data);
  switch (static_cast<WebKitLoadEvent>(loadEvent)) {
    case WEBKIT_LOAD_STARTED:
      self->loadFailed_ = false;
      break;
    case WEBKIT_LOAD_COMMITTED:
      ++self->loadGeneration_;
      break;
    case WEBKIT_LOAD_FINISHED:
      if (!self->loadFailed_) self->host_.pageLoaded();
      break;
    default:
      break;
  }
}

int BrowserHost::onLoadFailed(WebKitWebView*, int loadEvent, const char*, GError* error, void* data) {
  auto* self = static_cast<BrowserHost*>(data);
  self->loadFailed_ = true;
  if (static_cast<WebKitLoadEvent>(loadEvent) == WEBKIT_LOAD_COMMITTED) {
    self->host_.loadFailed(kLoadFailedTitle, error != nullptr && error->message != nullptr ? error->message : "");
  }
  // Handled: no stock error page, and provisional failures stay silent.
  return TRUE;
}

// ---- calls into the page ----

Task<Json> BrowserHost::callFunction(std::string body, std::string kind, std::string dataJson) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  if (!dataJson.empty()) {
    // GVariant carries no Booleans, arrays or null, so the data travels as
    // JSON text and the page parses it.
    g_variant_builder_add(&builder, "{sv}", "kind", g_variant_new_string(kind.c_str()));
    g_variant_builder_add(&builder, "{sv}", "dataJSON", g_variant_new_string(dataJson.c_str()));
  }
  GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&builder));
  std::shared_ptr<BrowserHost> keep = shared_from_this();
  WebKitWebView* view = view_;
  JSCValue* value = nullptr;
  std::exception_ptr failure;
  try {
    value = co_await GioAwait(
        [&](GAsyncReadyCallback done, gpointer data) {
          webkit_web_view_call_async_javascript_function(view, body.data(), static_cast<gssize>(body.size()),
                                                         arguments, nullptr, nullptr, nullptr, done, data);
        },
        [&](GAsyncResult* result, GError** error) {
          return webkit_web_view_call_async_javascript_function_finish(view, result, error);
        });
  } catch (...) {
    failure = std::current_exception();
  }
  g_variant_unref(arguments);
  if (failure) std::rethrow_exception(failure);
  std::optional<Json> object = plainObject(value);
  g_object_unref(value);
  co_return object ? *object : Json();
}

Task<void> BrowserHost::verifyInterface() {
  std::shared_ptr<BrowserHost> keep = shared_from_this();
  JSCValue* type = co_await evaluate(view_, "typeof window.ZELL?.native");
  bool isFunction = false;
  if (jsc_value_is_string(type)) {
    char* text = jsc_value_to_string(type);
    isFunction = text != nullptr && std::string_view(text) == "function";
    g_free(text);
  }
  g_object_unref(type);
  if (!isFunction) throw AppError(kNotInitialized);

  Json state = co_await callFunction("return await window.ZELL.native('app.state')", "", "");
  const std::string* version = stringMember(state, "version");
  if (version == nullptr || *version != version_) throw AppError(kNoRoundTrip);
}

}  // namespace mb
