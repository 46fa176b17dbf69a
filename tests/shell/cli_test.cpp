/*
 * Hands argument lists, and where needed a value for the TOVANEL_SERVER variable, to parse_cli and
 * checks which of its two results comes back: a filled Cli record, or a CliExit with a text and an
 * exit status. The helpers parsed and ended each unwrap one result and record a failure when the
 * other one arrives, so the tests can compare values directly. Help and version texts are expected
 * with status 0, refusals with status 2. The environment value travels as a plain argument, so no
 * test here has to set a process variable and the tests share no state.
 */
#include "shell/cli.hpp"
#include "core/version.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace tovanel::shell;
using Args = std::vector<std::string>;

namespace {

// Unwraps a successful parse. A refusal is recorded as a non-fatal failure with the parser's own
// text, so a table loop goes on to its remaining cases.
Cli parsed(const Args& args, const std::optional<std::string>& env = std::nullopt) {
  auto r = parse_cli(args, env);
  if (auto* exit = std::get_if<CliExit>(&r)) {
    ADD_FAILURE() << "refused: " << exit->text;
    // The empty record only lets the caller carry on. For a case that expects an empty record the
    // comparison would then pass, but the failure recorded above still fails the test.
    return {};
  }
  return std::get<Cli>(r);
}

// The counterpart of parsed for argument lists that must not give a record: help, version and
// refusals all arrive as a CliExit, told apart by their status.
CliExit ended(const Args& args, const std::optional<std::string>& env = std::nullopt) {
  auto r = parse_cli(args, env);
  if (auto* exit = std::get_if<CliExit>(&r)) return *exit;
  ADD_FAILURE() << "parsed although it should not";
  return {};
}

// Only the ID and the password are set. Comparing with this record therefore also shows that the
// parser leaves the other view options at the defaults of command::View.
command::View view_defaults() {
  command::View v;
  v.id = "123456789";
  v.password = "x";
  return v;
}

// Rebuilds the command line for failure messages only. Arguments are not quoted, so one with a
// space in it, such as "hi there", looks like two.
std::string joined(const Args& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

}  // namespace

// Records are compared whole, so a case also fails when the parser sets a field that its arguments
// did not ask for.
TEST(Cli, ParsesIntoTheRecord) {
  const std::string local = "ws://127.0.0.1:21080";
  struct Case {
    Args args;
    Cli expected;
  };
  // Starts from a default Cli and lets the case change it, so each case spells out just what its
  // arguments should alter.
  auto with = [](auto f) {
    Cli c;
    f(c);
    return c;
  };
  // A required option counts as given even when its value is empty: "view --id= --password="
  // parses and equals a default View, while "view" alone is refused in the usage error test.
  std::vector<Case> cases = {
      {{}, {}},
      {{"--background"}, with([](Cli& c) { c.background = true; })},
      {{"--server", local}, with([&](Cli& c) { c.server = local; })},
      {{"--server=" + local, "host"}, with([&](Cli& c) {
         c.server = local;
         c.command = command::Host{};
       })},
      {{"host", "--server", local}, with([&](Cli& c) {
         // The option may follow the subcommand and still lands in the same top-level field, not
         // in the Host record.
         c.server = local;
         c.command = command::Host{};
       })},
      // Given before and after the subcommand: the later one, on the subcommand, wins.
      {{"--server", "ws://a", "host", "--server", "ws://b"}, with([](Cli& c) {
         // This is no repetition error because the two stand on different levels. Twice on one
         // level is refused, as "--name a --name b" shows in the usage error test.
         c.server = "ws://b";
         c.command = command::Host{};
       })},
      {{"--background", "host"}, with([](Cli& c) {
         // The order matters here: "--background" belongs to the top level alone, and "host
         // --background" is refused as an unexpected argument.
         c.background = true;
         c.command = command::Host{};
       })},
      {{"--clipboard", "--name", "Ann", "view", "--id", "123456789", "--password", "x", "--save-dir",
        "/tmp/in"},
       with([](Cli& c) {
         c.clipboard = true;
         c.name = "Ann";
         c.save_dir = "/tmp/in";
         c.command = view_defaults();
       })},
      {{"view", "--id", "123456789", "--password", "x"}, with([](Cli& c) { c.command = view_defaults(); })},
      {{"view", "--id=", "--password="}, with([](Cli& c) { c.command = command::View{}; })},
      {{"view", "--id", "1", "--password=-x", "--frames=+7", "--timeout", "18446744073709551615",
        "--expect-files", "+2", "--save", "out.png", "--send-test-input", "--send-chat", "hi there",
        "--send-file", "/tmp/f", "--send-clipboard", ""},
       with([](Cli& c) {
         // The values sit on the edges of what is accepted. The "=" form lets a password begin
         // with a hyphen, a leading plus sign is allowed in numbers (+7 gives 7), and the timeout
         // is 2^64 - 1, the largest 64-bit value; one more is refused as too large.
         command::View v;
         v.id = "1";
         v.password = "-x";
         v.frames = 7;
         v.timeout = 18446744073709551615u;
         v.expect_files = 2;
         v.save = "out.png";
         v.send_test_input = true;
         v.send_chat = "hi there";
         v.send_file = "/tmp/f";
         // An empty text is a valid value here, unlike for "--save-dir=", which is refused when
         // empty.
         v.send_clipboard = "";
         c.command = v;
       })},
      {{"host", "--password", "abc", "--test-pattern", "--log-input", "--auto-reply", "ok", "--send-file",
        "a.bin", "--kept-id", "--unattended-password", "lasting1"},
       with([](Cli& c) { c.command = command::Host{"abc", true, true, "ok", "a.bin", true, "lasting1"}; })},
      {{"service", "run"}, with([](Cli& c) {
         c.command = command::Service{"run", std::nullopt};
       })},
      {{"service", "install", "--identity", "/tmp/id.json"}, with([](Cli& c) {
         c.command = command::Service{"install", "/tmp/id.json"};
       })},
      // After "--" everything is positional, also what looks like an option.
      {{"service", "--", "--odd"}, with([](Cli& c) {
         // The action is kept as typed: the parser does not compare it with a list of known
         // actions.
         c.command = command::Service{"--odd", std::nullopt};
       })},
      {{"autostart", "status", "--server", local}, with([&](Cli& c) {
         c.server = local;
         c.command = command::Autostart{"status"};
       })},
      {{"agent"}, with([](Cli& c) { c.command = command::Agent{}; })},
      {{"ui-test", "--screenshot", "shot.png", "--screen", "0"}, with([](Cli& c) {
         // The delay is not given, so it stays at its default, which the test of numbers below
         // expects to be 3.
         command::UiTest u;
         u.screenshot = "shot.png";
         u.screen = 0;
         c.command = u;
       })},
      {{"ui-test", "--screenshot", "s.png", "--connect", "123456789:pa:ss", "--delay", "0.5", "--chat", "yo",
        "--host-password", "hp", "--page", "help", "--screen", "4294967295", "--fullscreen", "bar"},
       with([](Cli& c) {
         // The fields are filled by position, so a change to the order of UiTest's members must be
         // followed here. The value of "--connect" stays in one piece, with both of its colons,
         // and the screen number is 2^32 - 1, the largest that is accepted.
         c.command =
             command::UiTest{"s.png", "123456789:pa:ss", 0.5f, "yo", "hp", "help", 4294967295u, "bar"};
       })},
      // A path passes through whatever its bytes.
      {{"--save-dir", "/tmp/\xff\xfe"}, with([](Cli& c) { c.save_dir = "/tmp/\xff\xfe"; })},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.args), c.expected) << joined(c.args);
}

