#pragma once
// Sends every log line of this process to a private file, so a test can read what was logged.

#include "core/log.hpp"
#include "support/process.hpp"

#include <fstream>
#include <iterator>
#include <string>

namespace tovanel::testsupport {

class LogCapture {
 public:
  explicit LogCapture(const char* filter = "error,tovanel=info") : path_(dir_.path() + "/log") {
    auto f = core::LogFilter::parse(filter);
    core::LogOptions options;
    options.color = false;
    options.file = path_;
    if (!f || !core::init_logging(*f, options)) throw std::runtime_error("could not capture the log");
  }
  std::string text() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::size_t count(const std::string& needle) const {
    std::string t = text();
    std::size_t n = 0;
    for (auto p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
    return n;
  }

 private:
  TempDir dir_;
  std::string path_;
};

}  // namespace tovanel::testsupport
