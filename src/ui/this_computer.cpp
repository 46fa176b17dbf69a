/*
 * Draws the part of the home page where this computer offers itself for remote control, and words
 * how it can be reached. access_facts gathers the current state, setup_state reduces it to a
 * stage, and access_state turns both into one line with a colour. this_computer_section draws a
 * spinner, the ID and password, or the offline reason, depending on the snapshot's link. Copying
 * leaves a key and a time in app.copy_feedback, which later frames read to label the button.
 */
#include "ui/this_computer.hpp"

#include "protocol/ids.hpp"
#include "session/signal.hpp"
#include "setup/login_window.hpp"
#include "setup/sign_in.hpp"
#include "ui/style.hpp"

#include <algorithm>
#include <string>

namespace tovanel::ui {

namespace {

using namespace std::chrono_literals;

constexpr float VALUE_SIZE = 22.0f;

// Fixed rather than natural, so that the button keeps its width when its label changes to "Copied"
// and value_column_size can reckon with it beforehand.
const ImVec2 COPY_BUTTON(86.0f, 38.0f);

// The size of a value's framed box.
ImVec2 value_box_size(std::string_view value) {
  // font() may return the nearest loaded size, so the text is measured, and in value_row drawn, at
  // the font's own size; measuring at VALUE_SIZE could give a box that does not fit it.
  ImFont* f = font(VALUE_SIZE, Weight::Regular, Family::Monospace);
  const ImVec2 text_size =
      f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, value.data(), value.data() + value.size());
  // Twice the offsets of 14 and 10 at which value_row places the text: a text 120 by 22 gets a box
  // of 148 by 42.
  return ImVec2(text_size.x + 28.0f, text_size.y + 20.0f);
}

// The size of a value's column: its label over the box and the Copy button.
ImVec2 value_column_size(std::string_view label, std::string_view value) {
  const ImVec2 spacing = ImGui::GetStyle().ItemSpacing;
  const ImVec2 box = value_box_size(value);
  // Has to match what value_column draws, or the row would wrap at the wrong width. With a box 148
  // wide and a spacing of 8, the lower line is 148 + 8 + 86 = 242 wide; a wider label widens the
  // column.
  return ImVec2(std::max(text_width(label, SIZE_FIELD_LABEL), box.x + spacing.x + COPY_BUTTON.x),
                SIZE_FIELD_LABEL + spacing.y + std::max(box.y, COPY_BUTTON.y));
}

// Shows a value in its framed box; true when the value should be copied because the box was
// double-clicked or its edit menu's Copy was chosen.
bool value_row(std::string_view value) {
  ImFont* f = font(VALUE_SIZE, Weight::Regular, Family::Monospace);
  const ImVec2 size = value_box_size(value);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  // The box's hit area; the drawing below adds no item, so the hover test still refers to it.
  ImGui::InvisibleButton("value", size);
  const ImVec2 max(min.x + size.x, min.y + size.y);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(min, max, FIELD, 10.0f);
  draw->AddRect(min, max, FIELD_BORDER, 10.0f, 0, 1.0f);
  draw->AddText(f, f->FontSize, ImVec2(min.x + 14.0f, min.y + 10.0f), TEXT, value.data(),
                value.data() + value.size());
  const bool double_clicked = ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);
  // The menu call stands first: after a true double_clicked, || would skip it for that frame.
  return value_copy_menu(ImGui::GetItemID()) || double_clicked;
}