TEST(Cli, ServerFallsBackToTheEnvironment) {
  EXPECT_EQ(parsed({"host"}, "ws://env:1").server, "ws://env:1");
  EXPECT_EQ(parsed({"--server", "ws://opt:2"}, "ws://env:1").server, "ws://opt:2");
  EXPECT_EQ(parsed({"view", "--id", "1", "--password", "x", "--server=ws://opt:2"}, "ws://env:1").server,
            "ws://opt:2");
  // An empty variable counts as not set, whereas an empty "--server=" on the command line is
  // refused as an address.
  EXPECT_EQ(parsed({}, "").server, std::nullopt);
  EXPECT_EQ(ended({}, std::string("ws://\xff")).status, 2);
}

// Every role could only fail with an address that is not a server's, or try it for ever: the
// parse refuses it in one line, wherever it came from.
TEST(Cli, AServerAddressThatIsNotOneIsAUsageErrorOfOneLine) {
  struct Case {
    Args args;
    std::optional<std::string> env;
    std::string text;
  } cases[] = {
      {{"--server", "http://127.0.0.1:1"},
       std::nullopt,
       "error: invalid value 'http://127.0.0.1:1' for '--server <SERVER>': the address must start with ws:// "
       "or wss://\n"},
      {{"ui-test", "--screenshot", "s.png"},
       std::string("localhost:28766"),
       "error: invalid value 'localhost:28766' of TOVANEL_SERVER: the address must start with ws:// or "
       "wss://\n"},
      {{"view", "--id", "1", "--password", "x", "--server="},
       std::nullopt,
       "must start with ws:// or wss://"},
      {{"host", "--server", "ws://"}, std::nullopt, "the address has no host"},
      {{"autostart", "status", "--server", "wss://[::1"}, std::nullopt, "the address has a broken IPv6 host"},
      {{"--server", "ws://127.0.0.1:65536", "agent"}, std::nullopt, "port is not a number from 1 to 65535"},
      {{"--server", "ws://exa mple.org"},
       std::nullopt,
       "error: invalid value 'ws://exa mple.org' for '--server <SERVER>': the address's host name may hold "
       "only the letters a to z, digits, hyphens, underscores and dots\n"},
      {{"host"}, std::string("wss://a..b:443"), "the address's host name has an empty part between dots"},
  };
  for (const auto& c : cases) {
    const CliExit exit = ended(c.args, c.env);
    EXPECT_EQ(exit.status, 2) << joined(c.args);
    EXPECT_TRUE(exit.text.starts_with("error: ")) << exit.text;
    // The first line break must also be the last character, which proves the text is a single
    // line. These refusals thus carry no usage line, unlike those in the usage error test.
    EXPECT_TRUE(exit.text.ends_with("\n") && exit.text.find('\n') == exit.text.size() - 1) << exit.text;
    EXPECT_NE(exit.text.find(c.text), std::string::npos) << exit.text;
  }
  // The accepted side of the same rules: a bracketed IPv6 host with port, path and query comes
  // through unchanged, and the port may be left out.
  EXPECT_EQ(parsed({"--server", "wss://[::1]:8443/signal?room=1"}).server, "wss://[::1]:8443/signal?room=1");
  EXPECT_EQ(parsed({"host"}, "ws://signal.example.org").server, "ws://signal.example.org");
}

