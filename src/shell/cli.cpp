/*
 * Turns the process's arguments into a Cli record, or into a text and an exit status, without
 * printing or starting anything. Static tables of ArgSpec and CommandDef drive both the parsing
 * and the help, so a new option needs a table row and a read in build_command or Parser::build.
 * Parser::run walks the arguments once and stores converted values in a Level for the top command
 * and, once a subcommand is named, in a second one. finish then checks required arguments and
 * fills in defaults; it must come before build, which reads those values without testing for them.
 */
#include "shell/cli.hpp"

#include "core/utf8.hpp"
#include "core/version.hpp"
#include "session/server_address.hpp"
#include "shell/numbers.hpp"
#include "shell/ui_test.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <map>
#include <span>

// The parser is our own, driven by the tables below. The CLI11 that Debian ships (2.1) cannot
// give this command line's rules: it refuses an empty value written as --id=, accepts a value
// on a flag (--clipboard=yes) and a flag given twice, and has no `help` subcommand.

namespace tovanel::shell {

namespace {

// The kind picks both the check on the text and the type stored in a Value: Text and Path store a
// string, Flag a bool, U64 and Usize a std::uint64_t, U32 a std::uint32_t and F32 a float.
// Level::get must ask for that same type, so changing a row's kind means changing its read too.
enum class Kind { Text, Path, Flag, U64, Usize, U32, F32 };

// The table rows list these fields by position, so their order matters: in {"frames", Kind::U64,
// "...", false, false, "30"} the last three are positional, required and default_text. A new field
// belongs at the end, where the existing rows leave it at its default.
struct ArgSpec {
  std::string_view id;  // the field's name; the long option is "--" and the id with "-" for "_"
  Kind kind;
  std::string_view help;
  bool positional = false;
  bool required = false;
  std::string_view default_text = {};  // parsed as if given when the option is absent
  // Leaves the argument out of the help's lists; it is parsed like the others.
  bool hidden = false;
};

struct CommandDef {
  std::string_view name;  // empty for the top-level command
  std::string_view about;
  // Leaves the subcommand out of the top-level help's list only. It is still accepted, and
  // `tovanel help service` still prints its help, because find_subcommand does not look at this.
  bool hidden = false;
  std::vector<ArgSpec> args;
};

constexpr std::string_view SERVER_HELP =
    "Signalling server address, e.g. wss://signal.example.com or ws://127.0.0.1:21080";

// Accepted before a subcommand's name and among every subcommand's own arguments.
const std::vector<ArgSpec>& global_args() {
  // Built on first use and kept until the process ends. The parser holds pointers to these rows
  // and uses views of their ids as map keys, so the vector must not change once it is built.
  static const std::vector<ArgSpec> args = {
      {"server", Kind::Text, SERVER_HELP},
      {"save_dir", Kind::Path,
       "Folder for received files when running without a window (default: Downloads)"},
      {"name", Kind::Text, "Name shown to the other side when running without a window"},
      {"clipboard", Kind::Flag, "Sync the real clipboard when running without a window"},
  };
  return args;
}

const CommandDef& top_command() {
  static const CommandDef top = [] {
    // The global rows are copied and --background is added to the copy alone. So `tovanel
    // --background host` parses, while `tovanel host --background` is refused: Level::option
    // offers a subcommand its own rows and global_args(), not this list.
    CommandDef c{"", "Tovanel Remote Desktop", false, global_args()};
    c.args.push_back({"background",
                      Kind::Flag,
                      "Open minimised (used by the start-at-sign-in entry for unattended access)",
                      false,
                      false,
                      {},
                      true});
    return c;
  }();
  return top;
}

// In the order of the `CliCommand` variants.
const std::vector<CommandDef>& subcommands() {
  // The names must match the comparisons in build_command, whose last branch takes whatever is
  // left as ui-test; a new subcommand without a branch of its own would be read as that one. The
  // ids are matched by text there as well, so renaming one here means renaming it there.
  static const std::vector<CommandDef> list = {
      {"service",
       "Windows: the before-sign-in service: run (by Windows), install or uninstall (as administrator)",
       true,
       {
           {"action", Kind::Text, "", true, true},
           {"identity", Kind::Path, "install: the identity file to give the service (the user's own)"},
       }},
      {"agent", "Windows: the service's helper in the session that owns the screen", true, {}},
      {"autostart",
       "Start-at-sign-in entry for automated checks: on, off or status",
       true,
       {{"action", Kind::Text, "", true, true}}},
      {"host",
       "Share this computer without opening a window",
       false,
       {
           {"password", Kind::Text, "Password a viewer must enter. Generated if omitted"},
           {"test_pattern", Kind::Flag, "Stream a generated test image instead of the real screen"},
           {"log_input", Kind::Flag, "Log the viewer's mouse and keyboard events instead of applying them"},
           {"auto_reply", Kind::Text, "Answer every chat message from the viewer with this text"},
           {"send_file", Kind::Path, "Send this file to each viewer that connects"},
           {"kept_id", Kind::Flag,
            "Use this computer's lasting ID, as the app does (set TOVANEL_HOST_FILE to test with a separate "
            "identity file)"},
           {"unattended_password", Kind::Text,
            "Set this unattended password once online (implies --kept-id)"},
       }},
      {"view",
       "Connect to a computer without opening a window, then exit",
       false,
       {
           {"id", Kind::Text, "", false, true},
           {"password", Kind::Text, "", false, true},
           {"frames", Kind::U64, "Exit successfully after this many frames have been received", false, false,
            "30"},
           {"timeout", Kind::U64, "Give up after this many seconds", false, false, "30"},
           {"save", Kind::Text, "Save the last received frame as a PNG"},
           {"send_test_input", Kind::Flag, "Send a few sample mouse and keyboard events once connected"},
           {"send_chat", Kind::Text, "Send this chat message once connected, and wait for a reply"},
           {"send_file", Kind::Path, "Send this file once connected, and wait until it has been sent"},
           {"send_clipboard", Kind::Text, "Share this text as if it had been copied here"},
           {"expect_files", Kind::Usize, "Wait until this many files have been received", false, false, "0"},
       }},
      {"ui-test",
       "Open the window, save a picture of it, and exit. For automated checks",
       true,
       {
           {"screenshot", Kind::Text, "Where to save the picture (PNG)", false, true},
           {"connect", Kind::Text, "Connect to this computer first, as \"id:password\""},
           {"delay", Kind::F32, "Seconds to wait before taking the picture", false, false, "3"},
           {"chat", Kind::Text, "Open the chat panel and send this message once connected"},
           {"host_password", Kind::Text, "Use this password for this computer instead of a random one"},
           {"page", Kind::Text, "Show this section first: home, settings or help"},
           {"screen", Kind::U32, "Once connected, switch to the remote computer's screen N (1 = first)"},
           {"fullscreen", Kind::Text,
            "Once connected, switch to full screen; \"bar\" also opens the session bar"},
       }},
  };
  return list;
}

constexpr std::string_view HELP_COMMAND_ABOUT = "Print this message or the help of the given subcommand";

// This spelling is the one that Level::option matches, so kept_id is reached as "--kept-id" and
// "--kept_id" is an unexpected argument.
std::string long_option(const ArgSpec& a) {
  std::string s = "--" + std::string(a.id);
  for (char& c : s)
    if (c == '_') c = '-';
  return s;
}

// std::toupper is undefined for a negative char, hence the cast to unsigned char. Underscores stay
// as they are: send_file is shown as "--send-file <SEND_FILE>".
std::string value_name(const ArgSpec& a) {
  std::string s(a.id);
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// "--name <NAME>", "--clipboard" or "<ACTION>": how an argument is named in help and errors.
std::string display(const ArgSpec& a) {
  if (a.positional) return "<" + value_name(a) + ">";
  if (a.kind == Kind::Flag) return long_option(a);
  return long_option(a) + " <" + value_name(a) + ">";
}

// Passwords are never repeated in a message, since error output may end up in logs.
bool secret(const ArgSpec& a) {
  // "connect" is listed because its value has the form "id:password". invalid_value goes by this
  // list, so a new option that carries a password has to be added here.
  return a.id == "password" || a.id == "unattended_password" || a.id == "host_password" || a.id == "connect";
}

// The text may be the very value that failed the UTF-8 check, so it passes through lossy_utf8
// before it is quoted.
std::string invalid_value(const ArgSpec& a, std::string_view text, std::string_view reason) {
  if (secret(a)) return fmt::format("invalid value for '{}': {}", display(a), reason);
  return fmt::format("invalid value '{}' for '{}': {}", core::lossy_utf8(text), display(a), reason);
}

std::string full_name(const CommandDef& c) {
  return c.name.empty() ? std::string(PROGRAM_NAME) : std::string(PROGRAM_NAME) + " " + std::string(c.name);
}

// The empty name is the only mark of the top-level command, so no row in subcommands() may have
// one.
bool is_top(const CommandDef& c) {
  return c.name.empty();
}

// Two passes put required options ahead of positionals whatever the row order. For view this gives
// "Usage: tovanel view [OPTIONS] --id <ID> --password <PASSWORD>", and for service "Usage: tovanel
// service [OPTIONS] <ACTION>".
std::string usage_line(const CommandDef& c) {
  std::string u = "Usage: " + full_name(c) + " [OPTIONS]";
  for (const auto& a : c.args)
    if (a.required && !a.positional) u += " " + display(a);
  for (const auto& a : c.args)
    if (a.positional) u += a.required ? " " + display(a) : " [" + value_name(a) + "]";
  if (is_top(c)) u += " [COMMAND]";
  return u;
}

std::string usage_error(const CommandDef& c, const std::string& message) {
  return "error: " + message + "\n\n" + usage_line(c) + "\n\nFor more information, try '--help'.\n";
}

// Pads the left column to its widest entry plus two spaces: at width 10, a name of 4 bytes is
// followed by 8 spaces. Widths are counted in bytes, so the columns line up only for ASCII names.
// A row without help text ends right after its name.
void append_rows(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  for (const auto& [left, right] : rows) {
    std::string line = "  " + left;
    if (!right.empty()) line += std::string(width - left.size() + 2, ' ') + right;
    out += line + "\n";
  }
}

std::string help_text(const CommandDef& c, const std::optional<std::string>& server_env) {
  std::string out = std::string(c.about) + "\n\n" + usage_line(c) + "\n";
  if (is_top(c)) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& s : subcommands())
      if (!s.hidden) rows.emplace_back(std::string(s.name), std::string(s.about));
    rows.emplace_back("help", std::string(HELP_COMMAND_ABOUT));
    out += "\nCommands:\n";
    append_rows(out, rows);
  }
  std::vector<std::pair<std::string, std::string>> positionals, options;
  auto add = [&](const ArgSpec& a) {
    if (a.hidden) return;
    std::string help(a.help);
    if (!a.default_text.empty()) help += " [default: " + std::string(a.default_text) + "]";
    // The one option with an environment fallback. The variable's value is shown as it stands,
    // even when it is empty or --server was typed on the same line, and it has not been checked as
    // UTF-8 at this point.
    if (a.id == "server")
      help += server_env ? " [env: " + std::string(SERVER_ENV) + "=" + core::lossy_utf8(*server_env) + "]"
                         : " [env: " + std::string(SERVER_ENV) + "]";
    if (a.positional) {
      positionals.emplace_back(display(a), help);
    } else {
      // The four spaces stand where "-h, " stands in the help row, so all long names start in the
      // same column.
      options.emplace_back("    " + display(a), help);
    }
  };
  for (const auto& a : c.args) add(a);
  // The top command's own list already contains the global rows; adding them there again would
  // print them twice.
  if (!is_top(c))
    for (const auto& a : global_args()) add(a);
  options.emplace_back("-h, --help", "Print help");
  if (is_top(c)) options.emplace_back("-V, --version", "Print version");
  if (!positionals.empty()) {
    out += "\nArguments:\n";
    append_rows(out, positionals);
  }
  out += "\nOptions:\n";
  append_rows(out, options);
  return out;
}

std::string help_command_text() {
  std::string out =
      std::string(HELP_COMMAND_ABOUT) + "\n\nUsage: " + std::string(PROGRAM_NAME) + " help [COMMAND]\n";
  out += "\nArguments:\n";
  append_rows(out, {{"[COMMAND]", "The subcommand whose help to print"}});
  return out;
}

using Value = std::variant<bool, std::string, std::uint64_t, std::uint32_t, float>;

// Holds the reason alone. The parser hands it to invalid_value, which adds the argument's name
// and, unless it is secret, the text.
struct Failure {
  std::string message;
};

// False for an empty text, which is how a lone "+" is refused by both number parsers.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// max is inclusive. A leading "+" is dropped, so "+30" gives 30, but "-1" gets the message about
// digits, as the minus sign is not treated as a sign here.
std::variant<std::uint64_t, Failure> parse_unsigned(std::string_view text, std::uint64_t max) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (text.empty()) return Failure{"the value is empty"};
  if (!all_digits(digits)) return Failure{"only the decimal digits 0 to 9 are allowed"};
  std::uint64_t v = 0;
  for (char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since v * 10 + d could wrap round. With max 255 and v 25, the
    // digit 5 gives (255 - 5) / 10 = 25 and passes, while 6 gives 249 / 10 = 24 and fails. max
    // must be at least 9, or max - d itself would wrap.
    if (v > (max - d) / 10) return Failure{fmt::format("the number is larger than {}", max)};
    v = v * 10 + d;
  }
  return v;
}

