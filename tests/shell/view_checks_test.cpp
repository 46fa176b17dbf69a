// The window-less viewer's success conditions on transfers and its time-out.
#include "shell/view_checks.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace std::chrono_literals;
using tovanel::media::TransferEntry;
using tovanel::media::TransferState;
using tovanel::shell::past_timeout;
using tovanel::shell::transfers_allow_success;

namespace {

TransferEntry row(bool incoming, TransferState state) {
  TransferEntry e;
  e.name = "a.txt";
  e.incoming = incoming;
  e.state = std::move(state);
  return e;
}

}  // namespace

TEST(ViewChecks, TransfersAllowSuccess) {
  const auto done_in = row(true, TransferState::done());
  const auto done_out = row(false, TransferState::done());
  const auto failed_out = row(false, TransferState::failed("The other side refused the file"));
  const auto active_in = row(true, TransferState::active());
  struct Case {
    std::vector<TransferEntry> rows;
    bool sent_file;
    std::size_t expected;
    bool ok;
  };
  const std::vector<Case> cases = {
      {{}, false, 0, true},
      {{}, true, 0, false},           // the file to send has no row yet
      {{failed_out}, true, 0, true},  // a failed send no longer holds success back
      {{done_out}, true, 0, true},
      {{done_in}, false, 2, false},  // one of two expected files
      {{done_in, done_in}, false, 2, true},
      {{done_in, active_in}, false, 1, false},  // a row still active holds success back
      {{done_out, done_in}, true, 1, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(transfers_allow_success(cases[i].rows, cases[i].sent_file, cases[i].expected), cases[i].ok)
        << "case " << i;
}

TEST(ViewChecks, TimeOutCountsWholeSeconds) {
  EXPECT_FALSE(past_timeout(0ns, 0));
  EXPECT_TRUE(past_timeout(1ns, 0));
  EXPECT_FALSE(past_timeout(30s, 30));
  EXPECT_TRUE(past_timeout(30s + 1ms, 30));
  EXPECT_TRUE(past_timeout(31s, 30));
  EXPECT_FALSE(past_timeout(1000h, std::numeric_limits<std::uint64_t>::max()));
}
