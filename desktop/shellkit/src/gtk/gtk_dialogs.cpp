// Native dialogs: file choosers, message dialogs and About. Shown on the loop;
// every answer runs on a worker thread the backend owns.
#include <filesystem>

#include "../glib_handles.h"
#include "gtk_backend.h"

namespace corvane::shellkit::gtk {
namespace {

// A dialog's callback with the backend whose worker threads answer it.
template <typename Callback>
struct PendingAnswer {
  // A shared_ptr, so the backend stays alive for as long as the dialog waits for its answer.
  std::shared_ptr<GtkBackend> backend;
  Callback callback;
};

using FileAnswer = PendingAnswer<FileDialogCallback>;
using MessageAnswer = PendingAnswer<MessageDialogCallback>;

// Save has a response id of its own: on the stock accept id the chooser enters
// a folder whose name was typed instead of answering with it.
constexpr gint kSaveResponse = 1;

// Only local files count; a remote location is the empty path.
std::filesystem::path local_path(GFile* file) {
  // g_file_get_path gives null for a location with no local path, which becomes the empty path
  // rather than no answer.
  GCharPtr path(g_file_get_path(file));
  return path ? std::filesystem::path(path.get()) : std::filesystem::path();
}

void finish_file_dialog(GtkWidget* chooser, FileAnswer& answer,
                        std::optional<std::filesystem::path> choice) {
  // Taken out before the destroy: destroying the chooser disconnects this handler and frees the
  // signal data that holds `answer`.
  FileDialogCallback callback = std::move(answer.callback);
  auto backend = answer.backend;
  gtk_widget_destroy(chooser);  // frees `answer`
  backend->answer([callback = std::move(callback), choice] { callback(choice); });
}

// The save dialog's own question before it names something that exists, a
// folder included; the chooser stays open on No.
void confirm_replace(GtkWidget* chooser, FileAnswer& answer, std::filesystem::path path) {
  // Modal over the chooser and destroyed with it, so the question never outlives the chooser it
  // points into.
  GtkWidget* confirm = gtk_message_dialog_new(
      GTK_WINDOW(chooser),
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s already exists.\nDo you want to replace it?",
      path.filename().c_str());
  gtk_window_set_title(GTK_WINDOW(confirm), "Confirm Save As");
  gtk_dialog_add_button(GTK_DIALOG(confirm), "_Yes", GTK_RESPONSE_YES);
  gtk_dialog_add_button(GTK_DIALOG(confirm), "_No", GTK_RESPONSE_NO);
  // No is the default, so Enter alone does not replace anything.
  gtk_dialog_set_default_response(GTK_DIALOG(confirm), GTK_RESPONSE_NO);
  struct Replace {
    GtkWidget* chooser;  // outlives the question: it is destroyed with its parent
    // Points into the chooser's signal data, which lives as long as the chooser does.
    FileAnswer* answer;
    std::filesystem::path path;
  };
  connect_with_data(
      confirm, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        // Copied out because the destroy below frees the data this lives in.
        Replace replace = signal_data<Replace>(data);
        gtk_widget_destroy(GTK_WIDGET(d));  // frees `data`
        // Any other response, No or closing the question, leaves the chooser open for another
        // name.
        if (response == GTK_RESPONSE_YES)
          finish_file_dialog(replace.chooser, *replace.answer, std::move(replace.path));
      }),
      Replace{chooser, &answer, std::move(path)});
  gtk_widget_show(confirm);
}

GObjectPtr<GFile> chosen_file(GtkDialog* dialog) {
  return GObjectPtr<GFile>(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog)));
}

void on_file_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  auto& answer = signal_data<FileAnswer>(data);
  // Only the save dialog answers with this id; the folder chooser uses the stock accept id handled
  // below.
  if (response == kSaveResponse) {
    auto file = chosen_file(dialog);
    if (!file) return;  // nothing named yet: the dialog stays
    auto path = local_path(file.get());
    // Naming an existing "notes.txt" asks first, while a new name finishes at once. A remote
    // location gives the empty path, skips the question and is answered with that empty path.
    if (!path.empty() && g_file_query_exists(file.get(), nullptr)) {
      confirm_replace(GTK_WIDGET(dialog), answer, std::move(path));
      return;
    }
    finish_file_dialog(GTK_WIDGET(dialog), answer, std::move(path));
    return;
  }
  // Cancel, closing the window, or an accept with no file all answer with no path; an accepted
  // remote folder answers with the empty path.
  std::optional<std::filesystem::path> choice;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (auto file = chosen_file(dialog)) choice = local_path(file.get());
  }
  finish_file_dialog(GTK_WIDGET(dialog), answer, std::move(choice));
}

