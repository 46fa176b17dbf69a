/*
 * Takes CPU and memory figures from getrusage and Linux's /proc, and picks percentiles from a
 * sample. The CPU figures are running totals, so the cost of a stretch of work is the difference
 * between two readings.
 */
#include "process_figures.hpp"

#include "failure.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace tovanel::bench {

namespace {

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

}  // namespace

double own_cpu(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double process_cpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks; the fields after it are plain numbers.
  const auto close = text.rfind(')');
  // A process that has gone leaves the text empty, which ends here too.
  if (close == std::string::npos) give_up("cannot read /proc/" + std::to_string(pid) + "/stat");
  // Steps over the bracket and a blank: "42 (a b) S 1" leaves "S 1".
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name: state (field 3) ... utime is field 14, stime field 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // The fields count clock ticks: at 100 a second, 250 ticks are 2.5 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double peak_mib(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  // Reached when the file cannot be opened or has no such line.
  give_up("no VmHWM for process " + pid);
}

void reset_own_peak() {
  std::ofstream out("/proc/self/clear_refs");
  // Linux takes 5 as "set the peak to the present resident size", so the new peak does not start
  // from zero.
  out << "5";
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Rounds to the nearest index: for 10 values, 0.95 gives 9.05, so index 9.
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

}  // namespace tovanel::bench
