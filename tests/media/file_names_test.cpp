/*
 * Turns names that come from outside into names a folder can take, and checks each stage on its
 * own. The cleaning functions work on the string alone, so their tests are plain tables of input
 * and output. unique_path also looks at the disk: its tests make files or links in a temporary
 * folder between calls and expect the next answer to move past them. The name it picks must leave
 * room for the suffix that partial_path appends, which ties the length limits of the two together.
 */
#include "media/file_names.hpp"

#include "support/process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

using namespace tovanel::media;
using tovanel::testsupport::TempDir;

namespace {

// The stream is a temporary and closes at the end of the statement, so the file is on disk before
// the next unique_path call looks for it.
void touch(const std::filesystem::path& p) {
  std::ofstream(p) << "x";
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

TEST(ReceivedFileName, Rules) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Both kinds of slash separate folders and only the last part counts: "a/b\.." leaves "..", and
  // with the dots trimmed nothing remains, which becomes "file". Device names match in any letter
  // case on the part before the first dot, so "Com1.tar.gz" gets a "_" while "COM10", "LPT" and
  // ".con" stay. Each byte that is not valid UTF-8 turns into one U+FFFD.
  const Case cases[] = {
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\a\\notes.txt", "notes.txt"},
      {"folder/", "file"},
      {"..", "file"},
      {".", "file"},
      {"", "file"},
      {"...", "file"},
      {"notes...", "notes"},
      {"a<b>:c.txt", "a_b__c.txt"},
      {"\tname\t", "_name_"},  // control characters become "_" before trimming
      {"  report.pdf  ", "report.pdf"},
      {"\u00A0x.txt\u00A0", "x.txt"},
      {"a\nb\x7F\u0085.txt", "a_b__.txt"},
      {"x|y?z*\"q\".bin", "x_y_z__q_.bin"},
      {"con.txt", "_con.txt"},
      {"Com1.tar.gz", "_Com1.tar.gz"},
      {"nul", "_nul"},
      {"lpt9", "_lpt9"},
      {"COM10", "COM10"},
      {"console", "console"},
      {"LPT", "LPT"},
      {".con", ".con"},
      {".bashrc", ".bashrc"},
      {"a/b\\..", "file"},
      {"\xFF\xFE.txt", "\uFFFD\uFFFD.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(received_file_name(c.in), c.out) << c.in;
}

TEST(ReceivedFileName, KeepsAtMost200Characters) {
  EXPECT_EQ(received_file_name(std::string(250, 'a')), std::string(200, 'a'));
  // 199 letters and ".txt" are 203 characters. The cut at 200 leaves the bare dot, which stays, so
  // trailing dots are trimmed before the cut and not after it.
  EXPECT_EQ(received_file_name(std::string(199, 'a') + ".txt"), std::string(199, 'a') + ".");
  // "é" takes two bytes in UTF-8, so the 200 that remain are 400 bytes: this limit counts
  // characters, not bytes.
  EXPECT_EQ(received_file_name(repeat("\u00E9", 250)), repeat("\u00E9", 200));
}

TEST(SanitizeFileName, KeepsTheNumberOfCharacters) {
  // Slashes are replaced here like other forbidden characters instead of splitting off folders:
  // four characters in, four out.
  EXPECT_EQ(sanitize_file_name("\u00E9/\\\x01"), "\u00E9___");
}

TEST(UniquePath, CountsPastTakenNamesAndPartialFiles) {
  TempDir dir;
  const std::filesystem::path d = dir.path();
  EXPECT_EQ(unique_path(d, "photo.jpg"), d / "photo.jpg");
  touch(d / "photo.jpg");
  EXPECT_EQ(unique_path(d, "photo.jpg"), d / "photo (2).jpg");
  touch(d / "photo (2).jpg.part");
  // "photo (2).jpg" itself does not exist, but its partial file does. Handing the name out would
  // let two transfers write to the same partial file, so the counter goes on to 3.
  EXPECT_EQ(unique_path(d, "photo.jpg"), d / "photo (3).jpg");

  touch(d / "only.jpg.part");
  EXPECT_EQ(unique_path(d, "only.jpg"), d / "only (2).jpg");

  for (const char* name : {".bashrc", "archive.tar.gz", "README"}) touch(d / name);
  // The counter goes in front of the last extension. A leading dot starts no extension, so for
  // ".bashrc" it goes at the end.
  EXPECT_EQ(unique_path(d, ".bashrc"), d / ".bashrc (2)");
  EXPECT_EQ(unique_path(d, "archive.tar.gz"), d / "archive.tar (2).gz");
  EXPECT_EQ(unique_path(d, "README"), d / "README (2)");
}

TEST(UniquePath, SymbolicLinksCountAsTakenEvenWhenDangling) {
  TempDir dir;
  const std::filesystem::path d = dir.path();
  // An existence check that follows links would report this one as absent, so the link itself has
  // to be looked at.
  ASSERT_EQ(::symlink("/nonexistent/target", (d / "a.txt").c_str()), 0);
  ASSERT_EQ(::symlink("/tmp", (d / "b.txt.part").c_str()), 0);
  EXPECT_EQ(unique_path(d, "a.txt"), d / "a (2).txt");
  EXPECT_EQ(unique_path(d, "b.txt"), d / "b (2).txt");
}

TEST(UniquePath, LongNamesFitWithCounterAndPartialSuffix) {
  TempDir dir;
  const std::filesystem::path d = dir.path();
  // 200 three-byte characters are 600 bytes: far beyond the 255 a file name may have.
  const std::string name = received_file_name(repeat("\u6587", 196) + ".pdf");
  const auto first = unique_path(d, name);
  const std::string first_name = first.filename().string();
  EXPECT_LE(first_name.size() + partial_suffix.size(), file_name_max_bytes);
  EXPECT_TRUE(first_name.ends_with("\u6587.pdf")) << first_name;  // cut between characters, extension kept
  touch(first);
  // touch reports no failure, so this is what proves that the file system accepted a name of this
  // length.
  ASSERT_TRUE(std::filesystem::exists(first));
  // With 5 of the 255 bytes kept for ".part", 250 remain: at most 82 three-byte characters before
  // ".pdf", and at most 80 once " (2)" is added. The stem therefore has to be cut again for the
  // counter.
  const std::string second = unique_path(d, name).filename().string();
  EXPECT_LE(second.size() + partial_suffix.size(), file_name_max_bytes);
  EXPECT_TRUE(second.ends_with("\u6587 (2).pdf")) << second;
  EXPECT_NE(second, first_name);

  // An extension too long to keep: the whole name is cut instead.
  const std::string odd = "a." + repeat("\u6587", 199);
  const auto odd_first = unique_path(d, odd);
  EXPECT_LE(odd_first.filename().string().size() + partial_suffix.size(), file_name_max_bytes);
  touch(odd_first);
  ASSERT_TRUE(std::filesystem::exists(odd_first));
  const std::string odd_second = unique_path(d, odd).filename().string();
  EXPECT_LE(odd_second.size() + partial_suffix.size(), file_name_max_bytes);
  EXPECT_TRUE(odd_second.ends_with(" (2)")) << odd_second;
}

TEST(PartialPath, AddsTheSuffixInTheSameFolder) {
  EXPECT_EQ(partial_path("/d/photo (2).jpg"), std::filesystem::path("/d/photo (2).jpg.part"));
}
