// Small blocks gathered into larger writes: an input of many tiny streams
// would otherwise cost one system call per block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "morvane/io_error.hpp"
#include "morvane/writer.hpp"

namespace morvane::cli {

// Large enough that a system call is cheap against the copying it spares,
// small enough to stay in cache and to hold little output back from a reader.
inline constexpr std::size_t kWriteBufferBytes = 256 * 1024;

// One buffer in front of `inner`, taken at the first call that fits into it.
template <Writer W>
class BufferedWriter {
 public:
  explicit BufferedWriter(W& inner) : inner_(inner) {}

  // Bytes that do not fit beside the buffered ones first send those on; then
  // they join the buffer, or go straight through when they would fill it
  // alone.
  std::expected<void, IoError> write_all(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kWriteBufferBytes - buffer_.size()) {
      if (auto written = write_buffered(); !written) return written;
      if (bytes.size() >= kWriteBufferBytes) return inner_.write_all(bytes);
    }
    if (buffer_.capacity() == 0) buffer_.reserve(kWriteBufferBytes);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }

  // Sends the buffered bytes on. The buffer is emptied even when that fails:
  // nothing after a failed write is written.
  std::expected<void, IoError> write_buffered() {
    if (buffer_.empty()) return {};
    auto written = inner_.write_all(buffer_);
    buffer_.clear();
    return written;
  }

  std::expected<void, IoError> flush() {
    if (auto written = write_buffered(); !written) return written;
    return inner_.flush();
  }

 private:
  W& inner_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace morvane::cli
