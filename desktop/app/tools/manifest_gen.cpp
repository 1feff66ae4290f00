// Host tool: turns the configuration document, the capability document (its
// permissions resolved against the shell kit's permission catalogue) and the
// window icon into C++ that builds the application manifest with no parsing at
// run time.
//   corvane_manifest_gen <corvane.conf.json> <capability.json> <catalogue.json> <icon.ico>
//   <out.cpp>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/base/diagnostics.h"

namespace {

using nlohmann::json;

std::string literal(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  if (at + 4 > b.size()) throw std::runtime_error("icon file is truncated");
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
  if (at + 2 > b.size()) throw std::runtime_error("icon file is truncated");
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// The first image of an .ico file as RGBA rows from the top. Only the 32-bit
// BMP form is accepted: that is what the committed icon holds.
std::vector<std::uint8_t> first_icon_image(const std::vector<std::uint8_t>& ico, int& width,
                                           int& height) {
  if (le16(ico, 0) != 0 || le16(ico, 2) != 1 || le16(ico, 4) == 0)
    throw std::runtime_error("not an icon file");
  width = ico[6] == 0 ? 256 : ico[6];
  height = ico[7] == 0 ? 256 : ico[7];
  std::uint32_t offset = le32(ico, 18);
  if (le32(ico, offset) != 40) throw std::runtime_error("first icon image is not a 32-bit bitmap");
  if (le16(ico, offset + 14) != 32)
    throw std::runtime_error("first icon image is not 32 bits per pixel");
  std::size_t pixels = offset + 40;
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    std::size_t src_row =
        pixels + static_cast<std::size_t>(height - 1 - y) * width * 4;  // bottom-up
    for (int x = 0; x < width; ++x) {
      std::size_t s = src_row + static_cast<std::size_t>(x) * 4;
      if (s + 4 > ico.size()) throw std::runtime_error("icon image is truncated");
      std::size_t d = (static_cast<std::size_t>(y) * width + x) * 4;
      rgba[d] = ico[s + 2];
      rgba[d + 1] = ico[s + 1];
      rgba[d + 2] = ico[s];
      rgba[d + 3] = ico[s + 3];
    }
  }
  return rgba;
}

std::string dashed(std::string text) {
  for (auto& ch : text) {
    if (ch == '_') ch = '-';
  }
  return text;
}

struct Permission {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::vector<std::string> scope_urls;
};

struct Namespace {
  std::map<std::string, Permission> permissions;  // by identifier within the namespace
  std::vector<std::string> default_set;
  std::vector<std::string> program_scoped;
};

// Each command gives an allow- and a deny- permission; a namespace may add
// permissions of its own.
std::map<std::string, Namespace> read_catalogue(const json& doc) {
  std::map<std::string, Namespace> out;
  for (const auto& [name, entry] : doc.at("namespaces").items()) {
    Namespace ns;
    for (const auto& command : entry.value("commands", json::array())) {
      std::string cmd = command.get<std::string>();
      ns.permissions["allow-" + dashed(cmd)].allow.push_back(cmd);
      ns.permissions["deny-" + dashed(cmd)].deny.push_back(cmd);
    }
    const json own = entry.value("permissions", json::object());
    for (const auto& [id, perm] : own.items()) {
      Permission p;
      for (const auto& v : perm.value("allow", json::array())) p.allow.push_back(v);
      for (const auto& v : perm.value("deny", json::array())) p.deny.push_back(v);
      if (perm.contains("scope")) {
        for (const auto& v : perm["scope"].value("allow", json::array()))
          p.scope_urls.push_back(v["url"]);
      }
      if (!ns.permissions.emplace(id, std::move(p)).second)
        throw std::runtime_error("permission " + name + ":" + id + " is defined twice");
    }
    for (const auto& d : entry.value("default", json::array())) ns.default_set.push_back(d);
    for (const auto& d : entry.value("programScope", json::array())) ns.program_scoped.push_back(d);
    out.emplace(name, std::move(ns));
  }
  return out;
}

// The plugin name of a namespace: core namespaces use their last part.
std::string plugin_of(const std::string& ns) {
  auto colon = ns.rfind(':');
  return colon == std::string::npos ? ns : ns.substr(colon + 1);
}

struct Resolved {
  std::vector<std::string> granted;  // "plugin:<plugin>|<command>", one per grant entry
  std::set<std::string> denied;
  std::vector<std::pair<std::string, std::string>> global_scope;  // plugin, url pattern
};

void resolve(const std::map<std::string, Namespace>& catalogue, const std::string& id,
             Resolved& out, int depth = 0) {
  if (depth > 8) throw std::runtime_error("default sets nest too deeply at " + id);
  auto colon = id.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("permission without namespace: " + id);
  std::string ns_name = id.substr(0, colon);
  std::string name = id.substr(colon + 1);
  auto ns = catalogue.find(ns_name);
  if (ns == catalogue.end()) throw std::runtime_error("unknown permission namespace: " + ns_name);
  if (name == "default") {
    for (const auto& member : ns->second.default_set) {
      resolve(catalogue, member.find(':') == std::string::npos ? ns_name + ":" + member : member,
              out, depth + 1);
    }
    return;
  }
  auto perm = ns->second.permissions.find(name);
  if (perm == ns->second.permissions.end()) throw std::runtime_error("unknown permission: " + id);
  std::string plugin = plugin_of(ns_name);
  for (const auto& cmd : perm->second.allow) out.granted.push_back("plugin:" + plugin + "|" + cmd);
  for (const auto& cmd : perm->second.deny) out.denied.insert("plugin:" + plugin + "|" + cmd);
  for (const auto& url : perm->second.scope_urls) out.global_scope.emplace_back(plugin, url);
}

std::string optional_int(const json& window, const char* key) {
  return window.contains(key) ? std::to_string(window[key].get<int>()) : "std::nullopt";
}

}  // namespace

