// The symbol stage: Huffman symbols, 50 per selector, through the run
// (RUNA/RUNB) and move-to-front stages into the Burrows-Wheeler vector.
#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Moves the byte at `position` of the 256-byte list to the front: every byte
// before it moves up one place. In 16-byte vector steps from the top chunk
// down, each chunk taking its lowest byte from the top of the chunk below, so
// the common small positions cost one step and no call, and no step branches
// on which chunk it is.
[[gnu::always_inline]] inline std::uint8_t move_to_front(std::uint8_t* list, unsigned position) {
  const std::uint8_t byte = list[position];
#if defined(__SSE2__)
  const auto load = [&](unsigned at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(list + at)); };
  const auto store = [&](unsigned at, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(list + at), v); };
  // A chunk moved up one byte, its lowest byte from the top of `below`.
  const auto shift_in = [](__m128i v, __m128i below) {
    return _mm_or_si128(_mm_slli_si128(v, 1), _mm_srli_si128(below, 15));
  };
  const __m128i front = _mm_slli_si128(_mm_cvtsi32_si128(byte), 15);  // the moved byte, as a chunk's top
  const unsigned top = position & ~15u;
  // The top chunk keeps its bytes above `position`.
  const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i keep = _mm_cmpgt_epi8(index, _mm_set1_epi8(static_cast<char>(position - top)));
  const __m128i v = load(top);
  __m128i below = top == 0 ? front : load(top - 16);
  store(top, _mm_or_si128(_mm_and_si128(keep, v), _mm_andnot_si128(keep, shift_in(v, below))));
  if (top == 0) return byte;
  for (unsigned chunk = top - 16; chunk != 0; chunk -= 16) {
    const __m128i next = load(chunk - 16);
    store(chunk, shift_in(below, next));
    below = next;
  }
  store(0, shift_in(below, front));
#else
  std::memmove(list + 1, list, position);
  list[0] = byte;
#endif
  return byte;
}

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

// The stage between symbols; kCount: whether it counts the chunks' bytes.
template <bool kCount>
struct State {
  std::uint32_t* tt;  // each entry gets its byte (bits 0..7, see inverse.cpp)
  std::uint16_t* counts;  // and counts in its chunk's counter of that byte
  std::uint8_t* mtf;
  const Wanted* wanted;
  std::uint64_t run;
  std::uint32_t n;
  std::uint32_t max_symbols;
  unsigned run_symbols;
  unsigned mtf_size;
  // The counters of the chunk that holds entry n, as long as n < row_end
  // (the chunk's end or max_symbols): a literal's count is one increment.
  std::uint16_t* row;
  std::uint32_t row_end;

  // Applies one symbol. Errors are reported by the caller at the cursor,
  // which stands right after the symbol's code.
  [[gnu::always_inline]] inline Step apply(std::uint32_t symbol) {
    if (symbol <= kRunB) {
      if (run_symbols == kMaxRunSymbols) return Step::Overflow;
      run += std::uint64_t{symbol + 1u} << run_symbols;
      ++run_symbols;
      return run > max_symbols ? Step::Overflow : Step::Next;
    }
    if (run > 0) {
      if (n + run > max_symbols) return Step::Overflow;
      if (run >= kLongRun && !(*wanted)()) [[unlikely]] return Step::Abandoned;
      const std::uint8_t byte = mtf[0];
      write_run(tt + n, run, byte, max_symbols - n);
      if constexpr (kCount) count_run(counts, n, static_cast<std::uint32_t>(run), byte);
      n += static_cast<std::uint32_t>(run);
      run = 0;
      run_symbols = 0;
    }
    const unsigned position = symbol - 1u;
    if (position >= mtf_size) return position == mtf_size ? Step::End : Step::Invalid;
    if (n >= row_end) [[unlikely]] {
      if (n >= max_symbols) return Step::Invalid;
      if constexpr (kCount) {
        row = counts + (n >> kCountShift) * kChunkCounts;
        row_end = std::min((n | (kCountChunk - 1)) + 1, max_symbols);
      } else {
        row_end = max_symbols;
      }
    }
    const std::uint8_t byte = move_to_front(mtf, position);
    if constexpr (kCount) ++row[byte];
    tt[n++] = byte;
    return Step::Next;
  }
};

