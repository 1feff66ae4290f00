#pragma once
// The application menu as data: the app builds the tree, the backend shows it.
#include <string>
#include <vector>

namespace corvane::shellkit {

enum class PredefinedItem { about, quit, close_window, undo, redo, cut, copy, paste, select_all };

struct MenuItem {
  enum class Kind { item, predefined, separator, submenu };
  Kind kind = Kind::item;
  std::string id;           // own items; predefined items get the shell kit's id
  std::string label;        // own items and submenus
  std::string accelerator;  // e.g. "CmdOrCtrl+N"; empty for none
  bool enabled = true;
  PredefinedItem predefined = PredefinedItem::about;
  std::vector<MenuItem> children;  // submenus

  static MenuItem own(std::string id, std::string label, std::string accelerator = {});
  static MenuItem of(PredefinedItem item);
  static MenuItem separator();
  static MenuItem submenu(std::string label, std::vector<MenuItem> items);
};

struct Menu {
  std::vector<MenuItem> submenus;
};

struct MenuEvent {
  std::string id;
};

// The id the shell kit gives a predefined item ("predefined:about" ...).
std::string predefined_item_id(PredefinedItem item);

}  // namespace corvane::shellkit
