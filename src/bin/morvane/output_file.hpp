// Output files that never hold partial data under their final name: a
// temporary file beside the target, moved onto it once complete and given the
// input's time and mode.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>

#include "morvane/io_error.hpp"
#include "morvane/unique_fd.hpp"

namespace morvane::cli {

// ".tmp" and this many random letters or digits.
inline constexpr std::string_view kTempPrefix = ".tmp";
inline constexpr std::size_t kTempRandomChars = 6;
// Fresh names tried before creation gives up.
inline constexpr int kTempAttempts = 1 << 16;

// A temporary file moved onto its target and still open. Until close() has
// found it complete, a terminating signal removes it, as it would have removed
// the temporary file: the target never keeps data that may be incomplete.
class PlacedFile {
 public:
  PlacedFile(PlacedFile&& other) noexcept : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}
  PlacedFile& operator=(PlacedFile&&) = delete;
  // Without close(), as after a failure to copy the input's time or mode, the
  // file stays in place and is no longer removed by a signal.
  ~PlacedFile() { keep(); }

  int get() const { return fd_.get(); }

  // Closes the file; a failure, which may be a write that was lost, removes
  // it from its target name and is returned.
  std::expected<void, IoError> close();

 private:
  friend class TempFile;
  PlacedFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  void keep();

  std::string path_;
  UniqueFd fd_;
};

// A new file, created exclusively with permission bits 0600 (before the umask),
// and removed again unless it is moved onto its target.
class TempFile {
 public:
  static std::expected<TempFile, IoError> create_in(const std::string& dir);
  TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() { discard(); }

  const std::string& path() const { return path_; }

  // The writer contract of a decode; nothing is buffered, so flush does nothing.
  std::expected<void, IoError> write_all(std::span<const std::uint8_t> bytes);
  std::expected<void, IoError> flush() { return {}; }

  // Moves the file onto `target`: with `replace` by a rename that replaces any
  // file there, otherwise only if nothing is there (AlreadyExists if something
  // is). Returns the moved file, still open; on failure the temporary file is
  // removed.
  std::expected<PlacedFile, IoError> persist(const std::string& target, bool replace);

 private:
  TempFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  void discard();

  std::string path_;
  UniqueFd fd_;
};

// The input's modification time (to the nanosecond; access time untouched) and
// then its permission bits, applied through the moved output's descriptor.
// The set-user-ID bit is dropped unless the output has the input's owner, the
// set-group-ID bit unless it has the input's group.
std::expected<void, IoError> copy_time_and_mode(int output_fd, const std::string& input);

// For an output with no input file (standard input): the permission bits a
// newly created file gets, 0666 less the umask, in place of the temporary
// file's 0600.
std::expected<void, IoError> give_new_file_mode(int output_fd);

}  // namespace morvane::cli
