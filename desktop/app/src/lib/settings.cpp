/*
 * Keeps the user's preferences in a small JSON file in the app's data directory. load_settings
 * reads it with limits on file type and size and parses it with a SAX reader. The reader accepts
 * either an object keyed by the four known names or an array of up to four values in field order.
 * Any file that cannot be used gives the defaults. save_settings writes a temporary file and
 * renames it over the old one, and change_settings runs load, change and save under the app's
 * SettingsLock so that changes made in this process never overwrite each other.
 */
#include "settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "corvane/base/unique_fd.h"
#include "diagnostics.h"
#include "shared_state.h"
#include "text.h"

namespace corvane::app {
namespace {

using nlohmann::json;

// Four preferences take a few hundred bytes; anything this large is not ours.
constexpr std::size_t kMaxSettingsBytes = 1024 * 1024;

// The settings are read several times in a run; a file we cannot use is
// named once.
void log_unusable_once(const std::filesystem::path& path, const std::string& why) {
  // Shared by every call in the process; the mutex covers only the insert, and the logging runs
  // outside it.
  static std::mutex mutex;
  static std::set<std::filesystem::path> named;
  {
    std::lock_guard lock(mutex);
    // insert reports false for a path already named, so each distinct path is logged at most once
    // per run.
    if (!named.insert(path).second) return;
  }
  log_line("settings file " + path_text(path) + " " + why + "; using the defaults");
}

// The order counts: the value picks the bit in seen_ and, in the array form, the position. skip
// must stay last, beyond the four positions.
enum class Field {
  last_blueprint,
  projects_base,
  cli_install_prompted,
  skills_install_prompted,
  skip
};

// Unknown keys give nullopt; key() maps them to skip, so their values, nested or not, are ignored.
std::optional<Field> field_of_key(const std::string& key) {
  if (key == "last_blueprint") return Field::last_blueprint;
  if (key == "projects_base") return Field::projects_base;
  if (key == "cli_install_prompted") return Field::cli_install_prompted;
  if (key == "skills_install_prompted") return Field::skills_install_prompted;
  return std::nullopt;
}

bool is_text_field(Field f) {
  return f == Field::last_blueprint || f == Field::projects_base;
}

// Reads the one top-level object (or the array form) and rejects duplicate known
// keys, wrong types and anything nested where a known value belongs.
class SettingsReader : public nlohmann::json_sax<json> {
 public:
  Settings settings;