// Read as a signed 64-bit number first, so that a negative value gets the range error.
std::variant<std::uint64_t, Failure> parse_u32(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (text.empty()) return Failure{"the value is empty"};
  if (!all_digits(digits)) return Failure{"only the decimal digits 0 to 9 are allowed"};
  const Failure out_of_range{"the number must be in the range 0 to 4294967295"};
  std::uint64_t magnitude = 0;
  constexpr std::uint64_t i64_limit = std::uint64_t{1} << 63;  // |INT64_MIN|
  for (char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // The limit is 2^63 and not one less, because a negative number may reach it; the test after
    // the loop refuses it for a positive one.
    if (magnitude > (i64_limit - d) / 10) return Failure{"the number does not fit in 64 bits"};
    magnitude = magnitude * 10 + d;
  }
  if (!negative && magnitude == i64_limit) return Failure{"the number does not fit in 64 bits"};
  // "-0" passes as 0 and "-1" is out of range. Of the positive numbers, 4294967295 passes the next
  // test and 4294967296 does not.
  if (negative && magnitude != 0) return out_of_range;
  if (magnitude > std::numeric_limits<std::uint32_t>::max()) return out_of_range;
  return magnitude;
}

// Checks one text by its argument's kind and gives the value to store, for typed arguments and for
// table defaults alike. It looks at form and type range only; limits that belong to a single
// option, such as the delay's, are tested in Parser::build.
std::variant<Value, Failure> convert(const ArgSpec& a, const std::string& text) {
  switch (a.kind) {
    case Kind::Text:
      if (!core::is_valid_utf8(text)) return Failure{"the value is not valid UTF-8 text"};
      return Value(text);
    // Unlike Text, a path is not checked for UTF-8, but it may not be empty, so "--save-dir=" is
    // refused while "--name=" is accepted.
    case Kind::Path:
      if (text.empty()) return Failure{"a path may not be empty"};
      return Value(text);
    case Kind::Flag:
      return Value(true);
    case Kind::U64:
    case Kind::Usize: {
      // Both kinds are stored as std::uint64_t. Limiting Usize to the range of std::size_t here is
      // what keeps the cast of expect_files in build_command from losing bits where std::size_t is
      // narrower.
      const std::uint64_t max = a.kind == Kind::U64 ? std::numeric_limits<std::uint64_t>::max()
                                                    : std::numeric_limits<std::size_t>::max();
      auto r = parse_unsigned(text, max);
      if (auto* f = std::get_if<Failure>(&r)) return *f;
      return Value(std::get<std::uint64_t>(r));
    }
    case Kind::U32: {
      auto r = parse_u32(text);
      if (auto* f = std::get_if<Failure>(&r)) return *f;
      return Value(static_cast<std::uint32_t>(std::get<std::uint64_t>(r)));
    }
    case Kind::F32: {
      auto v = parse_f32(text);
      if (!v) return Failure{"the value is not a decimal number"};
      return Value(*v);
    }
  }
  // Reached only by a kind without a case above, so a new Kind that is forgotten here shows up as
  // a usage error.
  return Failure{"unknown kind"};
}

