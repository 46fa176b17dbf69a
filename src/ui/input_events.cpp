#include "ui/input_events.hpp"

#include <GLFW/glfw3.h>

#include <cfloat>
#include <set>

namespace tovanel::ui {

namespace {

// The toolkit's key state array holds this many keys.
constexpr int TOOLKIT_KEYS = 512;

}  // namespace

bool is_modifier_key(int key) {
  switch (key) {
    case GLFW_KEY_LEFT_SHIFT:
    case GLFW_KEY_RIGHT_SHIFT:
    case GLFW_KEY_LEFT_CONTROL:
    case GLFW_KEY_RIGHT_CONTROL:
    case GLFW_KEY_LEFT_ALT:
    case GLFW_KEY_RIGHT_ALT:
    case GLFW_KEY_LEFT_SUPER:
    case GLFW_KEY_RIGHT_SUPER:
      return true;
    default:
      return false;
  }
}

Modifiers with_key(Modifiers modifiers, int key, bool pressed) {
  switch (key) {
    case GLFW_KEY_LEFT_SHIFT:
    case GLFW_KEY_RIGHT_SHIFT:
      modifiers.shift = pressed;
      break;
    case GLFW_KEY_LEFT_CONTROL:
    case GLFW_KEY_RIGHT_CONTROL:
      modifiers.control = pressed;
      break;
    case GLFW_KEY_LEFT_ALT:
    case GLFW_KEY_RIGHT_ALT:
      modifiers.alt = pressed;
      break;
    case GLFW_KEY_LEFT_SUPER:
    case GLFW_KEY_RIGHT_SUPER:
      modifiers.command = pressed;
      break;
    default:
      break;
  }
  return modifiers;
}

void map_toolkit_keys(ImGuiIO& io) {
  const std::pair<ImGuiKey, int> keys[] = {
      {ImGuiKey_Tab, GLFW_KEY_TAB},
      {ImGuiKey_LeftArrow, GLFW_KEY_LEFT},
      {ImGuiKey_RightArrow, GLFW_KEY_RIGHT},
      {ImGuiKey_UpArrow, GLFW_KEY_UP},
      {ImGuiKey_DownArrow, GLFW_KEY_DOWN},
      {ImGuiKey_PageUp, GLFW_KEY_PAGE_UP},
      {ImGuiKey_PageDown, GLFW_KEY_PAGE_DOWN},
      {ImGuiKey_Home, GLFW_KEY_HOME},
      {ImGuiKey_End, GLFW_KEY_END},
      {ImGuiKey_Insert, GLFW_KEY_INSERT},
      {ImGuiKey_Delete, GLFW_KEY_DELETE},
      {ImGuiKey_Backspace, GLFW_KEY_BACKSPACE},
      {ImGuiKey_Space, GLFW_KEY_SPACE},
      {ImGuiKey_Enter, GLFW_KEY_ENTER},
      {ImGuiKey_Escape, GLFW_KEY_ESCAPE},
      {ImGuiKey_KeyPadEnter, GLFW_KEY_KP_ENTER},
      {ImGuiKey_A, GLFW_KEY_A},
      {ImGuiKey_C, GLFW_KEY_C},
      {ImGuiKey_V, GLFW_KEY_V},
      {ImGuiKey_X, GLFW_KEY_X},
      {ImGuiKey_Y, GLFW_KEY_Y},
      {ImGuiKey_Z, GLFW_KEY_Z},
  };
  for (const auto& [imgui_key, glfw_key] : keys) io.KeyMap[imgui_key] = glfw_key;
}

void InputQueue::push(UiEvent event) {
  // Characters typed one after another make one text, as the other computer types them.
  if (auto* text = std::get_if<ui_event::Text>(&event); text && !pending_.empty())
    if (auto* last = std::get_if<ui_event::Text>(&pending_.back())) {
      last->text += text->text;
      return;
    }
  pending_.push_back(std::move(event));
}

FrameInput InputQueue::next_frame(ImGuiIO& io, bool typing_waits) {
  FrameInput frame;
  std::set<int> buttons_changed, keys_changed;
  bool typed = false;
  while (!pending_.empty()) {
    UiEvent& event = pending_.front();
    // Keys wait for the frame after a click, which may give a field the keyboard.
    const bool typing =
        std::holds_alternative<ui_event::Key>(event) || std::holds_alternative<ui_event::Text>(event);
    if (typing && (typing_waits || !buttons_changed.empty())) break;
    if (const auto* b = std::get_if<ui_event::PointerButton>(&event)) {
      if (buttons_changed.contains(b->button)) break;
      buttons_changed.insert(b->button);
      pointer_ = b->pos;
      io.MousePos = b->pos;
      if (b->button >= 0 && b->button < IM_ARRAYSIZE(io.MouseDown)) io.MouseDown[b->button] = b->pressed;
    } else if (const auto* m = std::get_if<ui_event::PointerMoved>(&event)) {
      // A move after a press or release waits, so the toolkit sees the click where it happened.
      if (!buttons_changed.empty()) break;
      pointer_ = m->pos;
      io.MousePos = m->pos;
    } else if (std::holds_alternative<ui_event::PointerGone>(event)) {
      if (!buttons_changed.empty()) break;
      pointer_.reset();
      io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    } else if (const auto* w = std::get_if<ui_event::Wheel>(&event)) {
      io.MouseWheel += w->dy;
      io.MouseWheelH += w->dx;
    } else if (const auto* k = std::get_if<ui_event::Key>(&event)) {
      // A modifier that changes after another key did, or after typed text, waits too: the
      // toolkit keeps one modifier state a frame, and Control released just after A must not
      // take back the Control-A, nor Control pressed just after a letter drop the letter.
      if (is_modifier_key(k->key) && (!keys_changed.empty() || typed)) break;
      if (!k->repeat) {
        if (keys_changed.contains(k->key)) break;
        keys_changed.insert(k->key);
      }
      if (k->key >= 0 && k->key < TOOLKIT_KEYS) io.KeysDown[k->key] = k->pressed;
      modifiers_ = is_modifier_key(k->key) ? with_key(k->modifiers, k->key, k->pressed) : k->modifiers;
    } else if (const auto* t = std::get_if<ui_event::Text>(&event)) {
      io.AddInputCharactersUTF8(t->text.c_str());
      typed = true;
    }
    frame.events.push_back(std::move(event));
    pending_.pop_front();
  }
  io.KeyCtrl = modifiers_.control;
  io.KeyShift = modifiers_.shift;
  io.KeyAlt = modifiers_.alt;
  io.KeySuper = modifiers_.command;
  frame.modifiers = modifiers_;
  frame.pointer = pointer_;
  return frame;
}

}  // namespace tovanel::ui
