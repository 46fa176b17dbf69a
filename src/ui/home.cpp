/*
 * Draws the home screen afresh each frame from the app's state and a snapshot of the hosting side.
 * home_layout goes from the header to the sidebar to the scrolling page, whose body picks its
 * sections by app.page. The sidebar writes app.page before the page reads it, so a click changes
 * the page within the same frame. link_words feeds both the header pill and the status line, which
 * therefore agree when given the same link state.
 */
#include "ui/home.hpp"

#include "core/version.hpp"
#include "ui/connect_form.hpp"
#include "ui/help_page.hpp"
#include "ui/host_panels.hpp"
#include "ui/icon.hpp"
#include "ui/recent.hpp"
#include "ui/recent_list.hpp"
#include "ui/settings_page.hpp"
#include "ui/style.hpp"
#include "ui/this_computer.hpp"
#include "ui/unattended.hpp"

#include <array>
#include <cmath>
#include <string>

namespace tovanel::ui {

namespace {

constexpr float LOGO_SIZE = 72.0f;
constexpr float SIDEBAR_WIDTH = 210.0f;
constexpr float ENTRY_HEIGHT = 50.0f;

enum class Icon { House, Gear, Question };

struct SidebarEntry {
  Page page;
  std::string_view label;
  ImU32 colour;
  Icon icon;
};

// Listed in the order drawn, top to bottom. Each entry needs a different page, because nav_sidebar
// uses the page as the entry's ImGui ID.
constexpr std::array<SidebarEntry, 3> SIDEBAR = {{
    {Page::Home, "Home", ACCENT_TEXT, Icon::House},
    {Page::Settings, "Settings", GREEN, Icon::Gear},
    {Page::Help, "Help", PINK, Icon::Question},
}};

// Replaces the colour's alpha rather than scaling it. The value is shifted in without a mask, so
// it must lie in 0 to 255; 56 gives about 22% opacity.
ImU32 with_alpha(ImU32 colour, int alpha) {
  return (colour & ~IM_COL32_A_MASK) | (static_cast<ImU32>(alpha) << IM_COL32_A_SHIFT);
}

// Draws the icon with `c` as its centre: `at` turns offsets from it into screen positions, with y
// growing downwards. The switch has no default, so a new Icon value draws nothing until it gets a
// case.
void draw_icon(ImDrawList* draw, Icon icon, ImVec2 c, ImU32 colour) {
  constexpr float LINE = 1.8f;
  const auto at = [&](float x, float y) { return ImVec2(c.x + x, c.y + y); };
  switch (icon) {
    case Icon::House: {
      const ImVec2 roof[] = {at(-9, -0.5f), at(0, -8.5f), at(9, -0.5f)};
      const ImVec2 walls[] = {at(-6, -2), at(-6, 7.5f), at(6, 7.5f), at(6, -2)};
      const ImVec2 door[] = {at(-1.8f, 7.5f), at(-1.8f, 2), at(1.8f, 2), at(1.8f, 7.5f)};
      draw->AddPolyline(roof, 3, colour, ImDrawFlags_None, LINE);
      draw->AddPolyline(walls, 4, colour, ImDrawFlags_None, LINE);
      draw->AddPolyline(door, 4, colour, ImDrawFlags_None, LINE);
      break;
    }
    case Icon::Gear:
      draw->AddCircle(c, 5.6f, colour, 0, LINE);
      draw->AddCircle(c, 2.0f, colour, 0, LINE);
      for (int k = 0; k < 8; ++k) {
        // Eight teeth, 45 degrees apart, each a short line from radius 6.2 to 9. For k = 1 it runs
        // from about (4.4, 4.4) to (6.4, 6.4) off the centre.
        const float a = static_cast<float>(k) * 3.14159265f / 4.0f;
        draw->AddLine(at(6.2f * std::cos(a), 6.2f * std::sin(a)), at(9.0f * std::cos(a), 9.0f * std::sin(a)),
                      colour, 2.6f);
      }
      break;
    case Icon::Question: {
      draw->AddCircle(c, 8.5f, colour, 0, LINE);
      ImFont* f = font(13.5f);
      const ImVec2 size = f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, "?");
      draw->AddText(f, f->FontSize, ImVec2(c.x - size.x / 2, c.y + 0.5f - size.y / 2), colour, "?");
      break;
    }
  }
}

void header_bar(App& app, WindowHooks& hooks, const session::HostStatusSnapshot& snapshot) {
  const ImVec2 row = ImGui::GetCursorScreenPos();
  const float right = row.x + ImGui::GetContentRegionAvail().x;
  // The logo is decoded and uploaded on the first frame only, then kept in the app. If decoding
  // fails, one transparent pixel takes its place, so the texture never has a zero size and
  // decoding is not tried again every frame.
  if (!app.logo) {
    Picture icon = decode_app_icon();
    if (icon.rgba.empty()) icon = Picture{1, 1, {0, 0, 0, 0}};
    app.logo.emplace(hooks, icon.width, icon.height, icon.rgba.data());
  }
  ImGui::Image(app.logo->id(), ImVec2(LOGO_SIZE, LOGO_SIZE));

  // The title block, centred on the row's height.
  constexpr float TITLE = 27.0f, SUBTITLE = 15.5f, TITLE_GAP = 4.0f, TITLE_TOP = 8.0f;
  // The 8 units above the title count as part of the block: 8 + 27 + 4 + 15.5 = 54.5, which leaves
  // 17.5 of the 72. The text therefore starts 17.5 / 2 + 8 = 16.75 below the row's top.
  const float title_height = TITLE_TOP + TITLE + TITLE_GAP + SUBTITLE;
  ImGui::SetCursorScreenPos(
      ImVec2(row.x + LOGO_SIZE + 6.0f, row.y + (LOGO_SIZE - title_height) / 2 + TITLE_TOP));
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(10, TITLE_GAP));
  text("Tovanel Remote Desktop", TITLE, Weight::Semibold, TEXT);
  text("Connect  \u2022  Control  \u2022  Support", SUBTITLE, Weight::Regular, TEXT_MUTED);
  ImGui::PopStyleVar();
  ImGui::EndGroup();