// The arguments given to one command (the top level or the subcommand).
struct Level {
  const CommandDef* def;
  // Being in this map means "given": the tests for duplicates, for missing arguments and for which
  // global option wins all ask that. Defaults may therefore be added only after the whole line has
  // been read. The keys are views of the static rows' ids.
  std::map<std::string_view, Value> values;
  std::map<std::string_view, std::string> texts;  // as typed, for messages about the value
  // How many positionals have been accepted so far, and so the index of the next one.
  std::size_t positionals = 0;

  // The command's own argument, or for a subcommand one of the global options.
  const ArgSpec* option(std::string_view long_name) const {
    // Positional rows are skipped, so `service --action=run` is an unexpected argument although
    // the id exists.
    for (const auto& a : def->args)
      if (!a.positional && long_option(a) == long_name) return &a;
    if (!is_top(*def))
      for (const auto& a : global_args())
        if (long_option(a) == long_name) return &a;
    return nullptr;
  }

  const ArgSpec* next_positional() const {
    std::size_t n = 0;
    // n counts positional rows only. For service, positionals 0 yields the action row; after that
    // it is 1, no row matches, and the null result makes run report the extra argument.
    for (const auto& a : def->args)
      if (a.positional && n++ == positionals) return &a;
    return nullptr;
  }

