// Move-to-front on a block's list of byte values (256 bytes of room, front
// first): the byte at a position goes to the front and every byte before it
// moves up one place. The list is moved in vector steps from the chunk that
// holds the position down to the front, each chunk taking its lowest byte from
// the top of the chunk below, so the common small positions cost one step and
// no call, and no step branches on which chunk it is. Binary and incompressible
// data move bytes from far down the list at most symbols: where the processor
// has AVX2, 32-byte steps halve the steps of the 16-byte ones.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morvane::decoder {

// Whether move_to_front_avx2 may run: the processor has AVX2, and the build
// does not keep to 16-byte steps (MORVANE_NARROW_VECTORS, which lets a test
// run on a machine with AVX2 cover the 16-byte steps too).
bool wide_moves();

// Moves list[position] to the front and returns it, in 16-byte steps.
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

#if defined(__x86_64__)

// A 32-byte chunk moved up one byte, its lowest byte from the top of `below`;
// the lower 16-byte half takes its lowest byte from the top of below's upper
// half, the upper half from the top of v's lower half.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i shift_in_avx2(__m256i v, __m256i below) {
  return _mm256_alignr_epi8(v, _mm256_permute2x128_si256(below, v, 0x21), 15);
}

// The same move in 32-byte steps; only where wide_moves() says so, and
// inlined only into functions built for AVX2.
[[gnu::target("avx2"), gnu::always_inline]] inline std::uint8_t move_to_front_avx2(std::uint8_t* list,
                                                                                 unsigned position) {
  __m256i* const chunks = reinterpret_cast<__m256i*>(list);  // unaligned: loadu and storeu only
  const std::uint8_t byte = list[position];
  const __m256i front = _mm256_insert_epi8(_mm256_setzero_si256(), static_cast<char>(byte), 31);
  const unsigned top = position / 32;
  // The top chunk keeps its bytes above `position`.
  const __m256i index = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                         21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
  const __m256i keep = _mm256_cmpgt_epi8(index, _mm256_set1_epi8(static_cast<char>(position % 32)));
  const __m256i v = _mm256_loadu_si256(chunks + top);
  __m256i below = top == 0 ? front : _mm256_loadu_si256(chunks + top - 1);
  _mm256_storeu_si256(chunks + top, _mm256_blendv_epi8(shift_in_avx2(v, below), v, keep));
  if (top == 0) return byte;
  for (unsigned chunk = top - 1; chunk != 0; --chunk) {
    const __m256i next = _mm256_loadu_si256(chunks + chunk - 1);
    _mm256_storeu_si256(chunks + chunk, shift_in_avx2(below, next));
    below = next;
  }
  _mm256_storeu_si256(chunks, shift_in_avx2(below, front));
  return byte;
}

#endif

}  // namespace morvane::decoder
