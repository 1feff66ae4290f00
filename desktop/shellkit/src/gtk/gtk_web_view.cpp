#include "gtk_web_view.h"

#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "../glib_handles.h"

namespace corvane::shellkit::gtk {
namespace {

constexpr const char* kBridgeWorld = "corvane-bridge";
// The address the host itself asked the view to load, until its navigation is decided.
constexpr const char* kHostLoadKey = "corvane-host-load";
// Pages call the host with
//   window.postMessage({corvaneInvoke: "<command>", payload, id}, "*")
// and get {corvaneAnswer: id, ok, value, error} back as a window message. Only
// the top frame's own messages reach the host; a frame's calls (to its own
// window or to the top one) are answered as failed at once.
constexpr const char* kBridgeScript = R"js((() => {
  const topFrame = window.top === window;
  const handler = topFrame ? window.webkit.messageHandlers.corvane : null;
  const answer = (target, id, ok, value, error) => {
    if (id === undefined || !target) return;
    target.postMessage({ corvaneAnswer: id, ok, value, error }, "*");
  };
  window.addEventListener("message", (event) => {
    const data = event.data;
    if (data === null || typeof data !== "object" || typeof data.corvaneInvoke !== "string") return;
    if (!topFrame || event.source !== window) {
      answer(event.source, data.id, false, null, data.corvaneInvoke + " not allowed from a frame");
      return;
    }
    handler.postMessage({
      cmd: data.corvaneInvoke,
      payload: data.payload === undefined ? {} : data.payload,
      origin: location.protocol + "//" + location.host,
    }).then(
      (reply) => answer(window, data.id, reply.ok, reply.value, reply.error),
      (failure) => answer(window, data.id, false, null, String(failure)));
  });
})();)js";

struct UserScriptUnref {
  void operator()(WebKitUserScript* script) const { webkit_user_script_unref(script); }
};

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* host = static_cast<WebViewHost*>(data);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path != nullptr ? raw_path : "";
  std::variant<LocalResponse, std::string> answer = "asset not found: " + path;
  if (host->hooks().resolve_local) answer = host->hooks().resolve_local(path);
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

bool is_local_address(std::string_view uri) {
  return uri.starts_with(std::string(kLocalScheme) + ":");
}

// Whether the view's committed document is of another origin, and who waits
// for it to go.
constexpr const char* kRemoteWatchKey = "corvane-remote-watch";
struct RemoteWatch {
  bool remote_shown = false;
  std::vector<std::function<void()>> waiting;
  void release() {
    auto callers = std::move(waiting);
    waiting.clear();
    for (auto& shown : callers) shown();
  }
};

RemoteWatch& remote_watch(WebKitWebView* view) {
  return *static_cast<RemoteWatch*>(g_object_get_data(G_OBJECT(view), kRemoteWatchKey));
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  auto& watch = remote_watch(view);
  std::string_view shown = uri != nullptr ? uri : "";
  watch.remote_shown = !shown.empty() && shown != "about:blank" && !is_local_address(shown);
  if (!watch.remote_shown) watch.release();
}

// Nothing of a page runs in an ended web process.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  auto& watch = remote_watch(view);
  watch.remote_shown = false;
  watch.release();
}