  // An absent id gives an empty optional, but a T other than the type convert stored for that kind
  // makes std::get throw std::bad_variant_access.
  template <class T>
  std::optional<T> get(std::string_view id) const {
    auto it = values.find(id);
    if (it == values.end()) return std::nullopt;
    return std::get<T>(it->second);
  }
  bool flag(std::string_view id) const { return get<bool>(id).value_or(false); }
  std::optional<std::filesystem::path> path(std::string_view id) const {
    auto s = get<std::string>(id);
    if (!s) return std::nullopt;
    return std::filesystem::path(*s);
  }
};

// A following argument that begins with "-" is taken as the next option rather than as a value,
// except a lone "-" and a negative number.
bool looks_like_option(std::string_view s) {
  // "", "-", "-5" and "-.5" count as values; "-x", "--" and "--5" count as options.
  if (s.size() < 2 || s.front() != '-') return false;
  return !(std::isdigit(static_cast<unsigned char>(s[1])) || s[1] == '.');
}

// Call it only after finish has accepted the level. Each optional dereferenced here belongs to a
// required argument or to one with a default, and dereferencing an empty one is undefined. A row
// that loses its required mark or its default must lose its asterisk here too.
CliCommand build_command(const Level& l) {
  const auto name = l.def->name;
  if (name == "service") return command::Service{*l.get<std::string>("action"), l.path("identity")};
  if (name == "agent") return command::Agent{};
  if (name == "autostart") return command::Autostart{*l.get<std::string>("action")};
  if (name == "host") {
    command::Host h;
    h.password = l.get<std::string>("password");
    h.test_pattern = l.flag("test_pattern");
    h.log_input = l.flag("log_input");
    h.auto_reply = l.get<std::string>("auto_reply");
    h.send_file = l.path("send_file");
    h.kept_id = l.flag("kept_id");
    h.unattended_password = l.get<std::string>("unattended_password");
    return h;
  }
  if (name == "view") {
    command::View v;
    v.id = *l.get<std::string>("id");
    v.password = *l.get<std::string>("password");
    v.frames = *l.get<std::uint64_t>("frames");
    v.timeout = *l.get<std::uint64_t>("timeout");
    v.save = l.get<std::string>("save");
    v.send_test_input = l.flag("send_test_input");
    v.send_chat = l.get<std::string>("send_chat");
    v.send_file = l.path("send_file");
    v.send_clipboard = l.get<std::string>("send_clipboard");
    v.expect_files = static_cast<std::size_t>(*l.get<std::uint64_t>("expect_files"));
    return v;
  }
  command::UiTest u;
  u.screenshot = *l.get<std::string>("screenshot");
  u.connect = l.get<std::string>("connect");
  u.delay = *l.get<float>("delay");
  u.chat = l.get<std::string>("chat");
  u.host_password = l.get<std::string>("host_password");
  u.page = l.get<std::string>("page");
  u.screen = l.get<std::uint32_t>("screen");
  u.fullscreen = l.get<std::string>("fullscreen");
  return u;
}

