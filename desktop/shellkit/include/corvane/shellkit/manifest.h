#pragma once
// The application manifest: the immutable record the app hands to the shell kit
// when it starts (identity, windows, package information, icon, permission
// grants, updater settings and the local origin's assets).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane/shellkit/local_origin.h"
#include "corvane/shellkit/semver.h"

namespace corvane::shellkit {

struct WindowConfig {
  std::string label = "main";
  std::string title;
  std::string url = "index.html";
  // The web view's colour ("#rrggbb") before and between its pages.
  std::optional<std::string> background_color;
  int width = 800;
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  std::optional<int> max_width;
  std::optional<int> max_height;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool center = false;
  bool fullscreen = false;
  bool maximized = false;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct WindowIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // rows from the top
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of the whole minisign public-key file
};

// One resolved grant entry of a page-to-host command.
struct Grant {
  std::string command;  // "plugin:<plugin>|<command>"
  std::vector<std::string> windows;
  bool local_only = true;
  std::string scope;  // a scope identifier; empty: none
};

struct ScopeValue {
  std::string plugin;
  std::string url_pattern;
};

// One permission of the catalogue: the commands it allows and denies, and
// the URL scope values it adds.
struct CataloguePermission {
  std::string identifier;  // "allow-open-url"
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::vector<std::string> scope_urls;
};

struct PermissionNamespace {
  std::string name;  // "core:window", "dialog"
  std::vector<CataloguePermission> permissions;
  std::vector<std::string> default_set;
};

struct Permissions {
  std::string capability;
  std::vector<Grant> grants;
  std::vector<ScopeValue> global_scope;
  // Commands that run a program: a grant serves them only with a scope naming
  // the programs, so a grant without one runs nothing.
  std::vector<std::string> program_scoped_commands;
  std::vector<PermissionNamespace> catalogue;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  std::vector<std::string> external_bin;
  UpdaterSettings updater;
};

struct AppManifest {
  AppConfig config;
  PackageInfo package;
  WindowIcon default_window_icon;
  Permissions permissions;
  LocalOriginResolver assets;  // serves the local origin; empty serves nothing
};

}  // namespace corvane::shellkit
