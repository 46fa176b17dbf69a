#include "ui/file_dialog.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

// Last: the X11 headers' macros would break the headers above.
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>

namespace tovanel::ui {

std::vector<std::string> choose_files_dialog(GLFWwindow* window, std::string_view title) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return {};
  const std::string owned_title(title);
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(owned_title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                  GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // Kept over the program's window, which GTK knows only as a foreign X window.
  gtk_widget_realize(dialog);
  if (GdkWindow* parent = gdk_x11_window_foreign_new_for_display(display, glfwGetX11Window(window))) {
    gdk_window_set_transient_for(gtk_widget_get_window(dialog), parent);
    g_object_unref(parent);
  }

  std::vector<std::string> paths;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* at = files; at != nullptr; at = at->next) {
      auto* name = static_cast<gchar*>(at->data);
      paths.emplace_back(name);
      g_free(name);
    }
    g_slist_free(files);
  }
  gtk_widget_destroy(dialog);
  // Lets the dialog leave the screen before the window draws again.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  return paths;
}

}  // namespace tovanel::ui