class Parser {
 public:
  Parser(std::span<const std::string> args, const std::optional<std::string>& server_env)
      : args_(args), server_env_(server_env) {}

  CliParse run() {
    Level top{&top_command(), {}, {}, 0};
    std::optional<Level> sub;
    bool only_positionals = false;
    for (std::size_t i = 0; i < args_.size(); ++i) {
      const std::string& arg = args_[i];
      // Chosen afresh for each argument: options go to the top level until a subcommand is named
      // and to the subcommand from then on.
      Level& level = sub ? *sub : top;
      // The first "--" is dropped and what follows is positional, even a second "--": `service --
      // -x` gives the action "-x". Before a subcommand has been named, anything after it is
      // refused.
      if (!only_positionals && arg == "--") {
        only_positionals = true;
      } else if (!only_positionals && arg.starts_with("--")) {
        if (auto exit = option(level, i)) return *exit;
      } else if (!only_positionals && looks_like_option(arg)) {
        // Help ends the parse at once, before finish runs, so `view --help` works without --id. An
        // error earlier on the line still comes first.
        if (arg == "-h") return CliExit{0, help_text(*level.def, server_env_)};
        if (arg == "-V" && !sub) return version();
        return fail(level, fmt::format("unexpected argument '{}' found", core::lossy_utf8(arg)));
      } else if (!sub) {
        if (only_positionals)
          return fail(top, fmt::format("unexpected argument '{}' found", core::lossy_utf8(arg)));
        // "help" has no row in subcommands() and takes all the remaining arguments itself. It is
        // special only in the subcommand's place; in `view help` it is an unexpected argument.
        if (arg == "help") return help_command(i + 1);
        const CommandDef* def = find_subcommand(arg);
        if (!def) return fail(top, fmt::format("unrecognized subcommand '{}'", core::lossy_utf8(arg)));
        sub = Level{def, {}, {}, 0};
      } else {
        const ArgSpec* a = sub->next_positional();
        if (!a) return fail(*sub, fmt::format("unexpected argument '{}' found", core::lossy_utf8(arg)));
        auto v = convert(*a, arg);
        if (auto* f = std::get_if<Failure>(&v)) return fail(*sub, invalid_value(*a, arg, f->message));
        sub->values[a->id] = std::get<Value>(v);
        sub->texts[a->id] = arg;
        ++sub->positionals;
      }
    }
    // Runs after the last argument, so required options may stand in any order, and before build,
    // which relies on it.
    for (Level* l : {&top, sub ? &*sub : nullptr}) {
      if (!l) continue;
      if (auto exit = finish(*l)) return *exit;
    }
    return build(top, sub);
  }

