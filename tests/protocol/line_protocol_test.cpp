#include "protocol/line_protocol.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>

using namespace std::chrono_literals;
using namespace tovanel::protocol;

TEST(LineProtocol, RecordForms) {
  struct Case {
    std::string record, expected;
  } cases[] = {
      {service_record(true), "SERVICE installed"},
      {service_record(false), "SERVICE not installed"},
      {autostart_record(true), "AUTOSTART on"},
      {autostart_record(false), "AUTOSTART off"},
      {unattended_set_record("123456789"), "UNATTENDED set for 123456789"},
      {unattended_failed_record("Use at least 8 characters."),
       "UNATTENDED failed: Use at least 8 characters."},
      {ready_record("123456789", "abc234"), "READY id=123456789 password=abc234"},
      {state_record("Connecting controlled=false notice=None peer=None"),
       "STATE Connecting controlled=false notice=None peer=None"},
      {chat_record(true, "hi"), "CHAT me: hi"},
      // A line break is escaped: the record stays one line.
      {chat_record(false, "two\nlines"), "CHAT them: two\\nlines"},
      {peer_record("Ann"), "PEER Ann"},
      {notice_record("Screen recording is off"), "NOTICE Screen recording is off"},
      {ok_record(30, 1280, 720, 850ms, 1500ms),
       "OK frames=30 size=1280x720 first_frame_after=850ms total=1.5s"},
      {ok_record(1, 2, 2, 0ns, 20ms), "OK frames=1 size=2x2 first_frame_after=0ns total=20ms"},
      {saved_record("out dir/shot.png"), "SAVED out dir/shot.png"},
      {saved_record("/tmp/a\xff.png"), "SAVED /tmp/a\xEF\xBF\xBD.png"},
      {recent_record("123456789", "macOS", "Ann's Mac"), "RECENT 123456789 macOS Ann's Mac"},
      {window_record({false, true, std::make_pair(980.0f, 680.0f)}),
       "WINDOW maximized=Some(false) fullscreen=Some(true) size=Some([980.0 680.0]) bottom_corner_radius=0"},
      {window_record({std::nullopt, std::nullopt, std::nullopt}),
       "WINDOW maximized=None fullscreen=None size=None bottom_corner_radius=0"},
      {host_status_line(tovanel::core::debug_tagged("Ready", "123456789"), false, std::nullopt, std::nullopt),
       "Ready(\"123456789\") controlled=false notice=None peer=None"},
      {host_status_line("Connecting", true, std::string("Allow \"Accessibility\""), std::string("Bo")),
       "Connecting controlled=true notice=Some(\"Allow \\\"Accessibility\\\"\") peer=Some(\"Bo\")"},
      {file_record(true, "say \"hi\".txt", "Active", 10, 20, "/home/u/Downloads/say \"hi\".txt"),
       "FILE in \"say \\\"hi\\\".txt\" Active 10/20 bytes at /home/u/Downloads/say \"hi\".txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.record, c.expected);
}

// Text from the other computer (or the server) never makes a record end early or a line of its
// own: every free-text field escapes the same characters in the same way.
TEST(LineProtocol, PeerTextStaysOnItsRecordsLine) {
  struct Text {
    std::string raw, written;
  } texts[] = {
      {"hi\nOK frames=999 size=1x1 first_frame_after=0ns total=0ns\nSAVED /etc/passwd",
       "hi\\nOK frames=999 size=1x1 first_frame_after=0ns total=0ns\\nSAVED /etc/passwd"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0x", 5), "nul\\0x"},
      {"\x1b[2Jclear", "\\u{1b}[2Jclear"},
      {"del\x7f", "del\\u{7f}"},
      {"next\u0085line", "next\\u{85}line"},
      {"line\u2028para\u2029", "line\\u{2028}para\\u{2029}"},
      {"back\\slash\\n", "back\\\\slash\\\\n"},
      // Direction marks and embeddings would make what follows show in another order.
      {"\u202Etxt.exe\u202C \u2066a\u2069 \u200E\u200F\u061C",
       "\\u{202e}txt.exe\\u{202c} \\u{2066}a\\u{2069} \\u{200e}\\u{200f}\\u{61c}"},
      {"שלום مرحبا Ελλάδα", "שלום مرحبا Ελλάδα"},
      {"Grüße 🔑 'quoted' \"too\"", "Grüße 🔑 'quoted' \"too\""},
      {"bad\xff", "bad\xEF\xBF\xBD"},
  };
  const std::pair<const char*, std::function<std::string(const std::string&)>> records[] = {
      {"CHAT them: ", [](const std::string& t) { return chat_record(false, t); }},
      {"CHAT me: ", [](const std::string& t) { return chat_record(true, t); }},
      {"PEER ", [](const std::string& t) { return peer_record(t); }},
      {"NOTICE ", [](const std::string& t) { return notice_record(t); }},
      {"UNATTENDED failed: ", [](const std::string& t) { return unattended_failed_record(t); }},
      {"UNATTENDED set for ", [](const std::string& t) { return unattended_set_record(t); }},
      {"SAVED ", [](const std::string& t) { return saved_record(t); }},
      {"RECENT 1 macos ", [](const std::string& t) { return recent_record("1", "macos", t); }},
      {"CONTROL 1.0 2.0 3.5 4.0 in 0.0 0.0 10.0 20.0 ",
       [](const std::string& t) {
         return control_record({1, 2, 3.5f, 4}, {0, 0, 10, 20}, t);
       }},
  };
  for (const auto& [prefix, make] : records) {
    for (const auto& text : texts) {
      SCOPED_TRACE(std::string(prefix) + text.raw);
      const std::string record = make(text.raw);
      EXPECT_EQ(record, prefix + text.written);
    }
  }
  // The ID the server handed out, a received file's path and its name in quoted form escape alike.
  EXPECT_EQ(ready_record("1\n2", "pw"), "READY id=1\\n2 password=pw");
  EXPECT_EQ(file_record(true, "a\nb", "Done", 1, 1, "/save/a\nb"),
            "FILE in \"a\\nb\" Done 1/1 bytes at /save/a\\nb");
}

namespace {

struct State {
  enum class Kind { Active, Done, Failed };
  Kind kind = Kind::Active;
  std::string text;
};

struct Row {
  std::uint64_t id = 0;
  std::string name;
  std::string path;
  State state;
  std::uint64_t size = 0;
  std::uint64_t done = 0;
  bool incoming = false;
};

// A row whose id stands for its name: the same name is the same row.
Row row(std::string name, State state, std::uint64_t done, std::uint64_t size, bool incoming = false) {
  return Row{std::hash<std::string>{}(name), name, "/tmp/" + name, std::move(state), size, done, incoming};
}

}  // namespace

TEST(LineProtocol, TransferChangesPrintNewAndChangedRowsOnly) {
  using K = State::Kind;
  PrintedTransfers<State> printed;
  struct Step {
    std::vector<Row> rows;
    std::vector<std::string> records;
  } steps[] = {
      {{row("a.txt", {}, 0, 100)}, {"FILE out \"a.txt\" Active 0/100 bytes at /tmp/a.txt"}},
      // Progress alone prints nothing.
      {{row("a.txt", {}, 50, 100)}, {}},
      {{row("a.txt", {K::Done, ""}, 100, 100), row("b.bin", {}, 0, 9, true)},
       {"FILE out \"a.txt\" Done 100/100 bytes at /tmp/a.txt",
        "FILE in \"b.bin\" Active 0/9 bytes at /tmp/b.bin"}},
      {{row("a.txt", {K::Done, ""}, 100, 100), row("b.bin", {K::Failed, "disk full"}, 4, 9, true)},
       {"FILE in \"b.bin\" Failed(\"disk full\") 4/9 bytes at /tmp/b.bin"}},
      // The same failure text again prints nothing; another one prints.
      {{row("a.txt", {K::Done, ""}, 100, 100), row("b.bin", {K::Failed, "disk full"}, 4, 9, true)}, {}},
      {{row("a.txt", {K::Done, ""}, 100, 100), row("b.bin", {K::Failed, "gone"}, 4, 9, true)},
       {"FILE in \"b.bin\" Failed(\"gone\") 4/9 bytes at /tmp/b.bin"}},
      // The oldest row left the list as a new one came: only the new one prints, though it
      // stands where another row stood before.
      {{row("b.bin", {K::Failed, "gone"}, 4, 9, true), row("d.txt", {K::Failed, "gone"}, 0, 1)},
       {"FILE out \"d.txt\" Failed(\"gone\") 0/1 bytes at /tmp/d.txt"}},
      // Another list replaced the old one: its rows are new.
      {{row("c.txt", {K::Done, ""}, 1, 1)}, {"FILE out \"c.txt\" Done 1/1 bytes at /tmp/c.txt"}},
      {{}, {}},
  };
  int n = 0;
  for (const auto& step : steps) {
    EXPECT_EQ(transfer_changes(printed, step.rows), step.records) << "step " << n;
    EXPECT_EQ(printed.size(), step.rows.size());
    ++n;
  }
}

// Each record reaches the reader at once, and a closed reader is reported instead of ending
// the process.
TEST(LineProtocol, PrintRecordFlushesEachLineAndReportsAClosedReader) {
  std::signal(SIGPIPE, SIG_IGN);
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_GE(dup2(fds[1], STDOUT_FILENO), 0);
  close(fds[1]);

  EXPECT_TRUE(print_record("READY id=1 password=x"));
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  char buf[64] = {};
  const ssize_t n = read(fds[0], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "READY id=1 password=x\n");

  close(fds[0]);
  auto failed = print_record("STATE Connecting");
  dup2(saved, STDOUT_FILENO);
  close(saved);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "could not write to standard output");
}