TEST(Cli, NumbersAndTheirDefaults) {
  // Adds the extra arguments to the smallest valid ui-test line, so only the delay varies. It is
  // returned by value because the parsed record is a temporary.
  auto delay = [](const Args& extra) {
    Args args = {"ui-test", "--screenshot", "s.png"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::get<command::UiTest>(*parsed(args).command).delay;
  };
  EXPECT_EQ(delay({}), 3.0f);
  // The expected delays are exactly representable as binary floats, so comparing them without a
  // tolerance is sound.
  EXPECT_EQ(delay({"--delay", "0.25"}), 0.25f);
  EXPECT_EQ(delay({"--delay", "1e3"}), 1000.0f);
  // Negative zero compares equal to zero and is accepted, while "--delay=-1" is refused.
  EXPECT_EQ(delay({"--delay=-0"}), 0.0f);
  EXPECT_EQ(delay({"--delay=.5"}), 0.5f);
  // Zero is kept as a real value and not replaced by the default of 30 frames that the help shows.
  EXPECT_EQ(
      std::get<command::View>(*parsed({"view", "--id", "1", "--password", "x", "--frames", "0"}).command)
          .frames,
      0u);
}

// An option name is not swallowed as the value of the option before it: "--name --clipboard"
// reports a missing value. A negative number is taken as a value, so "--screen -1" gets the range
// message instead. In the message for a bad name, the invalid byte appears as the UTF-8 form of
// U+FFFD.
TEST(Cli, UsageErrorsEndWithStatusTwoAndTheUsageLine) {
  struct Case {
    Args args;
    std::string says;   // part of the message
    std::string usage;  // the usage line of the command that refused it
  } cases[] = {
      {{"view", "--id", "123456789"},
       "--password <PASSWORD>",
       "Usage: tovanel view [OPTIONS] --id <ID> --password"},
      {{"view"}, "--id <ID>", "Usage: tovanel view"},
      {{"--name", "a", "--name", "b"},
       "'--name <NAME>' cannot be used more than once",
       "Usage: tovanel [OPTIONS]"},
      {{"--clipboard", "--clipboard"},
       "'--clipboard' cannot be used more than once",
       "Usage: tovanel [OPTIONS]"},
      {{"--clipboard=yes"}, "unexpected value 'yes' for '--clipboard'", "Usage: tovanel [OPTIONS]"},
      {{"host", "--background"}, "unexpected argument '--background'", "Usage: tovanel host"},
      {{"view", "--id", "1", "--password", "x", "--version"},
       "unexpected argument '--version'",
       "Usage: tovanel view"},
      {{"host", "-V"}, "unexpected argument '-V'", "Usage: tovanel host"},
      {{"host", "--id", "1"}, "unexpected argument '--id'", "Usage: tovanel host"},
      {{"service"}, "<ACTION>", "Usage: tovanel service [OPTIONS] <ACTION>"},
      {{"service", "run", "extra"}, "unexpected argument 'extra'", "Usage: tovanel service"},
      {{"agent", "extra"}, "unexpected argument 'extra'", "Usage: tovanel agent"},
      {{"hos"}, "unrecognized subcommand 'hos'", "Usage: tovanel [OPTIONS] [COMMAND]"},
      {{"--server"}, "a value is required for '--server <SERVER>'", "Usage: tovanel [OPTIONS]"},
      {{"--name", "--clipboard"}, "a value is required for '--name <NAME>'", "Usage: tovanel [OPTIONS]"},
      {{"--save-dir="}, "invalid value '' for '--save-dir <SAVE_DIR>'", "Usage: tovanel [OPTIONS]"},
      {{"host", "--send-file="}, "'--send-file <SEND_FILE>'", "Usage: tovanel host"},
      {{"--name", "\xff"},
       "invalid value '\xEF\xBF\xBD' for '--name <NAME>': the value is not valid UTF-8 text",
       "Usage: tovanel [OPTIONS]"},
      // A password is never repeated in the message.
      {{"view", "--id", "1", "--password",
        "s\xff"
        "cret"},
       "invalid value for '--password <PASSWORD>': the value is not",
       "Usage: tovanel view"},
      {{"view", "--id", "1", "--password", "x", "--frames=-5"},
       "invalid value '-5' for '--frames <FRAMES>'",
       "Usage: tovanel view"},
      {{"view", "--id", "1", "--password", "x", "--frames=1.5"},
       "invalid value '1.5'",
       "Usage: tovanel view"},
      {{"view", "--id", "1", "--password", "x", "--frames="}, "invalid value ''", "Usage: tovanel view"},
      {{"view", "--id", "1", "--password", "x", "--timeout", "18446744073709551616"},
       "larger than",
       "Usage: tovanel view"},
      {{"view", "--id", "1", "--password", "x", "--expect-files", "x1"},
       "'--expect-files <EXPECT_FILES>'",
       "Usage: tovanel view"},
      {{"ui-test", "--screenshot", "s", "--screen", "4294967296"},
       "range 0 to 4294967295",
       "Usage: tovanel ui-test"},
      {{"ui-test", "--screenshot", "s", "--screen", "-1"}, "range 0 to 4294967295", "Usage: tovanel ui-test"},
      {{"ui-test", "--screenshot", "s", "--delay", "soon"}, "not a decimal number", "Usage: tovanel ui-test"},
      // The parser takes these floats; the self-test refuses them before any window opens.
      {{"ui-test", "--screenshot", "s", "--delay=-1"},
       "invalid value '-1' for '--delay <DELAY>'",
       "Usage: tovanel ui-test"},
      {{"ui-test", "--screenshot", "s", "--delay", "-0.5"}, "'--delay <DELAY>'", "Usage: tovanel ui-test"},
      {{"ui-test", "--screenshot", "s", "--delay", "inf"}, "'--delay <DELAY>'", "Usage: tovanel ui-test"},
      {{"ui-test", "--screenshot", "s", "--delay", "NaN"}, "'--delay <DELAY>'", "Usage: tovanel ui-test"},
      {{"ui-test", "--screenshot", "s", "--delay", "1e30"}, "'--delay <DELAY>'", "Usage: tovanel ui-test"},
      {{"--help=x"}, "unexpected value 'x' for '--help'", "Usage: tovanel [OPTIONS]"},
      {{"help", "nosuch"}, "unrecognized subcommand 'nosuch'", "Usage: tovanel help [COMMAND]"},
  };
  for (const auto& c : cases) {
    const CliExit exit = ended(c.args);
    EXPECT_EQ(exit.status, 2) << joined(c.args);
    EXPECT_TRUE(exit.text.starts_with("error: ")) << exit.text;
    EXPECT_NE(exit.text.find(c.says), std::string::npos) << joined(c.args) << "\n" << exit.text;
    // The blank line is part of what is searched for, so the usage line has to open its own
    // paragraph. It names the command that refused, which shows on which level the parser stopped.
    EXPECT_NE(exit.text.find("\n\n" + c.usage), std::string::npos) << joined(c.args) << "\n" << exit.text;
  }
}

TEST(Cli, PasswordsAreNeverRepeatedInErrors) {
  // The invalid byte makes the parser refuse each value. The literals are split after it because a
  // hex escape takes in all hex digits that follow, and the "c" of "cret" is one. "--connect"
  // belongs here since its value carries a password after the ID.
  for (const Args& args : {Args{"view", "--id", "1", "--password",
                                "s\xff"
                                "cret"},
                           Args{"host", "--unattended-password",
                                "s\xff"
                                "cret"},
                           Args{"ui-test", "--screenshot", "s", "--connect",
                                "1:s\xff"
                                "cret"},
                           Args{"ui-test", "--screenshot", "s", "--host-password",
                                "s\xff"
                                "cret"}}) {
    const CliExit exit = ended(args);
    EXPECT_EQ(exit.status, 2);
    // Looks for the part behind the bad byte, which would stay readable if the message repeated
    // the value with just that byte replaced.
    EXPECT_EQ(exit.text.find("cret"), std::string::npos) << exit.text;
  }
}

TEST(Cli, HelpListsOnlyWhatIsNotHidden) {
  for (const Args& args : {Args{"--help"}, Args{"-h"}, Args{"help"}}) {
    const CliExit exit = ended(args);
    EXPECT_EQ(exit.status, 0);
    const std::string& help = exit.text;
    EXPECT_TRUE(help.starts_with("Tovanel Remote Desktop\n")) << help;
    EXPECT_NE(help.find("Usage: tovanel [OPTIONS] [COMMAND]"), std::string::npos);
    // The leading and trailing spaces tie "host", "view" and "help" to their rows in the command
    // list; a bare "help" would also match "--help".
    for (const char* listed :
         {"  host  Share this computer without opening a window",
          "  view  Connect to a computer without opening a window, then exit", "  help  ",
          "--server <SERVER>", "--save-dir <SAVE_DIR>", "--name <NAME>", "--clipboard",
          "Signalling server address, e.g. wss://signal.example.com or ws://127.0.0.1:21080",
          "-V, --version"})
      EXPECT_NE(help.find(listed), std::string::npos) << listed;
    // Hidden names still parse and have help of their own. "Windows:" opens the descriptions of
    // agent and service, so it catches a row that slipped in under another name.
    for (const char* hidden : {"service", "agent", "autostart", "ui-test", "--background", "Windows:"})
      EXPECT_EQ(help.find(hidden), std::string::npos) << hidden;
  }
  // The help shows the variable's current value when there is one, and just its name otherwise.
  EXPECT_NE(ended({"--help"}, "ws://127.0.0.1:9").text.find("[env: TOVANEL_SERVER=ws://127.0.0.1:9]"),
            std::string::npos);
  EXPECT_NE(ended({"--help"}).text.find("[env: TOVANEL_SERVER]"), std::string::npos);
}

TEST(Cli, EverySubcommandPrintsItsOwnHelp) {
  struct Case {
    Args args;
    std::string first_line;
    std::vector<std::string> shows;
  } cases[] = {
      {{"ui-test", "--help"},
       "Open the window, save a picture of it, and exit. For automated checks",
       {"--screenshot <SCREENSHOT>", "[default: 3]", "Connect to this computer first, as \"id:password\""}},
      {{"agent", "--help"},
       "Windows: the service's helper in the session that owns the screen",
       {"--server <SERVER>"}},
      {{"help", "service"},
       "Windows: the before-sign-in service: run (by Windows), install or uninstall (as administrator)",
       {"<ACTION>", "install: the identity file to give the service (the user's own)"}},
      {{"autostart", "-h"}, "Start-at-sign-in entry for automated checks: on, off or status", {"<ACTION>"}},
      // Help comes before the check for required arguments.
      {{"view", "--help"},
       "Connect to a computer without opening a window, then exit",
       {"--frames <FRAMES>", "[default: 30]", "Wait until this many files have been received [default: 0]",
        "--clipboard", "--save-dir <SAVE_DIR>"}},
      {{"help", "host"},
       "Share this computer without opening a window",
       {"Set this unattended password once online (implies --kept-id)", "--test-pattern"}},
  };
  for (const auto& c : cases) {
    const CliExit exit = ended(c.args);
    EXPECT_EQ(exit.status, 0) << joined(c.args);
    // With the line break added, the description must be the whole first line and not merely its
    // beginning.
    EXPECT_TRUE(exit.text.starts_with(c.first_line + "\n")) << exit.text;
    for (const auto& s : c.shows)
      EXPECT_NE(exit.text.find(s), std::string::npos) << joined(c.args) << ": " << s;
    // Both options belong to the top level and are refused after a subcommand, so its help must
    // not offer them. Options such as "--server" do work there and are listed.
    EXPECT_EQ(exit.text.find("--background"), std::string::npos);
    EXPECT_EQ(exit.text.find("--version"), std::string::npos);
  }
}

// The third case shows that options before "-V" do not stop it from ending the parse. After a
// subcommand it is refused, as the usage error test checks with "host -V".
TEST(Cli, VersionOnlyOnTheTopLevel) {
  for (const Args& args : {Args{"--version"}, Args{"-V"}, Args{"--name", "x", "-V"}}) {
    const CliExit exit = ended(args);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.text, "tovanel " + std::string(tovanel::core::VERSION) + "\n");
  }
}
