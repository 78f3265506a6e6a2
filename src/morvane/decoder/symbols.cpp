// The symbol stage: Huffman symbols, 50 per selector, through the run
// (RUNA/RUNB) and move-to-front stages into the Burrows-Wheeler vector.
#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "morvane/decoder/move_to_front.hpp"
#include "morvane/decoder/stages.hpp"

namespace morvane::decoder::stages {
namespace {

inline constexpr std::uint16_t kRunB = 1;       // RUNA is 0
inline constexpr unsigned kMaxRunSymbols = 31;  // a 32nd run symbol in a row overflows
// A whole group read with unchecked 8-byte loads needs this many bytes at the
// group's first byte: 50 codes of at most 20 bits, plus the last load.
inline constexpr std::uint64_t kGroupBytes = kGroupSize * kMaxCodeLength / 8 + 8 + 1;

// A pending run at least this long is written only if the block is still
// wanted: a few header bits can ask for a run that fills the whole block.
inline constexpr std::uint64_t kLongRun = 4096;  // symbols

// What a symbol did: Next goes on; BadCode is a bit pattern no code uses.
enum class Step : std::uint8_t { Next, End, Overflow, Invalid, BadCode, Abandoned };

// Writes a run of `run` entries of `byte` into tt, which has room for
// `room` >= run. Most runs are short: with room for it, a run of up to 16
// is written as four fixed 16-byte stores, with no branch on its length
// (entries past the run are overwritten by the symbols that follow).
[[gnu::always_inline]] inline void write_run(std::uint32_t* tt, std::uint64_t run, std::uint8_t byte,
                                             std::uint64_t room) {
#if defined(__SSE2__)
  constexpr std::uint64_t kShortRun = 16;
  if (run <= kShortRun && room >= kShortRun) [[likely]] {
    const __m128i bytes = _mm_set1_epi32(byte);
    for (std::size_t i = 0; i < kShortRun; i += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(tt + i), bytes);
    return;
  }
#else
  (void)room;
#endif
  std::fill_n(tt, run, byte);
}

// Adds a run of `run` entries of `byte` from entry `at` to the chunk counts:
// one addition, or one per chunk when the run crosses a chunk's end.
[[gnu::always_inline]] inline void count_run(std::uint16_t* counts, std::uint32_t at, std::uint32_t run,
                                             std::uint8_t byte) {
  for (;;) {
    const std::uint32_t room = kCountChunk - (at & (kCountChunk - 1));
    std::uint16_t& count = counts[(at >> kCountShift) * kChunkCounts + byte];
    if (run <= room) [[likely]] {
      count = static_cast<std::uint16_t>(count + run);
      return;
    }
    count = static_cast<std::uint16_t>(count + room);
    at += room;
    run -= room;
  }
}

// The loop twice: with 16-byte move-to-front steps for any processor, and
// with 32-byte ones built for AVX2, which runs where wide_moves() says so.
namespace narrow {
#define MORVANE_SYMBOLS_TARGET
#define MORVANE_SYMBOLS_MOVE move_to_front
#include "morvane/decoder/symbols_loop.inc"
#undef MORVANE_SYMBOLS_MOVE
#undef MORVANE_SYMBOLS_TARGET
}  // namespace narrow

#if defined(__x86_64__)
namespace wide {
#define MORVANE_SYMBOLS_TARGET [[gnu::target("avx2")]]
#define MORVANE_SYMBOLS_MOVE move_to_front_avx2
#include "morvane/decoder/symbols_loop.inc"
#undef MORVANE_SYMBOLS_MOVE
#undef MORVANE_SYMBOLS_TARGET
}  // namespace wide
#endif

}  // namespace

Result<std::uint32_t> decode_symbols(Bits& bits, const CodingTables& tables, MtfList& mtf, std::uint32_t* tt,
                                     std::uint16_t* counts, std::uint32_t max_symbols, const Wanted& wanted,
                                     std::uint32_t& written) {
#if defined(__x86_64__)
  if (wide_moves()) {
    if (counts != nullptr) return wide::decode_all<true>(bits, tables, mtf, tt, counts, max_symbols, wanted, written);
    return wide::decode_all<false>(bits, tables, mtf, tt, nullptr, max_symbols, wanted, written);
  }
#endif
  if (counts != nullptr) return narrow::decode_all<true>(bits, tables, mtf, tt, counts, max_symbols, wanted, written);
  return narrow::decode_all<false>(bits, tables, mtf, tt, nullptr, max_symbols, wanted, written);
}

}  // namespace morvane::decoder::stages