// One whole group of symbols, read with unchecked 8-byte loads: the caller
// has made sure that the group lies at least kGroupBytes before the end of
// the input, so every load stays inside it and no code can run out of bits.
// Gives the same symbols and error positions as the checked path. Returns
// Next once the group is done, else the step that stopped it, with `pos`
// right after the code that did.
template <bool kCount>
Step fast_group(State<kCount>& shared, const Huffman& table, const std::uint8_t* data, std::uint64_t& pos_io) {
  // Copies that the compiler keeps in registers for the whole group (the
  // stores into tt would otherwise force the shared ones to memory).
  State<kCount> state = shared;
  std::uint64_t pos = pos_io;
  Step step = Step::Next;
  const FastEntry* const fast = table.fast_table();
  const auto load = [&] { return load_be64(data + (pos >> 3)) << (pos & 7); };
  // Five codes per load: a load gives at least 57 bits, and a fast lookup
  // needs kFastBits of them after up to four short codes of at most
  // kFastBits each. A longer code loads again at its own first bit before
  // the walk, which then has all of its at most kMaxCodeLength bits in view.
  constexpr unsigned kCodesPerLoad = 5;
  static_assert(kGroupSize % kCodesPerLoad == 0 && kCodesPerLoad * kFastBits <= 57 && kMaxCodeLength <= 57);
  for (unsigned i = 0; i < kGroupSize && step == Step::Next; i += kCodesPerLoad) {
    std::uint64_t window = load();
    for (unsigned k = 0; k < kCodesPerLoad; ++k) {
      const FastEntry short_code = fast[window >> (64 - kFastBits)];
      unsigned symbol = short_code & kFastSymbolMask;
      unsigned len = short_code >> kFastLengthShift;
      if (short_code == 0) [[unlikely]] {
        window = load();
        const std::uint32_t entry = table.walk(window);
        len = (entry >> kEntryLengthShift) & 0xFF;
        if (entry & kEntryInvalid) {
          pos += len;
          step = Step::BadCode;
          break;
        }
        symbol = entry & 0xFFFF;
      }
      pos += len;
      window <<= len;
      step = state.apply(symbol);
      if (step != Step::Next) [[unlikely]] break;
    }
  }
  shared = state;
  pos_io = pos;
  return step;
}

template <bool kCount>
Result<std::uint32_t> decode_all(Bits& bits, const CodingTables& tables, MtfList& mtf, std::uint32_t* tt,
                                 std::uint16_t* counts, std::uint32_t max_symbols, const Wanted& wanted,
                                 std::uint32_t& written) {
  State<kCount> state{tt, counts, mtf.bytes.data(), &wanted, 0, 0, max_symbols, 0, mtf.size, counts, 0};
  written = 0;
  const std::uint8_t* const data = bits.data().data();
  const std::uint64_t size = bits.data().size();
  std::uint64_t pos = bits.pos();
  // Every way out reports what was written so far, and leaves the cursor
  // where the symbols stopped (the reader's cost follows both).
  const auto failure = [&](Step step) {
    written = state.n;
    bits.set_pos(pos);
    const DecodeError kind = step == Step::Overflow  ? DecodeError::BlockOverflow
                             : step == Step::BadCode ? DecodeError::InvalidHuffman
                                                     : DecodeError::InvalidBlock;
    return fail(Error::decode(pos, kind));
  };
  const auto abandoned = [&] {
    written = state.n;
    bits.set_pos(pos);
    return kAbandoned;
  };
  const auto ended = [&] {
    written = state.n;
    return state.n;
  };

  for (std::size_t group = 0;; ++group) {
    if (group == tables.selectors.size()) return failure(Step::Invalid);
    if (!wanted()) [[unlikely]] return abandoned();
    const Huffman& table = tables.tables[tables.selectors[group]];
    if ((pos >> 3) + kGroupBytes <= size) {
      const Step step = fast_group(state, table, data, pos);
      if (step != Step::Next) [[unlikely]] {
        if (step == Step::Abandoned) return abandoned();
        if (step != Step::End) return failure(step);
        bits.set_pos(pos);
        return ended();
      }
    } else {
      // The tail of the input: every code through the checked decoder.
      for (unsigned i = 0; i < kGroupSize; ++i) {
        bits.set_pos(pos);
        auto symbol = table.decode(bits);
        if (!symbol) {
          written = state.n;
          return fail(std::move(symbol.error()));
        }
        pos = bits.pos();
        const Step step = state.apply(*symbol);
        if (step != Step::Next) {
          if (step == Step::Abandoned) return abandoned();
          if (step != Step::End) return failure(step);
          return ended();
        }
      }
    }
  }
}

}  // namespace

Result<std::uint32_t> decode_symbols(Bits& bits, const CodingTables& tables, MtfList& mtf, std::uint32_t* tt,
                                     std::uint16_t* counts, std::uint32_t max_symbols, const Wanted& wanted,
                                     std::uint32_t& written) {
  if (counts != nullptr) return decode_all<true>(bits, tables, mtf, tt, counts, max_symbols, wanted, written);
  return decode_all<false>(bits, tables, mtf, tt, nullptr, max_symbols, wanted, written);
}

}  // namespace morvane::decoder::stages