int main(int argc, char** argv) {
  corvane::set_diagnostics_prefix("corvane_manifest_gen: ");
  if (argc != 6) {
    corvane::diagnostic_text("usage: corvane_manifest_gen CONF CAPABILITY CATALOGUE ICON OUT\n");
    return 2;
  }
  try {
    json conf = json::parse(read_bytes(argv[1]));
    json capability = json::parse(read_bytes(argv[2]));
    json catalogue_doc = json::parse(read_bytes(argv[3]));
    auto catalogue = read_catalogue(catalogue_doc);
    Resolved resolved;
    for (const auto& id : capability.at("permissions")) resolve(catalogue, id, resolved);
    int icon_w = 0;
    int icon_h = 0;
    auto rgba = first_icon_image(read_bytes(argv[4]), icon_w, icon_h);

    std::ostringstream out;
    out << "// Generated by corvane_manifest_gen from corvane.conf.json; do not edit.\n"
        << "#include \"manifest_data.h\"\n\n"
        << "namespace corvane::app {\nnamespace {\n"
        << "constexpr std::uint8_t kWindowIcon[] = {";
    for (std::size_t i = 0; i < rgba.size(); ++i)
      out << (i % 24 == 0 ? "\n  " : "") << int(rgba[i]) << ",";
    out << "\n};\n}  // namespace\n\n"
        << "std::string_view manifest_version_text() { return " << literal(conf["version"])
        << "; }\n"
        << "std::string_view manifest_dev_url() { return " << literal(conf["build"]["devUrl"])
        << "; }\n\n"
        << "void fill_manifest_constants(shellkit::AppManifest& m) {\n"
        << "  auto& c = m.config;\n"
        << "  c.product_name = " << literal(conf["productName"]) << ";\n"
        << "  c.version = " << literal(conf["version"]) << ";\n"
        << "  c.identifier = " << literal(conf["identifier"]) << ";\n"
        << "  c.dev_url = " << literal(conf["build"]["devUrl"]) << ";\n"
        << "  c.frontend_dist = " << literal(conf["build"]["frontendDist"]) << ";\n";
    for (const auto& window : conf["app"]["windows"]) {
      out << "  {\n    shellkit::WindowConfig w;\n"
          << "    w.label = " << literal(window.value("label", "main")) << ";\n"
          << "    w.title = " << literal(window.value("title", "")) << ";\n"
          << "    w.url = " << literal(window.value("url", "index.html")) << ";\n"
          << "    w.width = " << window.value("width", 800) << ";\n"
          << "    w.height = " << window.value("height", 600) << ";\n"
          << "    w.min_width = " << optional_int(window, "minWidth") << ";\n"
          << "    w.min_height = " << optional_int(window, "minHeight") << ";\n"
          << "    w.max_width = " << optional_int(window, "maxWidth") << ";\n"
          << "    w.max_height = " << optional_int(window, "maxHeight") << ";\n"
          << "    c.windows.push_back(std::move(w));\n  }\n";
    }
    for (const auto& icon : conf["bundle"]["icon"])
      out << "  c.bundle_icons.push_back(" << literal(icon) << ");\n";
    for (const auto& bin : conf["bundle"]["externalBin"])
      out << "  c.external_bin.push_back(" << literal(bin) << ");\n";
    const auto& updater = conf["plugins"]["updater"];
    for (const auto& e : updater["endpoints"])
      out << "  c.updater.endpoints.push_back(" << literal(e) << ");\n";
    out << "  c.updater.pubkey = " << literal(updater["pubkey"]) << ";\n\n"
        << "  m.package.name = " << literal(conf["productName"]) << ";\n"
        << "  m.package.authors = " << literal(conf["package"]["authors"]) << ";\n"
        << "  m.package.description = " << literal(conf["package"]["description"]) << ";\n"
        << "  m.package.crate_name = " << literal(conf["package"]["name"]) << ";\n\n"
        << "  m.default_window_icon.width = " << icon_w << ";\n"
        << "  m.default_window_icon.height = " << icon_h << ";\n"
        << "  m.default_window_icon.rgba.assign(std::begin(kWindowIcon), "
           "std::end(kWindowIcon));\n\n"
        << "  m.permissions.capability = " << literal(capability["identifier"]) << ";\n";
    bool local = capability.value("local", true);
    std::string windows;
    for (const auto& w : capability.at("windows")) windows += literal(w) + ", ";
    for (const auto& command : resolved.granted) {
      if (resolved.denied.count(command)) continue;  // a deny wins over every allow
      out << "  m.permissions.grants.push_back({" << literal(command) << ", {" << windows << "}, "
          << (local ? "true" : "false") << ", {}});\n";
    }
    for (const auto& [plugin, url] : resolved.global_scope) {
      out << "  m.permissions.global_scope.push_back({" << literal(plugin) << ", " << literal(url)
          << "});\n";
    }
    for (const auto& [ns_name, ns] : catalogue) {
      for (const auto& cmd : ns.program_scoped) {
        out << "  m.permissions.program_scoped_commands.push_back("
            << literal("plugin:" + plugin_of(ns_name) + "|" + cmd) << ");\n";
      }
    }
    // The catalogue itself, so that the record shows what the grants came from.
    for (const auto& [ns_name, ns] : catalogue) {
      out << "  {\n    shellkit::PermissionNamespace ns{" << literal(ns_name) << ", {}, {}};\n";
      for (const auto& [id, perm] : ns.permissions) {
        out << "    ns.permissions.push_back({" << literal(id) << ", {";
        for (const auto& a : perm.allow) out << literal(a) << ", ";
        out << "}, {";
        for (const auto& d : perm.deny) out << literal(d) << ", ";
        out << "}, {";
        for (const auto& u : perm.scope_urls) out << literal(u) << ", ";
        out << "}});\n";
      }
      for (const auto& d : ns.default_set)
        out << "    ns.default_set.push_back(" << literal(d) << ");\n";
      out << "    m.permissions.catalogue.push_back(std::move(ns));\n  }\n";
    }
    out << "}\n\n}  // namespace corvane::app\n";

    std::ofstream file(argv[5], std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file) throw std::runtime_error(std::string("cannot write ") + argv[5]);
  } catch (const std::exception& e) {
    corvane::diagnostic_line(e.what());
    return 1;
  }
  return 0;
}
