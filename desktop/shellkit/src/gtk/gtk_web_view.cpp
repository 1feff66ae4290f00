#include "gtk_web_view.h"

#include <variant>

#include <nlohmann/json.hpp>

#include "../glib_handles.h"
#include "gtk_backend.h"

namespace corvane::shellkit::gtk {
namespace {

constexpr const char* kBridgeWorld = "corvane-bridge";
// Pages call the host with window.postMessage({corvaneInvoke: "<command>", payload}, "*").
constexpr const char* kBridgeScript = R"js((() => {
  const handler = window.webkit.messageHandlers.corvane;
  window.addEventListener("message", (event) => {
    if (event.source !== window) return;
    const data = event.data;
    if (data === null || typeof data !== "object" || typeof data.corvaneInvoke !== "string") return;
    handler.postMessage({
      cmd: data.corvaneInvoke,
      payload: data.payload === undefined ? {} : data.payload,
      origin: location.protocol + "//" + location.host,
    });
  });
})();)js";

struct UserScriptUnref {
  void operator()(WebKitUserScript* script) const { webkit_user_script_unref(script); }
};

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* backend = static_cast<GtkBackend*>(data);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path != nullptr ? raw_path : "";
  std::variant<LocalResponse, std::string> answer = "asset not found: " + path;
  if (backend->hooks().resolve_local) answer = backend->hooks().resolve_local(path);
  if (auto* failure = std::get_if<std::string>(&answer)) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, failure->c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  auto& response = std::get<LocalResponse>(answer);
  GBytesPtr bytes(g_bytes_new(response.bytes.data(), response.bytes.size()));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  webkit_uri_scheme_request_finish(request, stream.get(),
                                   static_cast<gint64>(response.bytes.size()),
                                   response.mime_type.c_str());
}

// Links and window.open that ask for a new window open in the user's browser
// (web and mail links only); nothing opens a second web view.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view target = uri != nullptr ? uri : "";
  bool openable = target.starts_with("http://") || target.starts_with("https://") ||
                  target.starts_with("mailto:") || target.starts_with("tel:");
  if (openable) {
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    gtk_show_uri_on_window(GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr, uri,
                           GDK_CURRENT_TIME, nullptr);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_script_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result,
                       gpointer data) {
  auto* backend = static_cast<GtkBackend*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  GCharPtr text(jsc_value_to_json(value, 0));
  if (!text || !backend->hooks().on_invoke) return;
  auto message = nlohmann::json::parse(text.get(), nullptr, false);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string() ||
      !message.contains("origin") || !message["origin"].is_string()) {
    return;
  }
  InvokeRequest request;
  request.command = message["cmd"].get<std::string>();
  request.payload = message.contains("payload") ? message["payload"].dump() : "{}";
  // The origin of the document that sent the call, as the bridge script saw
  // it when the call was made (the view may have moved on since).
  request.origin = message["origin"].get<std::string>();
  const char* label =
      static_cast<const char*>(g_object_get_data(G_OBJECT(manager), "corvane-label"));
  if (label == nullptr || backend->native(label) == nullptr) return;
  request.window = label;
  backend->hooks().on_invoke(request);
}

}  // namespace

void register_local_scheme(WebKitWebContext* context, GtkBackend& backend) {
  const std::string scheme(kLocalScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &on_scheme_request, &backend,
                                         nullptr);
  auto* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

WebKitWebView* create_web_view(WebKitWebContext* context, GtkBackend& backend,
                               const std::string& label, const std::string& url) {
  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  g_object_set_data_full(G_OBJECT(content.get()), "corvane-label", g_strdup(label.c_str()),
                         g_free);
  g_signal_connect(content.get(), "script-message-received::corvane",
                   G_CALLBACK(&on_script_message), &backend);
  // Page-to-host calls: the handler lives only in an isolated script world, so
  // page scripts cannot reach it; the bridge script there runs in the top
  // frame only and relays the page's own window messages with the origin of
  // the document that sent them. Frames post from other windows and are ignored.
  webkit_user_content_manager_register_script_message_handler_in_world(content.get(), "corvane",
                                                                       kBridgeWorld);
  std::unique_ptr<WebKitUserScript, UserScriptUnref> bridge(webkit_user_script_new_for_world(
      kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr));
  webkit_user_content_manager_add_script(content.get(), bridge.get());
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content.get(), nullptr));

  // Pages keep the engine's own alert and confirm.
  g_signal_connect(view, "decide-policy", G_CALLBACK(&on_decide_policy), nullptr);
  std::string start = url;
  if (start.find("://") == std::string::npos) start = std::string(kLocalOrigin) + start;
  webkit_web_view_load_uri(view, start.c_str());
  return view;
}

}  // namespace corvane::shellkit::gtk
