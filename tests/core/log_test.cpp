/*
 * Checks the log filter by asking parsed directives for a target's level, and the log file by
 * writing to a fresh temporary directory and reading the result back. `logger` writes through what
 * `init_logging` set up, so each file test initialises before it logs.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

using tovanel::core::LogFilter;
namespace lvl = spdlog::level;

TEST(LogFilter, TargetDirectiveCoversItsChildrenOnly) {
  // The more specific target wins: `tovanel::host::x` matches both named directives and gets
  // debug. A match must end at `::`, so `tovanelx` falls back to the bare `error`.
  auto f = LogFilter::parse("error,tovanel=info,tovanel::host=debug");
  ASSERT_TRUE(f);
  struct Case {
    const char* target;
    lvl::level_enum level;
  } cases[] = {
      {"tovanel", lvl::info},           {"tovanel::viewer", lvl::info}, {"tovanel::host", lvl::debug},
      {"tovanel::host::x", lvl::debug}, {"tovanelx", lvl::err},         {"webrtc", lvl::err},
  };
  for (auto c : cases) EXPECT_EQ(f->level_for(c.target), c.level) << c.target;
}

TEST(LogFilter, RefusesUnknownLevel) {
  auto f = LogFilter::parse("tovanel=loud");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().to_string(), "invalid log directive \"tovanel=loud\"");
  // An empty filter is no error: it parses, and the target is off.
  EXPECT_EQ(LogFilter::parse("")->level_for("tovanel"), lvl::off);
}

TEST(LogFilter, LenientParseSkipsUnreadableDirectives) {
  // `loud` is no level and `=info` has no target, so both are dropped; `tovanel` then takes the
  // bare `warn`.
  auto f = LogFilter::parse_lenient("warn,tovanel=loud,=info,tovanel::host=debug");
  EXPECT_EQ(f.level_for("tovanel"), lvl::warn);
  EXPECT_EQ(f.level_for("tovanel::host"), lvl::debug);
  EXPECT_EQ(LogFilter::parse_lenient("").level_for("tovanel"), lvl::off);
}

// The service's log file is written by a root process: it must be private to its owner and
// must not be redirected through a symbolic link planted in its place.
TEST(LogFile, CreatedPrivateAndNeverThroughASymbolicLink) {
  // `mkdtemp` writes the final name over the X's, so this must be a writable array.
  char dir_template[] = "/tmp/tovanel-log-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string file = dir + "/service.log", target = dir + "/elsewhere", link = dir + "/linked.log";

  ASSERT_TRUE(tovanel::core::init_logging(LogFilter::parse_lenient("info"), {.color = false, .file = file}));
  tovanel::core::logger("tovanel::test")->info("first line");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The logger still has the file open, so this read relies on the line having been flushed
  // already.
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  EXPECT_NE(line.find("tovanel::test: first line"), std::string::npos) << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos) << "a log file is never coloured";

  // The link dangles: opening it for writing with creation would make `target`, so its absence
  // below shows that the link was not followed.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(tovanel::core::init_logging(LogFilter::parse_lenient("info"), {.color = false, .file = link}));
  EXPECT_NE(access(target.c_str(), F_OK), 0);

  std::filesystem::remove_all(dir);
}

// A log line may name texts from the server or the other computer: whatever they hold, the line
// stays one line and writes no control sequence, and what was escaped already stays as it was.
TEST(LogFile, EveryLineIsOneLineWithItsControlsEscaped) {
  char dir_template[] = "/tmp/tovanel-log-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string file = dir + "/service.log";

  ASSERT_TRUE(tovanel::core::init_logging(LogFilter::parse_lenient("info"), {.color = false, .file = file}));
  using namespace std::string_literals;
  // The `s` suffix keeps the text after the embedded NUL; a plain C string would end there.
  const std::string outside = "bad\nOK frames=9\r\x1b[2J\0x\u202Eevil \u05E9\u05DC\u05D5\u05DD \"q\\n\""s;
  tovanel::core::logger("tovanel::test")->warn("from the server: {}", outside);
  std::ifstream in(file);
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(whole.empty());
  // The first newline must also be the last character, which proves that there is exactly one
  // line.
  EXPECT_EQ(whole.find('\n'), whole.size() - 1) << whole;
  EXPECT_NE(whole.find("tovanel::test: from the server: bad\\nOK frames=9\\r\\u{1b}[2J\\0x\\u{202e}evil "
                       "\u05E9\u05DC\u05D5\u05DD \"q\\n\"\n"),
            std::string::npos)
      << whole;

  std::filesystem::remove_all(dir);
}
