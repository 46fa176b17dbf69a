#pragma once
// The debug forms in which status values appear inside the program's one-line records and log
// lines: quoted texts, optional texts, yes/no and durations. They are one fixed format because
// automated checks read them.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tovanel::core {

// The text between double quotes. A double quote and a backslash get a backslash before them;
// line feed, carriage return, tab and NUL are written \n, \r, \t and \0; every other control
// character, every character that is not printable (format characters, separators other than
// the blank, private-use, surrogate and unassigned code points) and every character that only
// extends the one before it (combining marks and the like) is written \u{hex} in lower case.
// Printable characters outside ASCII and the single quote stay as they are. Ill-formed UTF-8
// is read as U+FFFD first.
std::string quoted(std::string_view text);

// A free text inside a one-line record, without quotes: kept as it is except for what could
// end a line or hide one, and the backslash that starts an escape. These are written as
// `quoted` writes them: \\ for a backslash, \n, \r, \t and \0, and \u{hex} for every other
// control character (C0, DEL and C1), for the line and paragraph separators U+2028 and U+2029,
// and for the direction marks and embeddings (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066
// to U+2069), which would make what follows them show in another order. Letters of every script
// stay as they are. So a record stays one line whatever the text, and the text can be read back.
// Ill-formed UTF-8 is read as U+FFFD first.
std::string one_line(std::string_view text);

// As `one_line`, except that a backslash stays as it is: for a line whose parts may hold such
// escapes already (an error or log line that names an outside text in its `one_line` or
// `quoted` form), so that nothing is escaped twice. The result is one line without control
// characters whatever the text, though a backslash in it no longer always starts an escape.
std::string controls_escaped(std::string_view text);

// "None", or Some("text") with the text quoted.
std::string debug_optional(const std::optional<std::string>& text);

// "true" or "false".
std::string_view debug_bool(bool value);

// A state without a text ("Connecting") or with one (Ended("Wrong password")).
std::string debug_tagged(std::string_view tag);
std::string debug_tagged(std::string_view tag, std::string_view text);

// A duration in the largest of s, ms, µs and ns whose whole part is at least 1 (ns for zero):
// the whole part, then the rest's digits without trailing zeros after a point when the rest is
// not zero, then the unit. 1500 ms is "1.5s", 20 ms "20ms", zero "0ns". Negative durations
// count as zero.
std::string debug_duration(std::chrono::nanoseconds duration);

}  // namespace tovanel::core
