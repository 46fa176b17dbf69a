/*
 * Keeps the earliest repaint asked for in a frame and finds the `UiContext` through the toolkit's
 * user data pointer, set by a living `UiContextBinding`.
 */
#include "ui/context.hpp"

namespace tovanel::ui {

void UiContext::start_frame() {
  repaint_due.reset();
  controls.clear();
}

void UiContext::repaint_after(Clock::duration delay) {
  const auto due = Clock::now() + delay;
  if (!repaint_due || due < *repaint_due) repaint_due = due;
}

void UiContext::focus_moving() {
  typing_waits = true;
  repaint_after(Clock::duration::zero());
}

UiContextBinding::UiContextBinding(UiContext& context) {
  ImGui::GetIO().UserData = &context;
}

UiContextBinding::~UiContextBinding() {
  // GetIO needs a current context, which may already have been destroyed.
  if (ImGui::GetCurrentContext() != nullptr) ImGui::GetIO().UserData = nullptr;
}

UiContext& ui_context() {
  return *static_cast<UiContext*>(ImGui::GetIO().UserData);
}

}  // namespace tovanel::ui
