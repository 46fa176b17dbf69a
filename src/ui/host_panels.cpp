#include "ui/host_panels.hpp"

#include "ui/chat_window.hpp"
#include "ui/files_window.hpp"
#include "ui/style.hpp"

#include <algorithm>
#include <memory>

namespace tovanel::ui {

namespace {

constexpr float BANNER_TEXT = 16.0f;
constexpr float TITLE_TEXT = 18.0f;
// The height of the chat's list where the page has room for it; less, down to the list's least,
// where the message row would otherwise fall below the page's visible part.
constexpr float CHAT_HEIGHT = 130.0f;
constexpr std::string_view FILES_NOT_SENT =
    "The files you chose were not sent: the session they were chosen for has ended.";

// A row of the card: `title` at the left, and at the right end the outlined button `label`;
// true when it was clicked.
bool title_and_button(std::string_view title, float size, std::string_view label) {
  const float width = ImGui::GetContentRegionAvail().x;
  const RowItem items[] = {{text_size(title, size, Weight::Semibold, width)},
                           {secondary_button_size(label), true}};
  const Row row(items, INTERACT_HEIGHT);
  row.place(0);
  text_within(title, size, Weight::Semibold, TEXT, row.rect(0).GetWidth());
  row.place(1);
  return secondary_button(label);
}

// Counts the viewer's chat lines of this hosting session; each growth asks once for attention.
void ask_attention_for_new_lines(App& app, WindowHooks& hooks, const session::HostStatusSnapshot& snapshot) {
  if (!snapshot.controlled) {
    app.host_chat_seen = 0;
    return;
  }
  if (snapshot.session != app.host_chat_session) {
    app.host_chat_session = snapshot.session;
    app.host_chat_seen = 0;
  }
  if (snapshot.chat_received > app.host_chat_seen) {
    app.host_chat_seen = snapshot.chat_received;
    hooks.request_attention();
  }
}

void controlled_banner(const session::HostStatusSnapshot& snapshot, const session::HostHandle& host) {
  if (title_and_button(controlled_text(snapshot.peer), BANNER_TEXT, "End session")) host.end_session();
}

void helper_panel(App& app, WindowHooks& hooks, const session::HostStatusSnapshot& snapshot) {
  const session::HostHandle& host = *app.host;
  if (title_and_button(helper_chat_title(snapshot.peer), TITLE_TEXT, "Send file\u2026")) {
    app.host_files_note->reset();
    // The dialog does not hold the window up: by its answer the viewer may have left and another
    // come. The files go to the session they were chosen for, or nowhere.
    hooks.choose_files(
        "Send to the person helping you", [shared = std::weak_ptr(host.shared()), session = snapshot.session,
                                           note = app.host_files_note](std::vector<std::string> paths) {
          const auto hosting = shared.lock();
          bool all_sent = true;
          for (std::string& path : paths)
            all_sent = hosting && hosting->file_queue.send_to(session, std::move(path)) && all_sent;
          if (!all_sent) *note = std::string(FILES_NOT_SENT);
        });
  }
  // The transfers and the chat as the viewer's side panel has them: the list scrolls within a
  // share of what the page shows, so that the person here can answer without scrolling the page.
  if (const auto transfers = host.transfers(); !transfers.empty())
    transfer_list(transfers, hooks, chat_least_height());
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  const float room = ImGui::GetContentRegionAvail().y - spacing - chat_input_height();
  const float height = std::clamp(room, CHAT_LIST_LEAST, CHAT_HEIGHT);
  if (auto message =
          chat_window(snapshot.chat, app.host_chat_input, snapshot.peer.value_or("Helper"), height))
    host.send_chat(*message);
}

}  // namespace

std::string controlled_text(const std::optional<std::string>& viewer) {
  return viewer.value_or("Someone") + " is viewing and controlling this computer.";
}

std::string helper_chat_title(const std::optional<std::string>& viewer) {
  return viewer ? "Chat with " + *viewer : "Chat with the person helping you";
}

void host_session_panels(App& app, WindowHooks& hooks, const session::HostStatusSnapshot& snapshot) {
  ask_attention_for_new_lines(app, hooks, snapshot);
  if (snapshot.controlled) {
    {
      Framed card(ALERT_CARD);
      controlled_banner(snapshot, *app.host);
    }
    Framed card(CARD);
    helper_panel(app, hooks, snapshot);
  }
  if (*app.host_files_note) {
    Framed card(CARD);
    wrapped_text(**app.host_files_note, SIZE_BODY, Weight::Regular, AMBER);
  }
}

}  // namespace tovanel::ui
