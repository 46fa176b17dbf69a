#pragma once
// The chat of a session, shared by both sides: the conversation in a scroll area that follows new
// lines, and the message field with its Send button. The viewer's side panel holds it under the
// session's files; the host's helper panel holds it too, with its own draft and label.

#include "media/chat.hpp"
#include "media/transfer.hpp"
#include "session/viewer/viewer.hpp"
#include "ui/hooks.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovanel::ui {

// The label of a chat line: "You" for this side's, else the other side's label.
std::string_view chat_speaker(const media::ChatLine& line, std::string_view other);

// Whether the draft goes out: a draft of white space only is neither sent nor cleared.
bool sendable(std::string_view draft);

// The conversation over a list `height` points high (at least 60) and the message field; the
// message just sent, untrimmed, or none. `other` labels the other side's lines.
std::optional<std::string> chat_window(const std::vector<media::ChatLine>& lines, std::string& draft,
                                       std::string_view other, float height);

// The least height of the conversation's list.
inline constexpr float CHAT_LIST_LEAST = 60.0f;

// The height of the message row (the field and Send) in the width available here.
float chat_input_height();

// The least height of the chat under what is drawn last: its list at its least height and the
// message row, each after the spacing between items, in the width available here.
float chat_least_height();

// The viewer's side panel: the session's files (when there are any), then the chat, whose
// messages go to the session.
void remote_windows(const std::vector<media::TransferEntry>& transfers,
                    const std::vector<media::ChatLine>& lines, session::ViewerHandle& handle,
                    std::string& draft, const std::optional<std::string>& other, WindowHooks& hooks);

}  // namespace tovanel::ui
