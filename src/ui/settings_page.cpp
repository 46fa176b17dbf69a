/*
 * Draws the name and server sections and carries their edits into the running app. A name takes
 * effect at each edit and is saved when its field loses focus. A server address stays in the edit
 * text until Apply has it checked, and then replaces the one in use. Both paths save the settings,
 * and an accepted server also restarts hosting.
 */
#include "ui/settings_page.hpp"

#include "core/utf8.hpp"
#include "protocol/ids.hpp"
#include "session/server_address.hpp"
#include "session/signal.hpp"
#include "ui/style.hpp"

#include <cctype>

namespace tovanel::ui {

namespace {

constexpr float NAME_WIDTH = 320.0f;
constexpr float SERVER_WIDTH = 360.0f;

}  // namespace

void name_section(App& app) {
  text("Your name", SIZE_SECTION_TITLE, Weight::Semibold, TEXT);
  wrapped_text("Shown to the person on the other side. Used from the next connection.", SIZE_BODY,
               Weight::Regular, TEXT_MUTED);
  const auto field = text_field(app.display_name, {.id = "##display-name",
                                                   .width = NAME_WIDTH,
                                                   .text_size = SIZE_BODY,
                                                   .hint = "For example: Kestrel",
                                                   .max_chars = protocol::MAX_NAME_CHARS});
  // The edit is handled first: if both happen in one frame, the override flag is already cleared
  // when name_left saves.
  if (field.changed) name_edited(app);
  if (field.lost_focus) name_left(app);
}

void server_section(App& app) {
  text("Server", SIZE_SECTION_TITLE, Weight::Semibold, TEXT);
  wrapped_text("Both computers must use the same server.", SIZE_BODY, Weight::Regular, TEXT_MUTED);
  const TextFieldOptions field{.id = "##server",
                               .width = SERVER_WIDTH,
                               .text_size = SIZE_BODY,
                               .hint = "For example: wss://signal.example.org"};
  constexpr std::string_view APPLY = "Apply";
  const RowItem items[] = {{text_field_size(field)}, {secondary_button_size(APPLY)}};
  const Row row(items);
  row.place(0);
  if (text_field(app.server_edit, field).changed) app.server_error.reset();
  row.place(1);
  const bool applied = secondary_button(APPLY, ImVec2(0, 0), server_apply_enabled(app));
  if (applied) apply_server(app);
  // Apply stays where it is while the refusal comes and goes: the next click finds it there.
  form_message("server-message", app.server_error, {.colour = RED, .again = applied, .keep_room = true});
}

std::string server_field_text(std::string_view server) {
  return session::server_set(server) ? std::string(server) : std::string();
}

void name_edited(App& app) {
  app.session_context.name->set(protocol::clean_name(app.display_name));
  // A name typed here is the user's choice: it is saved, whatever this run started with.
  app.name_overridden = false;
}

void name_left(App& app) {
  app.display_name = protocol::clean_name(app.display_name);
  save_settings(app);
}

bool server_apply_enabled(const App& app) {
  // Compared with the shown text, not with the stored address: while no server is set, an empty or
  // blank field equals it and Apply stays disabled.
  return core::utf8::trim_white_space(app.server_edit) != server_field_text(app.server);
}

void apply_server(App& app) {
  const std::string_view typed = core::utf8::trim_white_space(app.server_edit);
  if (auto checked = session::check_server_address(typed); !checked) {
    std::string why = checked.error().message();
    // Makes the reason a sentence: "bad port" would give "Not saved. Bad port." The cast keeps
    // toupper defined for bytes above 127.
    why.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(why.front())));
    app.server_error = "Not saved. " + why + ".";
    return;
  }
  app.server_error.reset();
  // The new address and the cleared flag must be in place before the two calls below, which get
  // nothing but the app.
  app.server = std::string(typed);
  app.server_overridden = false;
  save_settings(app);
  restart_hosting(app);
}

}  // namespace tovanel::ui
