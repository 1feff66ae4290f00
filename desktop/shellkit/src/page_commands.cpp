/*
 * Answers commands sent by a web page, each named by a string such as "plugin:app|name". The
 * request payload is parsed as JSON, and any text that is not an object becomes an empty object.
 * The command is then matched against a fixed set, and the answer comes from the backend or the
 * app config, with results encoded as JSON text. Bad arguments and backend errors become handled
 * failures that carry a message. A command outside the set yields no answer at all.
 */
#include "corvane/shellkit/page_commands.h"

#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::shellkit {
namespace {

using nlohmann::json;

// Returns an empty string when the key is missing or holds a non-string, so a numeric "title"
// reads as "" and callers treat empty as absent.
std::string text_field(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The message is prefixed with the command, e.g. "plugin:shell|open: invalid arguments".
InvokeAnswer bad_payload(const InvokeRequest& request) {
  return InvokeAnswer::failed(InvokeOutcome::handled, request.command + ": invalid arguments");
}

// The addresses a page may hand to the user's default handler.
bool openable(std::string_view url) {
  return url.starts_with("https://") || url.starts_with("http://") || url.starts_with("mailto:") ||
         url.starts_with("tel:");
}

// A refused scheme fails before the backend is touched, and a backend failure passes its own
// message through.
InvokeAnswer open(Backend& backend, const InvokeRequest& request, const std::string& url) {
  if (!openable(url)) return bad_payload(request);
  if (auto opened = backend.open_url(url); !opened)
    return InvokeAnswer::failed(InvokeOutcome::handled, opened.message());
  return InvokeAnswer::ok();
}

// Any other value, including an empty or missing "kind", gives info.
MessageDialogRequest::Kind dialog_kind(const std::string& kind) {
  if (kind == "error") return MessageDialogRequest::Kind::error;
  if (kind == "warning") return MessageDialogRequest::Kind::warning;
  return MessageDialogRequest::Kind::info;
}

}  // namespace

std::optional<InvokeAnswer> serve_page_command(Backend& backend, const AppConfig& config,
                                               const InvokeRequest& request) {
  const auto& command = request.command;
  // Passing false disables exceptions, so malformed text yields a discarded value instead of
  // throwing; the next line swaps that, or an array or number, for an empty object so the lookups
  // below always see an object.
  auto payload = json::parse(request.payload, nullptr, false);
  if (!payload.is_object()) payload = json::object();

  if (command == "plugin:window|title") {
    auto title = backend.window_title(request.window);
    if (!title) return InvokeAnswer::failed(InvokeOutcome::handled, title.message());
    // The title is JSON-encoded, so Main is answered as "Main" with its quotes.
    return InvokeAnswer::ok(json(*title).dump());
  }
  if (command == "plugin:app|name") return InvokeAnswer::ok(json(config.product_name).dump());
  if (command == "plugin:app|version") return InvokeAnswer::ok(json(config.version).dump());
  if (command == "plugin:app|identifier") return InvokeAnswer::ok(json(config.identifier).dump());
  // The opener's URL scope was checked with the grant.
  if (command == "plugin:opener|open_url")
    return open(backend, request, text_field(payload, "url"));
  // The "path" field is held to the same scheme list, so a plain file path is answered as invalid
  // arguments.
  if (command == "plugin:shell|open") return open(backend, request, text_field(payload, "path"));
  // Permission is reported as granted without asking the backend; both answers are JSON text, a
  // boolean and a string.
  if (command == "plugin:notification|is_permission_granted") return InvokeAnswer::ok("true");
  if (command == "plugin:notification|request_permission") return InvokeAnswer::ok("\"granted\"");
  if (command == "plugin:notification|notify") {
    // Options may sit under "options" or at the top level; an "options" value that is not an
    // object falls back to the top level.
    const json& options = payload.contains("options") && payload["options"].is_object()
                              ? payload["options"]
                              : payload;
    auto title = text_field(options, "title");
    // A title is required; the body may be empty.
    if (title.empty()) return bad_payload(request);
    if (auto shown = backend.notify({title, text_field(options, "body")}); !shown)
      return InvokeAnswer::failed(InvokeOutcome::handled, shown.message());
    return InvokeAnswer::ok();
  }
  if (command == "plugin:dialog|message") {
    auto message = text_field(payload, "message");
    if (message.empty()) return bad_payload(request);
    // Shown, not waited for: the loop never waits.
    backend.show_message_dialog(
        {text_field(payload, "title"), message, dialog_kind(text_field(payload, "kind")), "", ""},
        [](bool) {});
    // Success is answered before the user closes the dialog, and the choice is discarded.
    return InvokeAnswer::ok();
  }
  // An unknown command gives nullopt, which is distinct from a handled failure.
  return std::nullopt;
}

}  // namespace corvane::shellkit