 private:
  // One "--name" or "--name=value" argument at args_[i]; may take the next argument as its value.
  std::optional<CliExit> option(Level& level, std::size_t& i) {
    const std::string& arg = args_[i];
    // Splits at the first "=", so "--chat=a=b" gives "a=b". Without one, eq is npos and the name
    // is the whole argument. "--id=" gives an inline value that is present but empty, which
    // differs from none at all and does not take the next argument.
    const auto eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    std::optional<std::string> inline_value;
    if (eq != std::string::npos) inline_value = arg.substr(eq + 1);

    // These two have no table rows and so are tested first. After a subcommand, --version falls
    // through to the lookup and is reported as unexpected.
    if (name == "--help" || (name == "--version" && is_top(*level.def))) {
      if (inline_value)
        return fail(level, fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                       core::lossy_utf8(*inline_value), name));
      return name == "--help" ? CliExit{0, help_text(*level.def, server_env_)} : version();
    }
    const ArgSpec* a = level.option(name);
    if (!a) return fail(level, fmt::format("unexpected argument '{}' found", core::lossy_utf8(name)));
    // Duplicates are looked for within one level only: `--name a host --name b` is accepted, and
    // build then picks b.
    if (level.values.contains(a->id))
      return fail(level, fmt::format("the argument '{}' cannot be used more than once", display(*a)));

