#pragma once
// The file operations of the transfer tasks: plain POSIX calls that run on the runtime's
// blocking pool, with errors that carry the system's own text and number.

#include "core/error.hpp"
#include "core/runtime.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <span>
#include <type_traits>
#include <utility>

namespace tovanel::media {

// "No such file or directory (os error 2)".
core::Error os_error(int err);

// An open file descriptor, closed when dropped.
class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(OpenFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OpenFile& operator=(OpenFile&& o) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() { close(); }

  int fd() const { return fd_; }
  void close();

 private:
  int fd_ = -1;
};

// Creates a new file for writing with the permission bits 0666 before the umask. Never opens
// an existing file and never follows a symbolic link.
core::Result<OpenFile> create_new_file(const std::filesystem::path& path);

// Opens a file for reading without waiting on a named pipe or device that has no writer.
core::Result<OpenFile> open_for_reading(const std::filesystem::path& path);

// Writes all of `bytes`, going on after partial writes and interruptions.
core::Status write_all(const OpenFile& file, std::span<const std::uint8_t> bytes);

// Reads once; fewer bytes than asked, and 0 at the end of the file, are no error.
core::Result<std::size_t> read_some(const OpenFile& file, std::span<std::uint8_t> into);

// Moves `from` to `to` without replacing a file that exists at `to`. Gives 0, or the error
// number (EEXIST when `to` is taken).
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Runs `fn` (which gives a Result) on the blocking pool. Work that throws gives "background
// task failed"; cancelling the waiting coroutine before the work started passes through as
// operation_aborted, and work that has started is waited for (see `Runtime::run_blocking`), so
// no file step is still under way once its waiter goes on.
//
// GCC 12 miscompiles a temporary lambda or aggregate that lives across a co_await (its
// captured strings end up pointing into a stale copy), so callers name the lambda first and
// move it in; the same holds for every such value in these coroutines.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_file_work(core::Runtime& runtime, F fn) {
  using R = std::invoke_result_t<F>;
  try {
    auto out = co_await runtime.run_blocking(std::move(fn));
    co_return std::move(out);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
  }
  co_return R(core::Error("background task failed"));
}

}  // namespace tovanel::media
