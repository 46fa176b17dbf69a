#include "media/transfer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace tovanel::media;

TEST(FileFrame, BuildsAndReadsTheWireForm) {
  const std::vector<std::uint8_t> payload = {0xAA, 0xBB};
  const auto frame = build_frame(FileFrameKind::DATA, 0x01020304, payload);
  EXPECT_EQ(frame, (std::vector<std::uint8_t>{2, 1, 2, 3, 4, 0xAA, 0xBB}));
  EXPECT_EQ(build_frame(FileFrameKind::START, 1), (std::vector<std::uint8_t>{1, 0, 0, 0, 1}));

  const auto parsed = parse_frame(frame);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->kind, 2);
  EXPECT_EQ(parsed->file_id, 0x01020304u);
  EXPECT_EQ(std::vector<std::uint8_t>(parsed->payload.begin(), parsed->payload.end()), payload);

  const std::vector<std::uint8_t> end = {3, 0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_TRUE(parse_frame(end));
  EXPECT_EQ(parse_frame(end)->file_id, 0xFFFFFFFFu);
  EXPECT_TRUE(parse_frame(end)->payload.empty());
  for (std::size_t n = 0; n < 5; ++n) {
    EXPECT_FALSE(parse_frame(std::span(end.data(), n))) << n;
  }
}

TEST(TransferProgress, OperationsChangeTheFirstRowWithTheirId) {
  TransferProgress list;
  list.push({"a", "/a", TransferState::active(), 7, 0, 0, false});
  list.push({"b", "/b", TransferState::active(), 8, 10, 0, true});
  list.set_size(7, 100);
  list.set_done_bytes(7, 40);
  list.set_done(8);
  list.set_done(99);  // no such row: nothing changes
  list.set_failed(99, "lost");
  auto rows = list.snapshot();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (TransferEntry{"a", "/a", TransferState::active(), 7, 100, 40, false}));
  EXPECT_EQ(rows[1].state, TransferState::done());

  list.set_error(7,
                 tovanel::core::Error("No space left on device (os error 28)").context("cannot write file"));
  EXPECT_EQ(list.snapshot()[0].state,
            TransferState::failed("cannot write file: No space left on device (os error 28)"));

  list.push({"c", "/c", TransferState::active(), 9, 0, 0, false});
  list.fail_all_active("Connection closed");
  rows = list.snapshot();
  EXPECT_EQ(rows[0].state.text, "cannot write file: No space left on device (os error 28)");  // final already
  EXPECT_EQ(rows[1].state, TransferState::done());
  EXPECT_EQ(rows[2].state, TransferState::failed("Connection closed"));

  list.clear();
  EXPECT_TRUE(list.snapshot().empty());
}