    std::string text;
    if (a->kind == Kind::Flag) {
      if (inline_value)
        return fail(level, fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                       core::lossy_utf8(*inline_value), display(*a)));
    } else if (inline_value) {
      text = *inline_value;
    } else if (i + 1 < args_.size() && !looks_like_option(args_[i + 1])) {
      // Moving i, which is run's own index, keeps the loop from reading the value as a further
      // argument. `--timeout -5` gets here and is then refused by parse_unsigned, while
      // `--password -x` does not and has to be written as --password=-x.
      text = args_[++i];
    } else {
      return fail(level,
                  fmt::format("a value is required for '{}' but none was supplied; a value that begins "
                              "with '-' is written as {}=VALUE",
                              display(*a), long_option(*a)));
    }
    auto v = convert(*a, text);
    if (auto* f = std::get_if<Failure>(&v)) return fail(level, invalid_value(*a, text, f->message));
    level.values[a->id] = std::get<Value>(v);
    level.texts[a->id] = text;
    return std::nullopt;
  }

  // "tovanel help [COMMAND]": the help of the top-level command or of the named subcommand.
  CliExit help_command(std::size_t first) {
    const auto rest = args_.subspan(first);
    if (rest.empty()) return CliExit{0, help_text(top_command(), server_env_)};
    if (rest[0] == "--help" || rest[0] == "-h") return CliExit{0, help_command_text()};
    if (rest[0] == "help" && rest.size() == 1) return CliExit{0, help_command_text()};
    const CommandDef* def = find_subcommand(rest[0]);
    if (!def || rest.size() > 1) {
      // Names the first argument that does not fit: `help view x` reports "x", and `help foo x`
      // reports "foo".
      const std::string& bad = def ? rest[1] : rest[0];
      return CliExit{2, "error: " + fmt::format("unrecognized subcommand '{}'", core::lossy_utf8(bad)) +
                            "\n\nUsage: " + std::string(PROGRAM_NAME) +
                            " help [COMMAND]\n\nFor more information, try '--help'.\n"};
    }
    return CliExit{0, help_text(*def, server_env_)};
  }

  // Missing required arguments, then the defaults of those not given.
  std::optional<CliExit> finish(Level& level) {
    // Gathers all missing arguments into one message, so a bare `view` names both --id <ID> and
    // --password <PASSWORD>.
    std::string missing;
    for (const auto& a : level.def->args)
      if (a.required && !level.values.contains(a.id)) missing += "\n  " + display(a);
    if (!missing.empty()) return fail(level, "the following required arguments were not provided:" + missing);
    for (const auto& a : level.def->args) {
      if (a.default_text.empty() || level.values.contains(a.id)) continue;
      // A default takes the same path as a typed value. One that does not fit its kind would make
      // std::get throw, so the defaults in the tables must be valid texts.
      level.values[a.id] = std::get<Value>(convert(a, std::string(a.default_text)));
      // build quotes texts.at("delay") in an error, which needs an entry even when the delay was
      // not typed.
      level.texts[a.id] = std::string(a.default_text);
    }
    return std::nullopt;
  }

  CliParse build(const Level& top, const std::optional<Level>& sub) {
    Cli cli;
    // A global option given after the subcommand's name wins over one given before it.
    auto global = [&](std::string_view id) -> const Level* {
      if (sub && sub->values.contains(id)) return &*sub;
      if (top.values.contains(id)) return &top;
      return nullptr;
    };
    std::string server_source;
    // A --server that was given, even an empty one, keeps the environment's value from being used
    // or checked.
    if (auto* l = global("server")) {
      cli.server = l->get<std::string>("server");
      server_source = "for '--server <SERVER>'";
    } else if (server_env_ && !server_env_->empty()) {
      if (!core::is_valid_utf8(*server_env_))
        return fail(top, fmt::format("the value of {} is not valid UTF-8 text", SERVER_ENV));
      cli.server = *server_env_;
      server_source = fmt::format("of {}", SERVER_ENV);
    }
    // Every role would only fail with such an address, or retry it for ever: one line says why.
    if (cli.server)
      if (auto checked = session::check_server_address(*cli.server); !checked)
        return CliExit{2, fmt::format("error: invalid value '{}' {}: {}\n", core::lossy_utf8(*cli.server),
                                      server_source, checked.error().message())};
    if (auto* l = global("save_dir")) cli.save_dir = l->path("save_dir");
    if (auto* l = global("name")) cli.name = l->get<std::string>("name");
    // A flag can only switch on, so giving it at either level is enough.
    cli.clipboard = top.flag("clipboard") || (sub && sub->flag("clipboard"));
    cli.background = top.flag("background");
    if (sub) {
      cli.command = build_command(*sub);
      // The range is tested here because convert only makes sure that the text is a number. The
      // message quotes the text as typed rather than the converted float.
      if (auto* ui = std::get_if<command::UiTest>(&*cli.command); ui && !delay_from_seconds(ui->delay)) {
        // The search cannot come up empty: a UiTest is built only from the ui-test row, which has
        // a "delay" argument.
        const auto& delay = *std::find_if(sub->def->args.begin(), sub->def->args.end(),
                                          [](const ArgSpec& a) { return a.id == "delay"; });
        return fail(*sub,
                    fmt::format("invalid value '{}' for '{}': the delay must be a number of seconds from 0 "
                                "up to but not including 2^64",
                                core::lossy_utf8(sub->texts.at("delay")), display(delay)));
      }
    }
    return cli;
  }

  // Names must match exactly, with no abbreviations, and hidden subcommands are found too. The
  // pointer leads into the static table and stays valid.
  static const CommandDef* find_subcommand(std::string_view name) {
    for (const auto& s : subcommands())
      if (s.name == name) return &s;
    return nullptr;
  }

  static CliExit version() {
    return CliExit{0, std::string(PROGRAM_NAME) + " " + std::string(core::VERSION) + "\n"};
  }
  // Shows the usage line of the level where the error arose, so a mistake after `view` shows
  // view's usage.
  static CliExit fail(const Level& level, const std::string& message) {
    return CliExit{2, usage_error(*level.def, message)};
  }

  // This and the next member only refer to the caller's data, so a Parser must not outlive the
  // arguments it was given. The results hold copies.
  std::span<const std::string> args_;
  const std::optional<std::string>& server_env_;
};

}  // namespace

CliParse parse_cli(const std::vector<std::string>& args, const std::optional<std::string>& server_env) {
  return Parser(args, server_env).run();
}

}  // namespace tovanel::shell