// The local origin is reached only by the host's own loads (the start page,
// Window::navigate) and from local pages: a remote page cannot navigate the
// window or any of its frames there.
gboolean refuse_local_from_remote(WebKitWebView* view, WebKitPolicyDecision* decision) {
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view target = uri != nullptr ? uri : "";
  if (!is_local_address(target)) return FALSE;
  auto* host_load = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kHostLoadKey));
  if (host_load != nullptr && target == host_load) {
    g_object_set_data(G_OBJECT(view), kHostLoadKey, nullptr);
    return FALSE;
  }
  const char* shown = webkit_web_view_get_uri(view);
  std::string_view current = shown != nullptr ? shown : "";
  if (current.empty() || current == "about:blank" || is_local_address(current)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Links and window.open that ask for a new window open in the user's browser
// (web and mail links only); nothing opens a second web view.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    return refuse_local_from_remote(view, decision);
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

// Answers the bridge's promise with {ok, value, error}.
void reply_to_page(WebKitScriptMessageReply* reply, JSCValue* message, const InvokeAnswer& answer) {
  nlohmann::json body = {{"ok", answer.outcome == InvokeOutcome::handled && answer.error.empty()},
                         {"error", answer.error}};
  auto value = nlohmann::json::parse(answer.value, nullptr, false);
  body["value"] = value.is_discarded() ? nullptr : value;
  std::string text = body.dump();
  GObjectPtr<JSCValue> js(jsc_value_new_from_json(jsc_value_get_context(message), text.c_str()));
  webkit_script_message_reply_return_value(reply, js.get());
}

gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* host = static_cast<WebViewHost*>(data);
  auto refuse = [&](std::string why) {
    reply_to_page(reply, value, InvokeAnswer::failed(InvokeOutcome::refused, std::move(why)));
    return TRUE;
  };
  GCharPtr text(jsc_value_to_json(value, 0));
  if (!text || !host->hooks().on_invoke) return refuse("no host");
  auto message = nlohmann::json::parse(text.get(), nullptr, false);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string() ||
      !message.contains("origin") || !message["origin"].is_string()) {
    return refuse("malformed call");
  }
  InvokeRequest request;
  request.command = message["cmd"].get<std::string>();
  request.payload = message.contains("payload") ? message["payload"].dump() : "{}";
  // The origin of the document that sent the call, as the bridge script saw
  // it when the call was made (the view may have moved on since).
  request.origin = message["origin"].get<std::string>();
  const char* label =
      static_cast<const char*>(g_object_get_data(G_OBJECT(manager), "corvane-label"));
  if (label == nullptr || !host->has_window(label)) return refuse("no such window");
  request.window = label;
  reply_to_page(reply, value, host->hooks().on_invoke(request));
  return TRUE;
}

}  // namespace

void when_no_remote_page(WebKitWebView* view, std::function<void()> shown) {
  auto& watch = remote_watch(view);
  if (!watch.remote_shown) {
    shown();
    return;
  }
  watch.waiting.push_back(std::move(shown));
}

void load_from_host(WebKitWebView* view, const std::string& url) {
  g_object_set_data_full(G_OBJECT(view), kHostLoadKey, g_strdup(url.c_str()), g_free);
  webkit_web_view_load_uri(view, url.c_str());
}

void register_local_scheme(WebKitWebContext* context, WebViewHost& host) {
  const std::string scheme(kLocalScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &on_scheme_request, &host,
                                         nullptr);
  auto* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

WebKitWebView* create_web_view(WebKitWebContext* context, WebViewHost& host,
                               const std::string& label, const std::string& url) {
  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  g_object_set_data_full(G_OBJECT(content.get()), "corvane-label", g_strdup(label.c_str()), g_free);
  g_signal_connect(content.get(), "script-message-with-reply-received::corvane",
                   G_CALLBACK(&on_script_message), &host);
  // Page-to-host calls: the handler lives only in an isolated script world, so
  // page scripts cannot reach it; the bridge script there relays the top
  // frame's own window messages with the origin of the document that sent
  // them, and answers every call from a frame as failed.
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "corvane",
                                                                         kBridgeWorld);
  std::unique_ptr<WebKitUserScript, UserScriptUnref> bridge(webkit_user_script_new_for_world(
      kBridgeScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr));
  webkit_user_content_manager_add_script(content.get(), bridge.get());
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content.get(), nullptr));

  // Pages keep the engine's own alert and confirm.
  g_signal_connect(view, "decide-policy", G_CALLBACK(&on_decide_policy), nullptr);
  // Whoever still waits for a remote page to go is released with the view.
  g_object_set_data_full(G_OBJECT(view), kRemoteWatchKey, new RemoteWatch, [](gpointer data) {
    std::unique_ptr<RemoteWatch> watch(static_cast<RemoteWatch*>(data));
    watch->release();
  });
  g_signal_connect(view, "load-changed", G_CALLBACK(&on_load_changed), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&on_web_process_terminated), nullptr);
  std::string start = url;
  if (start.find("://") == std::string::npos) start = std::string(kLocalOrigin) + start;
  load_from_host(view, start);
  return view;
}

}  // namespace corvane::shellkit::gtk