// A peer that starts file after file cannot make the list grow without end: the oldest finished
// rows leave, the rows still in progress and the newest stay, and rows are still found by id.
TEST(TransferProgress, KeepsItsNewestFinishedRowsAndEveryActiveOne) {
  constexpr std::size_t most = TransferProgress::max_rows;
  TransferProgress list;
  const auto row = [](std::uint64_t id, TransferState state) {
    return TransferEntry{"f" + std::to_string(id), "/f", std::move(state), id, 10, 0, true};
  };
  list.push(row(1, TransferState::active()));  // older than every finished row
  for (std::uint64_t id = 2; id < 2 + 3 * most; ++id) {
    list.push(row(id, id % 2 ? TransferState::done() : TransferState::failed("cannot save file")));
    if (id == most) list.push(row(100'000, TransferState::active()));  // one in the middle
  }
  const std::uint64_t newest = 1 + 3 * most;
  auto rows = list.snapshot();
  ASSERT_EQ(rows.size(), most);
  EXPECT_EQ(rows.front().id, 1u);
  EXPECT_EQ(rows.back().id, newest);
  EXPECT_EQ(rows[1].id, 100'000u);
  // The finished rows kept are the newest ones, in the order they came.
  EXPECT_EQ(rows[2].id, newest - (most - 3));
  for (std::size_t i = 3; i < rows.size(); ++i) EXPECT_EQ(rows[i - 1].id + 1, rows[i].id) << i;

  // Rows are found by id: kept ones change, a row that has left is not brought back.
  list.set_done_bytes(1, 5);
  list.set_done(100'000);
  list.set_failed(2, "gone");
  rows = list.snapshot();
  ASSERT_EQ(rows.size(), most);
  EXPECT_EQ(rows.front().done, 5u);
  EXPECT_FALSE(std::any_of(rows.begin(), rows.end(), [](const TransferEntry& e) { return e.id == 2; }));
  // The middle row has finished: it is now the oldest finished row and leaves first.
  list.push(row(newest + 1, TransferState::active()));
  rows = list.snapshot();
  ASSERT_EQ(rows.size(), most);
  EXPECT_FALSE(std::any_of(rows.begin(), rows.end(), [](const TransferEntry& e) { return e.id == 100'000; }));
  EXPECT_EQ(rows.back().id, newest + 1);

  // Rows in progress never leave, even past the bound.
  TransferProgress busy;
  for (std::uint64_t id = 1; id <= most + 5; ++id) busy.push(row(id, TransferState::active()));
  EXPECT_EQ(busy.snapshot().size(), most + 5);
  busy.set_done(3);
  busy.push(row(most + 6, TransferState::active()));
  rows = busy.snapshot();
  EXPECT_EQ(rows.size(), most + 5);
  EXPECT_FALSE(std::any_of(rows.begin(), rows.end(), [](const TransferEntry& e) { return e.id == 3; }));
}

// Rows that share an id: the operations change the first one the list still holds, also once an
// earlier one has left it.
TEST(TransferProgress, RowsOfOneIdAreFoundAfterAnEarlierOneLeaves) {
  const auto row = [](std::uint64_t id, TransferState state) {
    return TransferEntry{"f" + std::to_string(id), "/f", std::move(state), id, 10, 0, true};
  };
  TransferProgress list;
  list.push(row(7, TransferState::done()));    // the oldest finished row: the first to leave
  list.push(row(8, TransferState::active()));  // stays; the later row of its id leaves
  list.push(row(8, TransferState::done()));
  list.push(row(7, TransferState::active()));
  for (std::uint64_t id = 100; id < 100 + TransferProgress::max_rows - 2; ++id)
    list.push(row(id, TransferState::done()));
  auto rows = list.snapshot();
  ASSERT_EQ(rows.size(), TransferProgress::max_rows);
  ASSERT_EQ(rows[0], row(8, TransferState::active()));
  ASSERT_EQ(rows[1], row(7, TransferState::active()));

  list.set_done_bytes(7, 5);
  list.set_failed(7, "cannot save file");
  list.set_done_bytes(8, 6);
  rows = list.snapshot();
  EXPECT_EQ(rows[0].done, 6u);
  EXPECT_EQ(rows[1].done, 5u);
  EXPECT_EQ(rows[1].state, TransferState::failed("cannot save file"));
}

// A row that has failed keeps its first reason; a done row can still fail (the other side could
// not save a file this side finished sending).
TEST(TransferProgress, AFailedRowKeepsItsFirstReason) {
  TransferProgress list;
  list.push({"a", "/a", TransferState::active(), 1, 0, 0, false});
  list.push({"b", "/b", TransferState::done(), 2, 0, 0, false});
  list.set_error(1, tovanel::core::Error("cannot read file"));
  list.set_failed(1, "The other computer could not save the file");
  list.set_failed(2, "The other computer could not save the file: disk full");
  list.set_failed(2, "The other computer could not save the file: another reason");
  const auto rows = list.snapshot();
  EXPECT_EQ(rows[0].state, TransferState::failed("cannot read file"));
  EXPECT_EQ(rows[1].state, TransferState::failed("The other computer could not save the file: disk full"));
}

// The other computer's reason is shown as it came, but only as text: valid UTF-8, one line, no
// control characters, at most 300 characters.
TEST(NotSaved, TheRowTextCarriesTheOtherSidesReasonMadeSafe) {
  const auto text = [](std::string_view reason) {
    return not_saved_text({reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()});
  };
  const std::string base = "The other computer could not save the file";
  EXPECT_EQ(text("cannot write file: No space left on device (os error 28)"),
            base + ": cannot write file: No space left on device (os error 28)");
  EXPECT_EQ(text(""), base);
  EXPECT_EQ(text(" \n\t "), base);
  EXPECT_EQ(text("\x01\x02"), base);
  EXPECT_EQ(text("two\nlines\x1b[31m\x7f"), base + ": twolines[31m");
  EXPECT_EQ(text("bad \xff byte"), base + ": bad \uFFFD byte");
  EXPECT_EQ(text(std::string(400, 'x')), base + ": " + std::string(300, 'x'));
  EXPECT_EQ(text(std::string(299, 'x') + "\u00e9\u00e9"), base + ": " + std::string(299, 'x') + "\u00e9");
}

TEST(TransferState, Describe) {
  EXPECT_EQ(describe(TransferState::active()), "Active");
  EXPECT_EQ(describe(TransferState::done()), "Done");
  EXPECT_EQ(describe(TransferState::failed("say \"no\"\\\n")), "Failed(\"say \\\"no\\\"\\\\\\n\")");
}

TEST(NextTransferId, IsUniqueAcrossThreads) {
  std::vector<std::uint64_t> ids[4];
  std::vector<std::thread> threads;
  for (auto& v : ids) {
    threads.emplace_back([&v] {
      for (int i = 0; i < 1000; ++i) v.push_back(next_transfer_id());
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::uint64_t> all;
  for (auto& v : ids) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.back() - all.front(), all.size() - 1);
}

TEST(StartInfo, WireForm) {
  EXPECT_EQ(write_start_info({"report.pdf", 48213}), "{\"name\":\"report.pdf\",\"size\":48213}");
  EXPECT_EQ(write_start_info({"say \"hi\"\n", 0}), "{\"name\":\"say \\\"hi\\\"\\n\",\"size\":0}");

  struct Case {
    std::string json;
    std::optional<StartInfo> info;  // none: refused
    std::string error = {};         // the start of the refusal's text
  };
  const Case cases[] = {
      {"{\"size\":10,\"name\":\"a.txt\",\"extra\":true}", StartInfo{"a.txt", 10}},
      {" [\"report.pdf\",48213] \n", StartInfo{"report.pdf", 48213}},
      {"{\"name\":\"x\",\"size\":18446744073709551615}", StartInfo{"x", 18446744073709551615ull}},
      {"{\"name\":\"a.txt\"}", std::nullopt, "missing field `size`"},
      {"{\"name\":\"a\",\"size\":-1}", std::nullopt, "invalid value"},
      {"{\"name\":\"a\",\"size\":1.5}", std::nullopt, "invalid type"},
      {"{\"name\":\"a\",\"name\":\"b\",\"size\":1}", std::nullopt, "duplicate field `name`"},
      {"[\"report.pdf\"]", std::nullopt, "invalid length 1, expected struct StartInfo with 2 elements"},
      {"{\"name\":\"a\",\"size\":1} x", std::nullopt, "trailing characters"},
      {"not json", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto read = read_start_info(c.json);
    if (c.info) {
      ASSERT_TRUE(read) << c.json << ": " << read.error().to_string();
      EXPECT_EQ(*read, *c.info);
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_TRUE(read.error().to_string().starts_with(c.error)) << read.error().to_string();
    }
  }
}
