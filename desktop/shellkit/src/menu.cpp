/*
 * Builds MenuItem values of four kinds through named factories, and maps each PredefinedItem to a
 * fixed id of the form "predefined:<name>". of() stores that id on the item, so predefined items
 * carry an id like items built by own().
 */
#include "corvane/shellkit/menu.h"

namespace corvane::shellkit {

MenuItem MenuItem::own(std::string id, std::string label, std::string accelerator) {
  MenuItem item;
  item.kind = Kind::item;
  item.id = std::move(id);
  item.label = std::move(label);
  item.accelerator = std::move(accelerator);
  return item;
}

MenuItem MenuItem::of(PredefinedItem predefined) {
  MenuItem item;
  item.kind = Kind::predefined;
  item.predefined = predefined;
  item.id = predefined_item_id(predefined);
  return item;
}

// Leaves id, label and children at their defaults.
MenuItem MenuItem::separator() {
  MenuItem item;
  item.kind = Kind::separator;
  return item;
}

// Carries a label and children but no id.
MenuItem MenuItem::submenu(std::string label, std::vector<MenuItem> items) {
  MenuItem item;
  item.kind = Kind::submenu;
  item.label = std::move(label);
  item.children = std::move(items);
  return item;
}

std::string predefined_item_id(PredefinedItem item) {
  switch (item) {
    case PredefinedItem::about:
      return "predefined:about";
    case PredefinedItem::quit:
      return "predefined:quit";
    case PredefinedItem::close_window:
      return "predefined:close_window";
    case PredefinedItem::undo:
      return "predefined:undo";
    case PredefinedItem::redo:
      return "predefined:redo";
    case PredefinedItem::cut:
      return "predefined:cut";
    case PredefinedItem::copy:
      return "predefined:copy";
    case PredefinedItem::paste:
      return "predefined:paste";
    case PredefinedItem::select_all:
      return "predefined:select_all";
  }
  // Reached only for a value outside the listed enumerators.
  return "predefined:unknown";
}

}  // namespace corvane::shellkit
