#pragma once
// Native dialog requests. They may be made from any thread; they are shown on
// the event loop and answered on a worker thread, never blocking the loop.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace corvane::shellkit {

struct FileDialogRequest {
  enum class Kind { save_file, pick_folder };
  Kind kind = Kind::pick_folder;
  std::filesystem::path starting_folder;
  std::string proposed_name;  // save dialogs
  std::string title;          // empty: the backend's default
};

// Nothing means the dialog was cancelled; an empty path, a choice that is not
// a local file-system path.
using FileDialogCallback = std::function<void(std::optional<std::filesystem::path>)>;

struct MessageDialogRequest {
  enum class Kind { info, warning, error };
  std::string title;
  std::string message;
  Kind kind = Kind::info;
  // Empty labels: one OK button. Both set: two buttons; the answer is true for
  // ok. The ok button is the default (Enter); Escape answers false.
  std::string ok_label;
  std::string cancel_label;
};

using MessageDialogCallback = std::function<void(bool ok)>;

}  // namespace corvane::shellkit
