/*
 * Fills a temporary root with shell scripts in the places of system tools and reads back how they
 * were called. A script first appends its name and arguments to one shared file, then does its
 * optional work, then replays the output, error text and exit status stored under its name. It
 * looks those answers up on each run, so a test can change them at any time before the next call.
 * `FakeMac` adds the macOS tools, an app bundle and an identity file, and hands the root to the
 * real macOS system code.
 */
#include "fake_tools.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace tovanel::testsupport {

namespace {

// Arguments are recorded separated by the unit separator, one call a line.
constexpr char SEPARATOR = '\x1f';

std::string shell_word(const fs::path& path) {
  // A single quote cannot be escaped inside single quotes, so it closes the word, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  // The unnamed stream closes at the end of this statement, so the text is on disk before the
  // script is made executable and run.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

FakeTools::FakeTools(fs::path root) : root_(std::move(root)), calls_(root_ / "calls") {
  fs::create_directories(root_ / "answers");
}

void FakeTools::add(const std::string& name, const fs::path& path, const std::string& work) {
  const std::string answers = shell_word(root_ / "answers" / name);
  // The call is recorded before `work` runs, so it is listed even if the work fails. Octal 037 is
  // the byte that `SEPARATOR` names, and the two must stay equal. The status of `work` is not
  // passed on: without a stored status the script exits with 0.
  write_script(root_ / path,
               "{ printf '%s' " + shell_word(name) + "; for a in \"$@\"; do printf '\\037%s' \"$a\"; done; " +
                   "printf '\\n'; } >> " + shell_word(calls_) + "\n" + work + "\n" + "a=" + answers + "\n" +
                   "if [ -f \"$a.out\" ]; then cat \"$a.out\"; fi\n"
                   "if [ -f \"$a.err\" ]; then cat \"$a.err\" >&2; fi\n"
                   "if [ -f \"$a.status\" ]; then exit \"$(cat \"$a.status\")\"; fi\n"
                   "exit 0\n");
}

void FakeTools::answer(const std::string& name, const std::string& out, const std::string& err, int status) {
  const fs::path base = root_ / "answers" / name;
  std::ofstream(base.string() + ".out") << out;
  std::ofstream(base.string() + ".err") << err;
  std::ofstream(base.string() + ".status") << status;
}

// A blank is no separator, so `calls()` gives the entry back as a single word.
void FakeTools::note(const std::string& entry) const {
  std::ofstream(calls_, std::ios::app) << entry << "\n";
}

std::vector<std::vector<std::string>> FakeTools::calls() const {
  // With no file, as before the first call or after `forget_calls()`, the list is simply empty.
  std::ifstream in(calls_);
  std::vector<std::vector<std::string>> out;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> words;
    std::stringstream fields(line);
    for (std::string word; std::getline(fields, word, SEPARATOR);) words.push_back(word);
    out.push_back(words);
  }
  return out;
}

void FakeTools::forget_calls() const {
  std::error_code ignored;
  fs::remove(calls_, ignored);
}

// `dir` must stay declared before `tools` in the class, since members are built in that order and
// the tools need its path.
FakeMac::FakeMac(const std::string& bundle_name) : tools(dir.path()) {
  tools.add("open", "usr/bin/open");
  tools.add("defaults", "usr/bin/defaults");
  tools.add("fdesetup", "usr/bin/fdesetup");
  // `cp -R` gives the copy the target's name only if the target does not exist yet; otherwise it
  // would put the bundle inside it.
  tools.add("ditto", "usr/bin/ditto", "cp -R \"$1\" \"$2\"");
  // Only recorded: giving files to root would need rights that a test run lacks.
  tools.add("chown", "usr/sbin/chown");
  tools.add("chmod", "bin/chmod", "/bin/chmod \"$@\"");
  tools.add("launchctl", "bin/launchctl");
  tools.add("osascript", "usr/bin/osascript");
  fs::create_directories(root() / "Library/LaunchAgents");

  bundle = root() / "Applications" / bundle_name;
  write_script(bundle / "Contents/MacOS/tovanel", "exit 0\n");
  std::ofstream(bundle / "Contents/Info.plist") << "<plist/>\n";
  identity = root() / "Users/ann/Library/Application Support/Tovanel/remote-desktop-host.json";
  fs::create_directories(identity.parent_path());
  std::ofstream(identity)
      << "{\n  \"id\": \"123456789\",\n  \"secret\": \"ab\",\n  \"fixed\": null,\n  \"fixed_id\": null\n}";
}

std::unique_ptr<platform::System> FakeMac::system(const fs::path& executable) const {
  platform::MacSystemConfig config;
  config.root = root();
  config.executable = executable.empty() ? bundle / "Contents/MacOS/tovanel" : executable;
  // The system keeps this pointer in its callback, so the `FakeMac` must outlive it.
  const FakeTools* tools_ = &tools;
  config.request_screen_capture = [tools_] { tools_->note("request screen capture"); };
  return platform::make_mac_system(std::move(config));
}

}  // namespace tovanel::testsupport