void on_message_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  // Only ok or accept count as yes; any other response, such as Cancel, Escape or closing the
  // window, answers false.
  bool ok = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_ACCEPT;
  auto& answer = signal_data<MessageAnswer>(data);
  MessageDialogCallback callback = std::move(answer.callback);
  auto backend = answer.backend;
  gtk_widget_destroy(GTK_WIDGET(dialog));  // frees `answer`
  backend->answer([callback = std::move(callback), ok] { callback(ok); });
}

GtkMessageType message_type(MessageDialogRequest::Kind kind) {
  switch (kind) {
    case MessageDialogRequest::Kind::error:
      return GTK_MESSAGE_ERROR;
    case MessageDialogRequest::Kind::warning:
      return GTK_MESSAGE_WARNING;
    case MessageDialogRequest::Kind::info:
      break;
  }
  // Info, and any value outside the three cases, maps to the info icon.
  return GTK_MESSAGE_INFO;
}

}  // namespace

void GtkBackend::show_file_dialog(FileDialogRequest request, FileDialogCallback answer) {
  auto self = shared_from_this();
  // Posted to the loop so that any thread may ask; `self` then moves into the signal data and
  // keeps the backend alive until the dialog answers.
  post_to_main([self, request = std::move(request), answer = std::move(answer)]() mutable {
    // Any kind other than save_file opens a folder chooser.
    bool save = request.kind == FileDialogRequest::Kind::save_file;
    std::string title =
        !request.title.empty() ? request.title : (save ? "Save File" : "Select Folder");
    gint accept = save ? kSaveResponse : GTK_RESPONSE_ACCEPT;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.c_str(), self->any_parent(),
        save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
        GTK_RESPONSE_CANCEL, save ? "_Save" : "_Select", accept, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), accept);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    // Remote locations can be browsed, and local_path turns an answer from one into the empty
    // path.
    gtk_file_chooser_set_local_only(chooser, FALSE);
    if (!request.starting_folder.empty()) {
      gtk_file_chooser_set_current_folder(chooser, request.starting_folder.c_str());
    }
    if (save && !request.proposed_name.empty()) {
      gtk_file_chooser_set_current_name(chooser, request.proposed_name.c_str());
    }
    connect_with_data(dialog, "response", G_CALLBACK(&on_file_dialog_response),
                      FileAnswer{self, std::move(answer)});
    gtk_widget_show(dialog);
  });
}

void GtkBackend::show_message_dialog(MessageDialogRequest request, MessageDialogCallback answer) {
  auto self = shared_from_this();
  post_to_main([self, request = std::move(request), answer = std::move(answer)]() mutable {
    // Custom labels need both texts; with either one empty, the dialog gets one stock OK button
    // and both labels are dropped.
    bool two = !request.ok_label.empty() && !request.cancel_label.empty();
    GtkWidget* dialog = gtk_message_dialog_new(
        self->any_parent(), GTK_DIALOG_DESTROY_WITH_PARENT, message_type(request.kind),
        two ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK, "%s", request.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    if (two) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), request.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(dialog), request.ok_label.c_str(), GTK_RESPONSE_OK);
    }
    // The ok button is the default and holds the focus, so Enter accepts;
    // Escape answers as the other button.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    // Found in both layouts, since GTK_BUTTONS_OK also answers with GTK_RESPONSE_OK.
    if (GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK)) {
      gtk_widget_set_can_default(ok, TRUE);
      gtk_widget_grab_focus(ok);
    }
    connect_with_data(dialog, "response", G_CALLBACK(&on_message_dialog_response),
                      MessageAnswer{self, std::move(answer)});
    gtk_widget_show(dialog);
  });
}

void GtkBackend::show_about(NativeWindow& native) {
  GtkWidget* about = gtk_about_dialog_new();
  GtkAboutDialog* dialog = GTK_ABOUT_DIALOG(about);
  gtk_about_dialog_set_program_name(dialog, manifest_->package.name.c_str());
  gtk_about_dialog_set_version(dialog, manifest_->package.version.to_string().c_str());
  gtk_about_dialog_set_comments(dialog, manifest_->package.description.c_str());
  // A null-terminated list that holds the whole authors text as one entry.
  const char* authors[] = {manifest_->package.authors.c_str(), nullptr};
  gtk_about_dialog_set_authors(dialog, authors);
  // Uses the window's current icon, and only when the manifest's default icon has some width.
  if (manifest_->default_window_icon.width > 0)
    gtk_about_dialog_set_logo(dialog, gtk_window_get_icon(GTK_WINDOW(native.window)));
  gtk_window_set_transient_for(GTK_WINDOW(about), GTK_WINDOW(native.window));
  // Any response, the close button included, destroys the dialog.
  g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(about);
}

}  // namespace corvane::shellkit::gtk
