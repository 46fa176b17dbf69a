#include "ui/file_dialog.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

// Last: the X11 headers' macros would break the headers above.
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>

#include <optional>
#include <utility>

namespace tovanel::ui {

struct FileDialog::State {
  GtkWidget* dialog = nullptr;
  // A dialog that has answered: hidden at once, destroyed once its response handler has returned
  // (GTK goes on handing the event that closed it to its widgets after the handler).
  GtkWidget* closed = nullptr;
  Chosen chosen;
  // The answer of a dialog that has closed, until it is delivered: the chosen paths, or none when
  // it was cancelled.
  std::optional<std::optional<std::vector<std::string>>> answer;
};

namespace {

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<FileDialog::State*>(data);
  std::optional<std::vector<std::string>> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    paths.emplace();
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* at = files; at != nullptr; at = at->next) {
      auto* name = static_cast<gchar*>(at->data);
      paths->emplace_back(name);
      g_free(name);
    }
    g_slist_free(files);
  }
  state->answer = std::move(paths);
  gtk_widget_hide(GTK_WIDGET(dialog));
  state->closed = GTK_WIDGET(dialog);
  state->dialog = nullptr;
}

}  // namespace

FileDialog::FileDialog() : state_(std::make_unique<State>()) {}

FileDialog::~FileDialog() {
  for (GtkWidget* dialog : {state_->dialog, state_->closed})
    if (dialog != nullptr) gtk_widget_destroy(dialog);
}

void FileDialog::open(GLFWwindow* window, std::string_view title, Chosen chosen) {
  if (state_->dialog != nullptr) {
    gtk_window_present(GTK_WINDOW(state_->dialog));
    return;
  }
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  const std::string owned_title(title);
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(owned_title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                  GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
  // Modal to the window for the window manager; the window itself still draws and answers it.
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  // Kept over the program's window, which GTK knows only as a foreign X window.
  gtk_widget_realize(dialog);
  if (GdkWindow* parent = gdk_x11_window_foreign_new_for_display(display, glfwGetX11Window(window))) {
    gdk_window_set_transient_for(gtk_widget_get_window(dialog), parent);
    g_object_unref(parent);
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), state_.get());
  state_->dialog = dialog;
  state_->chosen = std::move(chosen);
  state_->answer.reset();
  gtk_widget_show(dialog);
}

bool FileDialog::is_open() const {
  return state_->dialog != nullptr;
}

bool FileDialog::deliver() {
  if (state_->closed != nullptr) gtk_widget_destroy(std::exchange(state_->closed, nullptr));
  if (!state_->answer) return false;
  auto answer = std::exchange(state_->answer, std::nullopt);
  Chosen chosen = std::exchange(state_->chosen, nullptr);
  if (*answer && chosen) chosen(std::move(**answer));
  return true;
}

}  // namespace tovanel::ui
