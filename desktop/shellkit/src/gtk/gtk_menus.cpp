// The menu bar of every window, its accelerators and the predefined items.
#include "../glib_handles.h"
#include "gtk_backend.h"

namespace corvane::shellkit::gtk {
namespace {

// "CmdOrCtrl+Shift+N" -> "<Control><Shift>n"
std::string gtk_accelerator(const std::string& accelerator) {
  std::string out;
  std::size_t start = 0;
  // Splits on '+' and treats every part before the last as a modifier, dropping unknown ones; the
  // last part is the key, lowercased. For "CmdOrCtrl+Shift+N" the parts "CmdOrCtrl" and "Shift"
  // give "<Control><Shift>", then "N" appends "n".
  while (start <= accelerator.size()) {
    auto plus = accelerator.find('+', start);
    std::string part =
        accelerator.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    // The text after the final '+', or the whole string when there is none, is the key. A trailing
    // '+' leaves it empty.
    bool last = plus == std::string::npos;
    if (!last) {
      if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" ||
          part == "Control") {
        out += "<Control>";
      } else if (part == "Shift") {
        out += "<Shift>";
      } else if (part == "Alt") {
        out += "<Alt>";
      } else if (part == "Super" || part == "Meta") {
        out += "<Super>";
      }
    } else {
      for (auto& c : part) c = static_cast<char>(g_ascii_tolower(c));
      out += part;
      break;
    }
    // Only reached when a '+' was found, so `plus` is never npos here.
    start = plus + 1;
  }
  return out;
}

// The label uses '_' to mark the mnemonic letter. The accelerator is already in GTK form, or null
// for none.
struct PredefinedLook {
  const char* label;
  const char* accelerator;
};

PredefinedLook predefined_look(PredefinedItem item) {
  switch (item) {
    case PredefinedItem::about:
      return {"_About", nullptr};
    case PredefinedItem::quit:
      return {"_Quit", "<Control>q"};
    case PredefinedItem::close_window:
      return {"_Close Window", "<Control>w"};
    case PredefinedItem::undo:
      return {"_Undo", "<Control>z"};
    case PredefinedItem::redo:
      return {"_Redo", "<Control><Shift>z"};
    case PredefinedItem::cut:
      return {"Cu_t", "<Control>x"};
    case PredefinedItem::copy:
      return {"_Copy", "<Control>c"};
    case PredefinedItem::paste:
      return {"_Paste", "<Control>v"};
    case PredefinedItem::select_all:
      return {"Select _All", "<Control>a"};
  }
  // Reached only for values outside the switch's cases.
  return {"", nullptr};
}

// The editing items act on the page through WebKit's editing commands.
const char* editing_command(PredefinedItem item) {
  switch (item) {
    case PredefinedItem::undo:
      return WEBKIT_EDITING_COMMAND_UNDO;
    case PredefinedItem::redo:
      return WEBKIT_EDITING_COMMAND_REDO;
    case PredefinedItem::cut:
      return WEBKIT_EDITING_COMMAND_CUT;
    case PredefinedItem::copy:
      return WEBKIT_EDITING_COMMAND_COPY;
    case PredefinedItem::paste:
      return WEBKIT_EDITING_COMMAND_PASTE;
    case PredefinedItem::select_all:
      return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    default:
      return nullptr;
  }
}

void add_accelerator(GtkWidget* widget, GtkAccelGroup* accel, const std::string& gtk_form) {
  guint key = 0;
  GdkModifierType mods{};
  // When the string does not parse, such as one with an empty key, the key stays 0 and no
  // accelerator is added.
  gtk_accelerator_parse(gtk_form.c_str(), &key, &mods);
  if (key != 0) gtk_widget_add_accelerator(widget, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
}

using Action = std::function<void()>;

void on_activate(GtkWidget* widget, Action action) {
  // The action is bound to the connection and runs on each "activate" of the item.
  connect_with_data(widget, "activate",
                    G_CALLBACK(+[](GtkMenuItem*, gpointer data) { signal_data<Action>(data)(); }),
                    std::move(action));
}

}  // namespace

GtkWidget* GtkBackend::build_menu_item(NativeWindow& native, const MenuItem& item) {
  // Handlers hold only a weak reference, so an open menu does not keep the backend alive; once it
  // has gone, activation does nothing.
  std::weak_ptr<GtkBackend> weak = weak_from_this();
  switch (item.kind) {
    case MenuItem::Kind::separator:
      return gtk_separator_menu_item_new();
    case MenuItem::Kind::submenu: {
      GtkWidget* top = gtk_menu_item_new_with_label(item.label.c_str());
      GtkWidget* menu = gtk_menu_new();
      // Nested menus share the window's accel group, so their items' shortcuts fire on that
      // window.
      gtk_menu_set_accel_group(GTK_MENU(menu), native.accel);
      for (const auto& child : item.children) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), build_menu_item(native, child));
      }
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
      return top;
    }
    case MenuItem::Kind::predefined: {
      auto look = predefined_look(item.predefined);
      std::string label = look.label;
      // About and Quit name the app, for example "_About " followed by `app_name_`.
      if (item.predefined == PredefinedItem::about) label = "_About " + app_name_;
      if (item.predefined == PredefinedItem::quit) label = "_Quit " + app_name_;
      GtkWidget* widget = gtk_menu_item_new_with_mnemonic(label.c_str());
      if (look.accelerator != nullptr) add_accelerator(widget, native.accel, look.accelerator);
      // Captures the window's label rather than a pointer; `activate_predefined` looks the window
      // up again, so a window closed meanwhile is skipped.
      on_activate(widget, [weak, window = native.handle->label(), predefined = item.predefined] {
        if (auto self = weak.lock()) self->activate_predefined(window, predefined);
      });
      return widget;
    }
    case MenuItem::Kind::item: {
      GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
      gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
      if (!item.accelerator.empty())
        add_accelerator(widget, native.accel, gtk_accelerator(item.accelerator));
      on_activate(widget, [weak, id = item.id] {
        auto self = weak.lock();
        // With no menu hook set, the click is dropped.
        if (self && self->hooks_.on_menu_event) self->hooks_.on_menu_event(MenuEvent{id});
      });
      return widget;
    }
  }
  return gtk_separator_menu_item_new();
}