// A label over a row of the value box and its Copy button.
void value_column(App& app, std::string_view label, std::string_view key, std::string_view shown,
                  std::string_view copied) {
  ImGui::PushID(key.data(), key.data() + key.size());
  ImGui::BeginGroup();
  text(label, SIZE_FIELD_LABEL, Weight::Regular, TEXT_MUTED);
  bool copy = value_row(shown);
  // Read before the Copy button is placed, which then becomes the last item.
  const float box_top = ImGui::GetItemRectMin().y, box_height = ImGui::GetItemRectSize().y;
  beside_last(ImGui::GetStyle().ItemSpacing.x);
  ImGui::SetCursorScreenPos(
      ImVec2(ImGui::GetCursorScreenPos().x, box_top + (box_height - COPY_BUTTON.y) / 2));
  const auto now = Clock::now();
  const bool copied_shown = shows_copied(app.copy_feedback, key, now);
  copy |= secondary_button(copied_shown ? "Copied" : "Copy", COPY_BUTTON);
  ImGui::EndGroup();
  ImGui::PopID();

  if (copy) {
    auto& clipboard = ui_context().clipboard;
    if (clipboard.set) clipboard.set(copied);
    app.copy_feedback = CopyFeedback{key, now};
  }
  // The label goes back by time alone, without input, so frames are asked for while "Copied" is
  // up. copied_shown was worked out before the click, hence the test of copy too.
  if (copy || copied_shown) ui_context().repaint_after(200ms);
}

// The ID is shown as format_id writes it but copied unformatted; the password is shown and copied
// alike.
void id_password_rows(App& app, const std::string& id) {
  const std::string shown_id = protocol::format_id(id);
  const std::string& password = app.host->password();
  const RowItem items[] = {{value_column_size("Your ID", shown_id)},
                           {value_column_size("Password", password)}};
  const Row row(items);
  row.place(0);
  value_column(app, "Your ID", "id", shown_id, id);
  row.place(1);
  value_column(app, "Password", "password", password, password);
}

}  // namespace

AccessFacts access_facts(App& app) {
  platform::System& system = *app.system;
  protocol::HostIdentity& identity = *app.identity;
  const session::ServerLinkState link = app.host->status().link;
  const auto* ready = std::get_if<session::ServerLinkState::Ready>(&link);
  AccessFacts facts;
  facts.lasting_password = identity.lasting_secret().has_value();
  facts.helper_installed = app.helper_installed;
  facts.screen_recording = system.screen_capture_allowed();
  facts.accessibility = system.accessibility_allowed();
  facts.open_at_sign_in = setup::open_at_sign_in_enabled(system);
  facts.login_window = setup::login_window_plist_path(system).ok();
  facts.helper_outdated = app.helper_outdated;
  // Being registered is not enough: the lasting password goes with the kept ID, so a registration
  // under another ID shows the one-time password yet does not count as online here.
  facts.online = ready != nullptr && identity.kept_identity().id == ready->id;
  facts.password_shown = ready != nullptr;
  facts.lost_id = identity.lost_lasting_id();
  return facts;
}

SetupState setup_state(const AccessFacts& facts) {
  if (!facts.lasting_password) return SetupState::NoPassword;
  // Without a login window there is nothing for the helper to serve, so its absence does not hold
  // back Ready; with one, an outdated helper counts as unfinished.
  const bool helper_done = !facts.login_window || (facts.helper_installed && !facts.helper_outdated);
  if (helper_done && facts.screen_recording && facts.accessibility && facts.open_at_sign_in)
    return SetupState::Ready;
  return SetupState::NotFinished;
}

// A case that breaks has a lasting password but is not online, and ends at the last return. The
// texts are string literals, so the returned view stays valid.
AccessState access_state(const AccessFacts& facts) {
  switch (setup_state(facts)) {
    case SetupState::NoPassword:
      if (facts.lost_id) return {"This computer's ID changed: set up access any time again", AMBER};
      if (!facts.password_shown)
        return {
            "Only with the one-time password, shown here once this computer is online. Set up access "
            "any time",
            TEXT_MUTED};
      return {"Only with the one-time password above. Set up access any time", TEXT_MUTED};
    case SetupState::Ready:
      if (!facts.online) break;
      // Without a login window nothing of this program runs before someone signs in.
      if (!facts.login_window) return {"Reachable with your own password while you are signed in", GREEN};
      return {"Reachable any time with your own password", GREEN};
    case SetupState::NotFinished:
      if (!facts.online) break;
      return {"Reachable while you are signed in. Finish setup", AMBER};
  }
  return {"Your own password works once this computer is online again", AMBER};
}