  // The status block at the right end: the pill over the version line, both aligned right.
  const LinkWords words = link_words(snapshot.link, snapshot.controlled);
  const std::string version = "Version " + std::string(core::VERSION);
  // The pill is placed by its left edge, so its width is needed before it is drawn. It ends at
  // `right` only while this sum matches the width status_pill draws.
  const float pill_width = text_width(words.pill, 14.0f, Weight::Semibold) + 46.0f;
  const float status_height = 6.0f + 32.0f + ImGui::GetStyle().ItemSpacing.y + SIZE_BODY;
  const float top = row.y + (LOGO_SIZE - status_height) / 2 + 6.0f;
  ImGui::SetCursorScreenPos(ImVec2(right - pill_width, top));
  status_pill(words.pill, words.pill_tone);
  // The height comes from the cursor the pill leaves behind, so the version line follows the
  // pill's real size; only x is set here.
  ImGui::SetCursorScreenPos(ImVec2(right - text_width(version, SIZE_BODY), ImGui::GetCursorScreenPos().y));
  text(version, SIZE_BODY, Weight::Regular, TEXT_MUTED);

  // The blocks above leave the cursor wherever the last one ended. This puts it back at the left
  // edge under the logo's row, and the empty item makes ImGui count that position in the layout
  // and add one item spacing, which home_layout takes off again.
  ImGui::SetCursorScreenPos(ImVec2(row.x, row.y + LOGO_SIZE));
  ImGui::Dummy(ImVec2(0, 0));
}

