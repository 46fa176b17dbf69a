#include "ui/native_menu.hpp"

#include "core/log.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

// Last: the X11 headers' macros would break the headers above.
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>

#include <string_view>

namespace tovanel::ui {

struct NativeMenu::State {
  GdkWindow* anchor = nullptr;  // the window, as GTK sees it
  GtkWidget* menu = nullptr;    // the menu shown last, kept until the next one
  bool open = false;
  std::deque<std::string> chosen;
};

namespace {

constexpr const char* ITEM_KEY = "tovanel-item";

void on_activate(GtkMenuItem* item, gpointer data) {
  auto* state = static_cast<NativeMenu::State*>(data);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), ITEM_KEY));
  if (id != nullptr) state->chosen.emplace_back(id);
}

void on_deactivate(GtkMenuShell*, gpointer data) {
  static_cast<NativeMenu::State*>(data)->open = false;
}

void destroy_menu(NativeMenu::State& state) {
  if (state.menu != nullptr) gtk_widget_destroy(state.menu);
  state.menu = nullptr;
  state.open = false;
}

}  // namespace

NativeMenu::NativeMenu() : state_(std::make_unique<State>()) {}

NativeMenu::~NativeMenu() {
  destroy_menu(*state_);
  if (state_->anchor != nullptr) g_object_unref(state_->anchor);
}

bool start_gtk() {
  // Menus are anchored to the window through X11, so GTK must use it too; and GTK must not change
  // the process's locale, which the rest of the program reads numbers in.
  gdk_set_allowed_backends("x11");
  gtk_disable_setlocale();
  if (!gtk_init_check(nullptr, nullptr)) return false;
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  return true;
}

bool NativeMenu::start(GLFWwindow* window) {
  if (!start_gtk()) {
    core::logger("tovanel::ui")->warn("the edit menu is not available: GTK cannot open the display");
    return false;
  }
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  state_->anchor = gdk_x11_window_foreign_new_for_display(display, glfwGetX11Window(window));
  return state_->anchor != nullptr;
}

void NativeMenu::show(const MenuRequest& request, float x, float y) {
  if (state_->anchor == nullptr) return;
  destroy_menu(*state_);
  GtkWidget* menu = gtk_menu_new();
  for (const MenuItem& item : request.items) {
    const std::string label(menu_text(item.action));
    GtkWidget* entry = gtk_menu_item_new_with_label(label.c_str());
    // The ids are static texts, so the item can keep a pointer to its own.
    g_object_set_data(G_OBJECT(entry), ITEM_KEY, const_cast<char*>(menu_item_id(item.action).data()));
    const char key = menu_shortcut_key(item.action);
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(entry))),
                              key != 0 ? gdk_unicode_to_keyval(static_cast<guint32>(key)) : GDK_KEY_Delete,
                              GDK_CONTROL_MASK);
    gtk_widget_set_sensitive(entry, item.enabled ? TRUE : FALSE);
    g_signal_connect(entry, "activate", G_CALLBACK(on_activate), state_.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  g_signal_connect(menu, "deactivate", G_CALLBACK(on_deactivate), state_.get());
  gtk_widget_show_all(menu);

  // GTK wants the event that opened the menu; the window's own click went to the window system
  // through another connection, so it is described here again.
  GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
  trigger->button.window = GDK_WINDOW(g_object_ref(state_->anchor));
  trigger->button.button = 3;
  trigger->button.x = x;
  trigger->button.y = y;
  trigger->button.time = GDK_CURRENT_TIME;
  gdk_event_set_device(trigger,
                       gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
  const GdkRectangle at{static_cast<int>(x), static_cast<int>(y), 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(menu), state_->anchor, &at, GDK_GRAVITY_SOUTH_EAST, GDK_GRAVITY_NORTH_WEST,
                         trigger);
  gdk_event_free(trigger);
  state_->menu = menu;
  state_->open = true;
}

std::optional<std::string> NativeMenu::poll() {
  if (state_->chosen.empty()) return std::nullopt;
  std::string id = std::move(state_->chosen.front());
  state_->chosen.pop_front();
  return id;
}

bool NativeMenu::pump() {
  if (state_->anchor == nullptr) return false;
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  return !state_->chosen.empty();
}

bool NativeMenu::open() const {
  return state_->open;
}

}  // namespace tovanel::ui