std::string id_changed_notice(const std::string& lost_id, const std::optional<std::string>& id) {
  const std::string changed = id ? "This computer's ID changed from " + protocol::format_id(lost_id) +
                                       " to " + protocol::format_id(*id)
                                 : "This computer's ID " + protocol::format_id(lost_id) + " changed";
  return changed +
         ", so the lasting password set for the old ID no longer works. Set up access any time "
         "again to reach it with your own password.";
}

OfflineWords offline_words(std::string_view server, const session::ServerLinkState::Offline& offline) {
  // Tested first: with no server set, fixed texts for that case replace the reason hosting gave.
  if (!session::server_set(server))
    return {std::string(session::no_server_text), std::string(NO_SERVER_NEXT)};
  if (!offline.retrying) return {offline.reason, std::string(STAYS_OFFLINE)};
  return {offline.reason, "Retrying automatically."};
}

void offline_lines(const OfflineWords& words) {
  text("Offline", 15.0f, Weight::Semibold, AMBER);
  wrapped_text(words.reason, SIZE_BODY, Weight::Regular, TEXT);
  note_control(words.reason);
  wrapped_text(words.next, SIZE_BODY, Weight::Regular, TEXT_MUTED);
}

bool shows_copied(const std::optional<CopyFeedback>& feedback, std::string_view key, Clock::time_point now) {
  if (!feedback || feedback->key != key) return false;
  // Up to but not including 1500 ms: 1499 still shows it. As one feedback serves both keys,
  // copying the password ends the ID's "Copied".
  return now - feedback->copied_at < COPIED_FOR;
}

void this_computer_section(App& app, const session::HostStatusSnapshot& snapshot) {
  text("Allow remote control", SIZE_SECTION_TITLE, Weight::Semibold, TEXT);
  wrapped_text("Give this ID and password to the person helping you.", SIZE_BODY, Weight::Regular,
               TEXT_MUTED);
  add_space(4.0f);

  if (std::holds_alternative<session::ServerLinkState::Connecting>(snapshot.link)) {
    const float top = ImGui::GetCursorPosY();
    spinner();
    ImGui::SameLine();
    ImGui::SetCursorPosY(top + (INTERACT_HEIGHT - SIZE_BODY) / 2);
    text("Connecting to the server\u2026", SIZE_BODY, Weight::Regular, TEXT);
  } else if (const auto* ready = std::get_if<session::ServerLinkState::Ready>(&snapshot.link)) {
    id_password_rows(app, ready->id);
  } else {
    // std::get throws when the link holds another alternative, so a new link state needs its own
    // branch above.
    const auto& offline = std::get<session::ServerLinkState::Offline>(snapshot.link);
    offline_lines(offline_words(app.server, offline));
  }

  const AccessState access = access_state(access_facts(app));
  text("\u25CF " + std::string(access.text), SIZE_FIELD_LABEL, Weight::Regular, access.colour);
  // The line is plain text made to act as a link; both tests refer to the last item, so nothing
  // may be placed in between.
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) app.page = Page::Settings;

  if (snapshot.notice) {
    wrapped_text(*snapshot.notice, SIZE_BODY, Weight::Regular, AMBER);
    const core::Status asked = app.system->has(platform::Facility::screen_permission);
    wrapped_text(
        asked ? "On a Mac, allow Tovanel under System Settings \u2192 Privacy & Security \u2192 Screen & "
                "System Audio Recording and \u2192 Accessibility, then reopen the app."
              : asked.error().message(),
        SIZE_BODY, Weight::Regular, TEXT_MUTED);
  }
}

}  // namespace tovanel::ui