void nav_sidebar(App& app) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const float width = ImGui::GetContentRegionAvail().x;
  for (const SidebarEntry& entry : SIDEBAR) {
    // Every button below has the same label, so the pushed ID is what keeps the entries apart.
    ImGui::PushID(static_cast<int>(entry.page));
    // The button comes first because the background depends on its hover state. The queries after
    // it refer to the last item submitted, so no other item may come between them.
    const bool clicked = ImGui::InvisibleButton("entry", ImVec2(width, ENTRY_HEIGHT));
    const bool hovered = ImGui::IsItemHovered();
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    ImGui::PopID();
    const bool current = app.page == entry.page;
    const float x0 = min.x, cy = (min.y + max.y) / 2;

    draw->AddRectFilled(min, max, current ? ACCENT : hovered ? SURFACE_HOVER : SURFACE, 12.0f);
    if (!current) draw->AddRect(min, max, BORDER, 12.0f, 0, 1.0f);
    // A 34 by 34 tile centred on the entry's height: in an entry 50 high it spans 8 to 42. The
    // icon's centre, x0 + 32, is the middle of 15 and 49.
    draw->AddRectFilled(ImVec2(x0 + 15, cy - 17), ImVec2(x0 + 49, cy + 17),
                        current ? IM_COL32(255, 255, 255, 46) : with_alpha(entry.colour, 56), 9.0f);
    draw_icon(draw, entry.icon, ImVec2(x0 + 32, cy), current ? WHITE : entry.colour);
    ImFont* f = font(16.0f, Weight::Semibold);
    // The end pointer is passed because a string_view does not promise a terminating zero.
    draw->AddText(f, f->FontSize, ImVec2(x0 + 63, cy - f->FontSize / 2), WHITE, entry.label.data(),
                  entry.label.data() + entry.label.size());

    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    // Set after this entry is drawn, so its highlight follows in the next frame.
    if (clicked) app.page = entry.page;
  }
}

void page_scroll(App& app, WindowHooks& hooks, const session::HostStatusSnapshot& snapshot, float height) {
  // Each page opens at its top, not where the page shown before it was scrolled to.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID shown = ImGui::GetID("shown-page");
  // The storage belongs to the window around the page, so it is read before BeginChild. The
  // default of -1 makes the first frame count as a change of page.
  if (storage->GetInt(shown, -1) != static_cast<int>(app.page)) {
    storage->SetInt(shown, static_cast<int>(app.page));
    // Must come before BeginChild, which consumes it. The negative x leaves horizontal scrolling
    // as it is.
    ImGui::SetNextWindowScroll(ImVec2(-1.0f, 0.0f));
  }
  ImGui::BeginChild("page", ImVec2(0, height), false);
  if (app.ui_test && app.ui_test->page) {
    if (*app.ui_test->page == "recent") ImGui::SetScrollY(330.0f);
    if (*app.ui_test->page == "settings-scroll") ImGui::SetScrollY(520.0f);
  }
  page_body(app, hooks, snapshot);
  // The scroll bar follows the height of the last frame's page: a page that grew or shrank is
  // drawn once more, so that the bar fits it without waiting for the next input.
  const ImGuiWindow* page = ImGui::GetCurrentWindow();
  // Compares the height just laid out with the one ImGui measured from the previous frame: 940
  // against 900 asks for another frame, which then finds 940 on both sides and stops. ImGui keeps
  // whole units, so differences below 1 are ignored; otherwise a fractional height could repaint
  // forever.
  if (std::fabs(page->DC.CursorMaxPos.y - page->DC.CursorStartPos.y - page->ContentSize.y) >= 1.0f)
    ui_context().repaint_after(Clock::duration::zero());
  ImGui::EndChild();
}

}  // namespace

