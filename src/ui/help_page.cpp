/*
 * Draws the Help page's three blocks of fixed text through one shared helper. Each public function
 * supplies its own title and lines, takes no arguments and keeps no state, so page_body can run
 * all three from one list and give each its own card. The order of the blocks is set there, not
 * here.
 */
#include "ui/help_page.hpp"

#include "ui/style.hpp"

#include <initializer_list>
#include <string_view>

namespace tovanel::ui {

namespace {

// A section: its title, its lines in the plain style and, when given, a note under them.
void help_section(std::string_view title, std::initializer_list<std::string_view> lines,
                  std::string_view note = {}) {
  text(title, SIZE_SECTION_TITLE, Weight::Semibold, TEXT);
  for (const std::string_view line : lines) wrapped_text(line, SIZE_BODY, Weight::Regular, TEXT);
  // The default note is an empty view, so a section without one, such as help_steps_viewer, ends
  // after its last line and adds no blank row.
  if (!note.empty()) wrapped_text(note, SIZE_BODY, Weight::Regular, TEXT_MUTED);
}

}  // namespace

void help_steps_host() {
  help_section("Getting help from someone",
               {"1.  Open Home and read out Your ID and Password to the person helping you.",
                "2.  They enter both in their own copy of this app and press Connect.",
                "3.  If your computer asks for permission to share the screen, allow it."},
               "You can end the session at any time with End session.");
}

void help_steps_viewer() {
  help_section("Helping someone else",
               {"1.  Ask for the ID and Password shown in their app.",
                "2.  Enter both under Control a remote computer and press Connect.",
                "3.  Use Chat and Send file\u2026 at the top of the remote screen while connected."});
}

void help_clipboard_note() {
  help_section("Good to know",
               {"Text you copy on one computer can be pasted on the other while connected.",
                "Files you receive are saved in your Downloads folder."},
               "The password changes every time the app is opened.");
}

}  // namespace tovanel::ui