void GtkBackend::install_menu(NativeWindow& native) {
  // Rebuilding replaces the old bar, so repeated `set_menu` calls do not stack bars.
  if (native.menubar != nullptr) gtk_widget_destroy(native.menubar);
  native.menubar = gtk_menu_bar_new();
  for (const auto& submenu : menu_->submenus) {
    gtk_menu_shell_append(GTK_MENU_SHELL(native.menubar), build_menu_item(native, submenu));
  }
  // Packed at the start of the box, above the web view.
  gtk_box_pack_start(GTK_BOX(native.box), native.menubar, FALSE, FALSE, 0);
  // Needed because the window may already be showing.
  gtk_widget_show_all(native.menubar);
}

Status GtkBackend::set_menu(const Menu& menu) {
  // The shared reference keeps the backend alive until the posted task runs. Success is returned
  // before the menu is installed.
  auto self = shared_from_this();
  post_to_main([self, menu] {
    self->menu_ = menu;
    for (auto& [label, native] : self->natives_) self->install_menu(native);
  });
  return {};
}

void GtkBackend::activate_predefined(const std::string& label, PredefinedItem item) {
  auto* native = this->native(label);
  // The window may have closed between the click and this call.
  if (native == nullptr) return;
  if (const char* command = editing_command(item)) {
    webkit_web_view_execute_editing_command(native->webview, command);
    return;
  }
  switch (item) {
    case PredefinedItem::about:
      show_about(*native);
      return;
    case PredefinedItem::quit:
      // Destroys every window; the last one's destruction ends the main loop.
      close_all_windows();
      return;
    case PredefinedItem::close_window:
      // Destroying the toplevel runs its destroy handler, which removes the window.
      gtk_widget_destroy(native->window);
      return;
    default:
      return;
  }
}

}  // namespace corvane::shellkit::gtk