// `controlled` counts only while the link is Ready, and then turns the dot red while the pill
// stays green. Any state other than Connecting or Ready reads as offline. The views point to
// literals, so the result may be kept.
LinkWords link_words(const session::ServerLinkState& link, bool controlled) {
  if (std::holds_alternative<session::ServerLinkState::Connecting>(link))
    return {"Connecting", Tone::Amber, AMBER, "Connecting to the Tovanel server\u2026"};
  if (std::holds_alternative<session::ServerLinkState::Ready>(link)) {
    if (controlled) return {"Online", Tone::Green, RED, "This computer is being controlled"};
    return {"Online", Tone::Green, GREEN, "Connected to the Tovanel server"};
  }
  return {"Offline", Tone::Red, RED, "Not connected to the Tovanel server"};
}

void home_layout(App& app, WindowHooks& hooks, const session::HostStatusSnapshot& snapshot) {
  header_bar(app, hooks, snapshot);
  // Takes off the spacing ImGui added after the header, so the gap is exactly 16 and the content
  // starts 72 + 16 = 88 below the header's top.
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x,
                                   ImGui::GetCursorScreenPos().y + 16.0f - ImGui::GetStyle().ItemSpacing.y));
  // Measured once, before either child moves the cursor, so that the sidebar and the page get the
  // same height.
  const float height = ImGui::GetContentRegionAvail().y;
  ImGui::BeginChild("sidebar", ImVec2(SIDEBAR_WIDTH, height), false, ImGuiWindowFlags_NoScrollbar);
  nav_sidebar(app);
  ImGui::EndChild();
  ImGui::SameLine(0.0f, 8.0f);
  page_scroll(app, hooks, snapshot, height);
}

void status_line(const session::ServerLinkState& link, bool controlled) {
  const LinkWords words = link_words(link, controlled);
  const ImVec2 row = ImGui::GetCursorScreenPos();
  const float right = row.x + ImGui::GetContentRegionAvail().x;
  const float middle = row.y + INTERACT_HEIGHT / 2;
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(row.x + 6, middle), 6.0f, words.dot);
  // The dot has radius 6 and fills the first 12 units, so the text starts one item spacing after
  // it, centred on the same middle line.
  ImGui::SetCursorScreenPos(ImVec2(row.x + 12 + ImGui::GetStyle().ItemSpacing.x, middle - SIZE_BODY / 2));
  text(words.status, SIZE_BODY, Weight::Regular, TEXT);
  constexpr std::string_view FOOTER = "Powered by Tovanel";
  ImGui::SetCursorScreenPos(ImVec2(right - text_width(FOOTER, SIZE_BODY), middle - SIZE_BODY / 2));
  text(FOOTER, SIZE_BODY, Weight::Regular, TEXT_MUTED);
}

void page_body(App& app, WindowHooks& hooks, const session::HostStatusSnapshot& snapshot) {
  switch (app.page) {
    case Page::Home: {
      host_session_panels(app, hooks, snapshot);
      {
        // The inner braces end each Framed before the next one is made, so the cards follow one
        // another instead of nesting.
        Framed card(CARD);
        this_computer_section(app, snapshot);
      }
      {
        Framed card(CARD);
        connect_section(app);
      }
      if (!app.recent.empty()) {
        RecentResults results;
        {
          Framed card(CARD);
          results = recent_section(app.recent, app.rename_state, seconds_since_epoch());
        }
        // Applied once the list is drawn and its card has ended, so whatever this changes in the
        // app cannot disturb the list while it is being drawn.
        apply_recent_results(app, results);
      }
      break;
    }
    case Page::Settings:
      // Runs ahead of the sections so that they draw from the state it leaves.
      take_admin_result(app);
      for (const auto section : {unattended_section, name_section, server_section}) {
        Framed card(CARD);
        section(app);
      }
      break;
    case Page::Help:
      for (const auto section : {help_steps_host, help_steps_viewer, help_clipboard_note}) {
        Framed card(CARD);
        section();
      }
      break;
  }
}

}  // namespace tovanel::ui
