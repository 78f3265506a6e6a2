/*
 * Reports whether the 32-byte AVX2 moves may run; on x86-64 the processor is asked once, on first
 * call, and the answer is kept.
 */
#include "morvane/decoder/move_to_front.hpp"

namespace morvane::decoder {

bool wide_moves() {
#if defined(__x86_64__) && !defined(MORVANE_NARROW_VECTORS)
  static const bool has_avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has_avx2;
#else
  // Other targets, and builds with MORVANE_NARROW_VECTORS, always keep to 16-byte steps.
  return false;
#endif
}

}  // namespace morvane::decoder