  // Every scalar goes through scalar(), and every number counts as `other`, so a number in a known
  // field is rejected. A callback returning false stops sax_parse, and parse_settings then gives
  // nullopt.
  bool null() override { return scalar(Value::null_value, {}, false); }
  bool boolean(bool v) override { return scalar(Value::boolean, {}, v); }
  bool number_integer(number_integer_t) override { return scalar(Value::other, {}, false); }
  bool number_unsigned(number_unsigned_t) override { return scalar(Value::other, {}, false); }
  bool number_float(number_float_t, const string_t&) override {
    return scalar(Value::other, {}, false);
  }
  bool string(string_t& v) override { return scalar(Value::text, v, false); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(Mode::object); }
  bool start_array(std::size_t) override { return open(Mode::array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& key) override {
    // Keys inside nested containers are ignored; only top-level keys name fields.
    if (depth_ != 1) return true;
    auto field = field_of_key(key);
    if (!field) {
      pending_ = Field::skip;
      return true;
    }
    // For example, projects_base has value 1 and so bit 2; a second projects_base key finds the
    // bit set and fails the whole parse.
    auto bit = 1u << static_cast<unsigned>(*field);
    if (seen_ & bit) return false;  // a known key twice
    seen_ |= bit;
    pending_ = *field;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Mode { object, array };
  enum class Value { null_value, boolean, text, other };

  // The field a value at depth 1 belongs to.
  std::optional<Field> target() {
    // In object form, the field named by the last key. In array form, each value takes the next
    // position: ["a", null, true, false] sets last_blueprint to "a", clears projects_base and sets
    // both flags.
    if (top_ == Mode::object) return pending_;
    if (index_ >= 4) return std::nullopt;  // the array form has at most four values
    return static_cast<Field>(index_++);
  }

  bool open(Mode mode) {
    if (depth_ == 0) {
      top_ = mode;
    } else if (depth_ == 1) {
      auto field = target();
      // A nested container is allowed only as the value of an unknown key, and everything inside
      // it is skipped.
      if (!field || *field != Field::skip) return false;  // nested value in a known field
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  bool scalar(Value kind, const std::string& text, bool flag) {
    if (depth_ == 0) return false;  // the top level must be an object or an array
    // Values inside a skipped container.
    if (depth_ > 1) return true;
    auto field = target();
    // A fifth value in the array form.
    if (!field) return false;
    if (*field == Field::skip) return true;
    if (is_text_field(*field)) {
      // null clears a text field to no value.
      if (kind == Value::null_value) {
        set_text(*field, std::nullopt);
        return true;
      }
      if (kind != Value::text) return false;
      set_text(*field, text);
      return true;
    }
    if (kind != Value::boolean) return false;  // null is not a boolean
    (*field == Field::cli_install_prompted ? settings.cli_install_prompted
                                           : settings.skills_install_prompted) = flag;
    return true;
  }

  void set_text(Field field, std::optional<std::string> value) {
    (field == Field::last_blueprint ? settings.last_blueprint : settings.projects_base) =
        std::move(value);
  }

  int depth_ = 0;
  Mode top_ = Mode::object;
  Field pending_ = Field::skip;
  unsigned seen_ = 0;
  int index_ = 0;
};

// With the replace handler, invalid UTF-8 is replaced instead of throwing, and with ensure_ascii
// off other non-ASCII text is written as it is.
std::string json_text(const std::optional<std::string>& value) {
  if (!value) return "null";
  return json(*value).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::optional<Settings> parse_settings(std::string_view text) {
  // The reader takes no byte-order mark.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  SettingsReader reader;
  // In strict mode, content after the top-level value fails the parse.
  bool ok = json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true);
  if (!ok) return std::nullopt;
  // Fields the file does not mention keep the defaults of Settings.
  return reader.settings;
}

std::string serialize_settings(const Settings& s) {
  // All four keys are always written in a fixed order, as values that parse_settings reads back
  // unchanged.
  std::string out = "{\n";
  out += "  \"last_blueprint\": " + json_text(s.last_blueprint) + ",\n";
  out += "  \"projects_base\": " + json_text(s.projects_base) + ",\n";
  out += std::string("  \"cli_install_prompted\": ") + (s.cli_install_prompted ? "true" : "false") +
         ",\n";
  out += std::string("  \"skills_install_prompted\": ") +
         (s.skills_install_prompted ? "true" : "false") + "\n";
  out += "}";
  return out;
}

std::filesystem::path data_dir(const shellkit::App& app) {
  // Without an app data directory, the temporary directory is used, and /tmp when that cannot be
  // found.
  if (auto dir = app.path().app_data_dir()) return *dir;
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return temp / "corvane";
}

std::filesystem::path settings_path(const shellkit::App& app) {
  return data_dir(app) / "settings.json";
}

Settings load_settings(const std::filesystem::path& path) {
  // Non-blocking, so that opening a FIFO never waits for a writer.
  corvane::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  // A missing or unreadable file gives the defaults without any log line.
  if (!fd.valid()) return {};
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return {};
  if (!S_ISREG(info.st_mode)) {
    log_unusable_once(path, "is not a regular file");
    return {};
  }
  // Rejected early from the size; the loop below also covers a file that grows while it is read.
  if (info.st_size > static_cast<off_t>(kMaxSettingsBytes)) {
    log_unusable_once(path, "is larger than 1 MiB");
    return {};
  }
  // Never more than the limit, even when the file grows while it is read.
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxSettingsBytes) {
      log_unusable_once(path, "is larger than 1 MiB");
      return {};
    }
  }
  // A read error gives the defaults without a log line.
  if (n < 0) return {};
  // Malformed JSON, a duplicate known key or a wrong type gives the defaults, with no log line
  // either.
  return parse_settings(text).value_or(Settings{});
}

void save_settings(const std::filesystem::path& path, const Settings& settings) {
  if (path.has_parent_path()) create_folder(path.parent_path());
  static std::atomic<unsigned> counter{0};
  auto temp = path;
  // The pid and a per-process counter keep the name unique across processes and across concurrent
  // saves, e.g. settings.json.tmp-4242-0.
  temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  std::string text = serialize_settings(settings);
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    // If the temporary file cannot be opened, nothing is written and the old file stays.
    if (!out) return;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    // After a failed write the temporary file is removed and the old settings remain.
    if (!out) {
      out.close();
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
      return;
    }
  }
  std::error_code ec;
  // The temporary file sits in the same directory, so the rename replaces the old file in one
  // step. On failure the temporary file is removed and the error is dropped.
  std::filesystem::rename(temp, path, ec);
  if (ec) std::filesystem::remove(temp, ec);
}

void change_settings(const shellkit::App& app, const std::function<void(Settings&)>& change) {
  // The lock spans load, change and save, so two changes in this process never interleave; other
  // processes are not covered.
  std::lock_guard lock(app.state<SettingsLock>().mutex);
  auto path = settings_path(app);
  Settings settings = load_settings(path);
  change(settings);
  save_settings(path, settings);
}

std::filesystem::path projects_base_dir(const shellkit::App& app) {
  Settings settings = load_settings(settings_path(app));
  // A null or empty projects_base falls back to a Corvane folder under the documents directory.
  if (settings.projects_base && !settings.projects_base->empty()) {
    std::filesystem::path base(*settings.projects_base);
    create_folder(base);
    return base;
  }
  std::filesystem::path documents;
  // The documents directory, else the temporary directory, else /tmp.
  if (auto dir = app.path().document_dir()) {
    documents = *dir;
  } else {
    std::error_code ec;
    documents = std::filesystem::temp_directory_path(ec);
    if (ec) documents = "/tmp";
  }
  auto folder = documents / "Corvane";
  create_folder(folder);
  return folder;
}

}  // namespace corvane::app
