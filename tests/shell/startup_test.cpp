/*
 * Covers what is settled before a role runs: log filter, colour and log destination, the text of
 * an error report, and the context and role picked from the parsed command line. The log and
 * colour variables are passed in as optionals, so unset and empty stay distinct without touching
 * the process environment. HOME is different: tests that depend on it set it for the whole process
 * and leave it set, so each sets its own value first.
 */
#include "shell/startup.hpp"
#include "core/home.hpp"
#include "session/signal.hpp"
#include "shell/roles.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

using namespace tovanel::shell;
namespace lvl = spdlog::level;

// A bare level applies to both targets, and a target=level directive overrides it for its own
// target: "warn,tovanel::host=trace" gives trace for tovanel::host while webrtc stays at warn.
TEST(Startup, LogFilterFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    lvl::level_enum own, other;  // for "tovanel::host" and "webrtc"
  } cases[] = {
      {std::nullopt, lvl::info, lvl::err},
      {std::string("\xff"), lvl::info, lvl::err},  // not valid UTF-8: the default
      {std::string(""), lvl::off, lvl::off},       // empty: an empty filter, not the default
      {std::string("debug"), lvl::debug, lvl::debug},
      {std::string("warn,tovanel::host=trace"), lvl::trace, lvl::warn},
      {std::string("tovanel=loud,warn"), lvl::warn, lvl::warn},  // the unreadable directive is left out
  };
  for (const auto& c : cases) {
    auto f = log_filter_from_env(c.value);
    EXPECT_EQ(f.level_for("tovanel::host"), c.own) << c.value.value_or("(unset)");
    EXPECT_EQ(f.level_for("webrtc"), c.other) << c.value.value_or("(unset)");
  }
}

TEST(Startup, ColourAndLogFileDecisions) {
  EXPECT_TRUE(color_from_env(std::nullopt));
  EXPECT_TRUE(color_from_env(std::string("")));
  // An unreadable value counts like an unset or empty one, so colour stays on.
  EXPECT_TRUE(color_from_env(std::string("\xff")));
  EXPECT_FALSE(color_from_env(std::string("1")));

  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    bool file;
  } cases[] = {
      {{"agent"}, true},
      {{"service", "install"}, true},
      {{"--name", "x", "agent"}, false},  // only the first argument counts
      {{"agents"}, false},
      {{"host"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    // back() on an empty vector is undefined, so the case without arguments needs its own label.
    EXPECT_EQ(logs_to_service_file(c.args), c.file) << (c.args.empty() ? "" : c.args.back());
    // The colour variable is unset here, which alone would allow colour, so the false below comes
    // from logging to a file.
    auto o = log_options(c.args, std::nullopt, "/opt/x");
    EXPECT_EQ(o.file.has_value(), c.file);
    if (c.file) {
      EXPECT_EQ(*o.file, "/opt/x/service.log");
      EXPECT_FALSE(o.color) << "the log file is never coloured";
    }
  }
  // The reverse case: "host" has no log file, so the variable's value alone turns colour off.
  EXPECT_FALSE(log_options({"host"}, std::string("yes"), "/opt/x").color);
}

TEST(Startup, ErrorReportListsTheCauses) {
  using tovanel::core::Error;
  EXPECT_EQ(error_report(Error("session ended after 3 frames: Wrong password")),
            "Error: session ended after 3 frames: Wrong password\n");
  // Each context() wraps the error so far, so the last one added becomes the headline and the
  // causes run from the outermost down to the original error.
  EXPECT_EQ(error_report(Error("permission denied")
                             .context("could not copy the identity file")
                             .context("could not install")),
            "Error: could not install\n\nCaused by:\n    could not copy the identity file\n    permission "
            "denied\n");
  // Each message stays one line whatever it names; what was escaped already stays as it was.
  EXPECT_EQ(
      error_report(Error("forged\nOK frames=1\x1b[2J\u202E").context("Cannot reach the server: a\\nb")),
      "Error: Cannot reach the server: a\\nb\n\nCaused by:\n    forged\\nOK frames=1\\u{1b}[2J\\u{202e}\n");
}

TEST(Startup, BuiltInSettings) {
  EXPECT_TRUE(tovanel::session::default_server_url().starts_with("wss://"));
  setenv("HOME", "/home/ann", 1);
  EXPECT_EQ(tovanel::core::default_save_folder(), "/home/ann/Downloads");
}

TEST(Roles, ContextFromTheCommandLine) {
  setenv("HOME", "/home/ann", 1);
  std::unique_ptr<tovanel::core::Runtime> runtime;
  Cli cli;
  auto plain = make_role_context(cli, runtime);
  EXPECT_EQ(plain.save_dir, "/home/ann/Downloads");
  EXPECT_EQ(plain.name, "");
  EXPECT_EQ(plain.display_name, "");
  // The context holds the flag inverted: the clipboard is off unless the command line asks for it.
  EXPECT_TRUE(plain.clipboard_off);

  cli.save_dir = "/tmp/in";
  cli.name = "  Ann \t Lee\n";
  cli.clipboard = true;
  auto given = make_role_context(cli, runtime);
  EXPECT_EQ(given.save_dir, "/tmp/in");
  // The name is kept exactly as given; only display_name is trimmed, with each inner run of
  // whitespace reduced to one space.
  EXPECT_EQ(given.name, "  Ann \t Lee\n");
  EXPECT_EQ(given.display_name, "Ann Lee");
  EXPECT_FALSE(given.clipboard_off);
}

TEST(Roles, OneEntryPerCommand) {
  std::set<std::string_view> names;
  // Collecting into a set keeps the check independent of the order in which roles() lists its
  // entries.
  for (const auto& r : roles()) names.insert(r.command);
  EXPECT_EQ(names, (std::set<std::string_view>{"window", "service", "agent", "autostart", "host", "view",
                                               "ui-test"}));

  struct Case {
    std::optional<CliCommand> command;
    std::string_view role;
  } cases[] = {
      {std::nullopt, "window"},       {command::Service{"status", {}}, "service"},
      {command::Agent{}, "agent"},    {command::Autostart{"on"}, "autostart"},
      {command::Host{}, "host"},      {command::View{}, "view"},
      {command::UiTest{}, "ui-test"},
  };
  for (const auto& c : cases) {
    Cli cli;
    cli.command = c.command;
    const Role& role = role_for(cli);
    EXPECT_EQ(role.command, c.role);
    // The entry point is only compared with null, never called, so no role starts here.
    EXPECT_NE(role.run, nullptr) << c.role;
  }
}
