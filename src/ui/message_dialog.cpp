/*
 * Shows one modal GTK message box and blocks in GTK's own loop until it is answered, starting GTK
 * first on each call.
 */
#include "ui/message_dialog.hpp"

#include "ui/native_menu.hpp"

#include <gtk/gtk.h>

#include <string>

namespace tovanel::ui {

bool show_message_dialog(std::string_view text, std::string_view detail) {
  if (!start_gtk()) return false;
  // GTK reads C strings, and a view need not end in a zero byte, so both texts are copied.
  const std::string primary(text), secondary(detail);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK,
                                             "%s", primary.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", secondary.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Tovanel Remote Desktop");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // The dialog leaves the screen before the process goes on.
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

}  // namespace tovanel::ui
