// The decoding table of one canonical bzip2 Huffman code: a direct lookup of
// kFastBits bits for short codes and a canonical walk (limit / base / perm)
// for the longer ones and for the last bits of the input.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "morvane/decoder/bits.hpp"
#include "morvane/error.hpp"

namespace morvane::decoder {

inline constexpr unsigned kMaxCodeLength = 20;   // bits
// Bits looked up at once. The six tables of a block are used in turn, so they
// are kept small enough to stay in the first-level cache together.
inline constexpr unsigned kFastBits = 10;
inline constexpr std::size_t kFastEntries = std::size_t{1} << kFastBits;
// A fast entry (16 bits): symbol (bits 0..8) | code length << 9 (bits 9..12);
// 0 means no code of at most kFastBits bits is a prefix of the index.
using FastEntry = std::uint16_t;
inline constexpr unsigned kFastLengthShift = 9;
inline constexpr FastEntry kFastSymbolMask = (1u << kFastLengthShift) - 1;
static_assert(258 <= kFastSymbolMask + 1 && kFastBits < (1u << (16 - kFastLengthShift)));
// A lookup() result: symbol | code length << 16.
inline constexpr std::uint32_t kEntryLengthShift = 16;
// A lookup() result with this bit set names an invalid bit pattern; its
// length field is then the number of bits consumed before that was clear.
inline constexpr std::uint32_t kEntryInvalid = 1u << 31;

class Huffman {
 public:
  static Result<Huffman> build(std::span<const std::uint8_t> lengths, std::uint64_t bit_offset);

  // Reads one symbol at the cursor and advances past its code.
  Result<std::uint16_t> decode(Bits& bits) const;

  // The entry for the code at the top of `window`, which must hold at least
  // kMaxCodeLength valid bits: symbol | length << 16, or kEntryInvalid | the
  // bits consumed << 16 for a pattern no code uses.
  std::uint32_t lookup(std::uint64_t window) const {
    const FastEntry entry = fast_[window >> (64 - kFastBits)];
    if (entry != 0) [[likely]] return (entry & kFastSymbolMask) | (entry >> kFastLengthShift) << kEntryLengthShift;
    return walk(window);
  }
  // lookup() for a window whose fast entry is 0: a code longer than
  // kFastBits, or an invalid pattern.
  std::uint32_t walk(std::uint64_t window) const { return walk(window, walk_from_); }

  // The kFastEntries fast entries, indexed by the next kFastBits bits.
  const FastEntry* fast_table() const { return fast_.get(); }
  std::uint8_t min_len() const { return min_len_; }
  // The heap bytes the table holds.
  std::size_t storage_bytes() const { return kFastEntries * sizeof(FastEntry) + perm_.capacity() * sizeof(std::uint16_t); }
  std::uint8_t max_len() const { return max_len_; }

 private:
  Huffman() = default;
  // The canonical walk from codes of `len` bits up.
  std::uint32_t walk(std::uint64_t window, unsigned len) const;

  std::vector<std::uint16_t> perm_;
  std::unique_ptr<FastEntry[]> fast_;
  std::array<std::int32_t, kMaxCodeLength + 1> limit_{};
  std::array<std::int32_t, kMaxCodeLength + 1> base_{};
  std::uint8_t min_len_ = 0;
  std::uint8_t max_len_ = 0;
  std::uint8_t walk_from_ = 0;  // the shortest length a code missing from fast_ can have
};

}  // namespace morvane::decoder
