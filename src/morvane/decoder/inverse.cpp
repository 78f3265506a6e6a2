// The inverse Burrows-Wheeler transform.
//
// The block is one cycle through tt: each entry holds its byte and the index
// of the entry whose byte follows. Walking that cycle is a chain of dependent
// loads that miss the cache, one per byte, so a plain walk runs at memory
// latency. Instead the cycle is cut into segments at sampled entries (every
// kSampleSpacing-th index, a spread of places in output order) and walked
// by kLanes independent chains at once, which keeps kLanes misses in flight
// instead of one. Each lane writes the segments it walks one after another
// into a scratch region of its own and records each segment's length and
// successor; chaining the segments from the first gives each its place, and
// one copy per segment puts the bytes in order. Should a lane's region fill
// up (possible only for damaged data with huge segments), the walk is done
// again in two passes: one to measure the segments, one to write them in place.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "morvane/constants.hpp"
#include "morvane/decoder/stages.hpp"

namespace morvane::decoder::stages {
namespace {

// The entry of tt, the Burrows-Wheeler vector, in 32 bits:
//   bits 0..7    the entry's byte, written by the symbol stage (symbols.cpp);
//   bits 8..27   its link: the index of the entry whose byte follows it in
//                the block, added by link_entries below (a block has at most
//                900000 entries, which 20 bits hold);
//   bits 28..30  zero;
//   bit 31       the boundary: the entry's successor starts a segment of the
//                lane walk (a sampled entry, or the walk's first entry).
inline constexpr std::uint32_t kByteMask = 0xFF;
inline constexpr std::uint32_t kLinkShift = 8;
inline constexpr std::uint32_t kLinkBits = 20;
inline constexpr std::uint32_t kLinkMask = (1u << kLinkBits) - 1;
inline constexpr std::uint32_t kBoundary = 1u << 31;
static_assert(kMaxBlockSymbols <= kLinkMask);
static_assert(kLinkShift + kLinkBits <= 31);

inline constexpr std::uint32_t kSampleShift = 10;
inline constexpr std::uint32_t kSampleSpacing = 1u << kSampleShift;  // entries
// Lanes walked at once. Each lane's step waits on one miss, so the lanes are
// the misses in flight: 8 left both an EPYC (Zen 4) and a Xeon short of what
// their memory can overlap; on the EPYC 12 to 20 lanes walked alike, while 24
// and 32 were slower, asking for more misses in flight than a core keeps
// (16 to 24 on current cores).
inline constexpr unsigned kLanes = 16;
// Below this many entries the lanes' set-up and copy cost more than they
// save, and the block is walked plainly. A block that fits in a core's
// second-level cache still pays a miss of its latency per step, so the lanes
// win early: on the EPYC the plain walk was faster for blocks of 16000
// entries, the lanes for blocks of 30000 (by 13%) and 100000 (2.2 times).
inline constexpr std::uint32_t kMinLaneWalk = 24 * kSampleSpacing;

inline std::uint8_t byte_of(std::uint32_t entry) { return static_cast<std::uint8_t>(entry & kByteMask); }
inline std::uint32_t link(std::uint32_t entry) { return (entry >> kLinkShift) & kLinkMask; }

// Gives each entry, above its byte, the index of the entry that follows it,
// and the boundary bit when that one is sampled: entry i goes to the next free
// place of its byte's range. The text before the transform is full of runs,
// so consecutive entries usually bump the same counter, one store-to-load
// round trip each; kParts parts of tt, each with counters of its own, run
// interleaved to overlap those round trips. The parts are whole numbers of
// count chunks long, so that their byte counts are sums of the symbol stage's
// chunk counts when it counted, and so whole numbers of sample spacings: their
// sampled entries come in the same step and the other steps need no test for
// them.
template <unsigned kParts>
void link_entries(std::uint32_t* tt, std::uint32_t n, const std::uint16_t* counts) {
  static_assert(kCountChunk % kSampleSpacing == 0);
  const std::uint32_t part = n / kParts / kCountChunk * kCountChunk;
  std::array<std::array<std::uint32_t, 256>, kParts> next{};
  // First the byte counts of each part (the last one with the tail): sums of
  // the chunk counts, or else counted here, interleaved for the same reason.
  if (counts != nullptr) {
    for (unsigned q = 0; q < kParts; ++q) {
      const std::size_t end = q + 1 < kParts ? (q + 1) * std::size_t{part} / kCountChunk : count_chunks(n);
      for (std::size_t chunk = q * std::size_t{part} / kCountChunk; chunk < end; ++chunk) {
        const std::uint16_t* chunk_counts = counts + chunk * kChunkCounts;
        for (unsigned b = 0; b < 256; ++b) next[q][b] += chunk_counts[b];
      }
    }
  } else {
    for (std::uint32_t j = 0; j < part; ++j) {
      for (unsigned q = 0; q < kParts; ++q) ++next[q][byte_of(tt[q * part + j])];
    }
    for (std::uint32_t i = kParts * part; i < n; ++i) ++next[kParts - 1][byte_of(tt[i])];
  }
  // Then where each part's entries of each byte begin.
  std::uint32_t at = 0;
  for (unsigned b = 0; b < 256; ++b) {
    for (unsigned q = 0; q < kParts; ++q) {
      const std::uint32_t count = next[q][b];
      next[q][b] = at;
      at += count;
    }
  }
  const auto place = [&](unsigned q, std::uint32_t i, std::uint32_t boundary) {
    tt[next[q][byte_of(tt[i])]++] |= i << kLinkShift | boundary;
  };
  for (std::uint32_t from = 0; from < part; from += kSampleSpacing) {
    for (unsigned q = 0; q < kParts; ++q) place(q, q * part + from, kBoundary);
    for (std::uint32_t j = from + 1; j < from + kSampleSpacing; ++j) {
      for (unsigned q = 0; q < kParts; ++q) place(q, q * part + j, 0);
    }
  }
  // The last part's tail.
  for (std::uint32_t i = kParts * part; i < n; ++i) {
    place(kParts - 1, i, (i & (kSampleSpacing - 1)) == 0 ? kBoundary : 0);
  }
}

// The plain walk: n steps from the successor of `origin`.
void walk_plain(const std::uint32_t* tt, std::uint32_t n, std::uint32_t origin, std::uint8_t* out) {
  std::uint32_t t = link(tt[origin]);
  for (std::uint32_t j = 0; j < n; ++j) {
    const std::uint32_t entry = tt[t];
    out[j] = byte_of(entry);
    t = link(entry);
  }
}

// The segments: one per sampled entry (id = index / spacing) and, when the
// walk's first entry is not sampled, one more (id = `extra`) starting there.
struct Segments {
  std::uint32_t first;  // the walk's first entry
  std::uint32_t extra;  // id of the segment starting at `first` when it is not sampled
  std::uint32_t count;
  std::vector<std::uint32_t> length;
  std::vector<std::uint32_t> next;    // id of the following segment
  std::vector<std::uint32_t> source;  // where the lanes wrote it in the scratch
  std::vector<std::uint32_t> offset;  // place in the output

  std::uint32_t start(std::uint32_t id) const { return id == extra ? first : id << kSampleShift; }
  std::uint32_t id_of(std::uint32_t entry) const {
    return (entry & (kSampleSpacing - 1)) == 0 ? entry >> kSampleShift : extra;
  }
};

enum class Pass : std::uint8_t {
  Collect,  // bytes into the lanes' scratch regions, with lengths and successors
  Measure,  // lengths and successors only
  Place,    // bytes at the segments' known offsets
};

// Walks every segment to its end, kLanes at a time. The lanes step in
// rounds, one entry each, so the round number places every lane's byte: lane
// l writes round r's byte at out[base[l] + r], and in Collect all regions
// fill up in the same round. Returns false when they do (Collect only).
template <Pass kPass>
bool walk_segments(const std::uint32_t* tt, Segments& seg, std::uint8_t* out, std::size_t region) {
  std::uint32_t at[kLanes] = {};  // the entry each lane steps on next
  std::uint32_t id[kLanes] = {};  // the segment it walks
  std::size_t from[kLanes] = {};  // the round of that segment's first step
  std::size_t base[kLanes] = {};  // where its bytes go, less the round number
  std::uint32_t taken = 0;
  std::size_t round = 0;
  const auto begin = [&](unsigned l, std::size_t first_round) {
    id[l] = taken++;
    at[l] = seg.start(id[l]);
    from[l] = first_round;
    // Wraps below zero when the offset is smaller; the sum with the round does not.
    if constexpr (kPass == Pass::Place) base[l] = seg.offset[id[l]] - first_round;
  };
  // One step of lane l in this round; false when it finished its segment and
  // no segment is left for it.
  const auto step = [&](unsigned l) {
    const std::uint32_t entry = tt[at[l]];
    at[l] = link(entry);
    if constexpr (kPass != Pass::Measure) out[base[l] + round] = byte_of(entry);
    if (!(entry & kBoundary)) [[likely]] return true;
    if constexpr (kPass == Pass::Collect) seg.source[id[l]] = static_cast<std::uint32_t>(base[l] + from[l]);
    if constexpr (kPass != Pass::Place) {
      seg.length[id[l]] = static_cast<std::uint32_t>(round + 1 - from[l]);
      seg.next[id[l]] = seg.id_of(at[l]);
    }
    if (taken == seg.count) return false;
    begin(l, round + 1);
    return true;
  };
  // Drops the lanes that found no segment left, at the end of a round.
  const auto drop = [&](unsigned& live, std::uint32_t done) {
    unsigned kept = 0;
    for (unsigned l = 0; l < live; ++l) {
      if (done >> l & 1) continue;
      at[kept] = at[l];
      id[kept] = id[l];
      from[kept] = from[l];
      base[kept] = base[l];
      ++kept;
    }
    live = kept;
  };

  unsigned live = 0;
  while (live < kLanes && taken < seg.count) {
    if constexpr (kPass == Pass::Collect) base[live] = live * region;
    begin(live++, 0);
  }
  static_assert(kLanes <= 32);
  // All lanes busy: each round issues kLanes independent loads.
  while (live == kLanes) {
    if (kPass == Pass::Collect && round == region) return false;
    // Unrolled, the lanes' state sits at fixed places and a step costs no
    // loop control: fewer instructions per step let the core hold more
    // rounds, and so more misses, in flight.
    std::uint32_t done = 0;
    [&]<std::size_t... kLane>(std::index_sequence<kLane...>) {
      ((done |= step(kLane) ? 0u : 1u << kLane), ...);
    }(std::make_index_sequence<kLanes>());
    ++round;
    if (done != 0) [[unlikely]] drop(live, done);
  }
  // The last few segments.
  while (live > 0) {
    if (kPass == Pass::Collect && round == region) return false;
    std::uint32_t done = 0;
    for (unsigned l = 0; l < live; ++l) {
      if (!step(l)) done |= 1u << l;
    }
    ++round;
    if (done != 0) drop(live, done);
  }
  return true;
}

// Gives each segment its offset, chaining them from the first. False unless
// they cover all n entries in one cycle (damaged data can link entries into
// several cycles, or leave some unreached).
bool place_segments(Segments& seg, std::uint32_t n) {
  const std::uint32_t head = seg.id_of(seg.first);
  std::uint64_t offset = 0;
  std::uint32_t id = head;
  for (std::uint32_t visited = 0; visited < seg.count; ++visited) {
    seg.offset[id] = static_cast<std::uint32_t>(offset);
    offset += seg.length[id];
    id = seg.next[id];
    if (id == head) break;
  }
  return id == head && offset == n;
}

}  // namespace

void inverse_transform(std::uint32_t* tt, std::uint32_t n, const std::uint16_t* counts, std::uint32_t origin,
                       std::uint8_t* out, std::span<std::uint8_t> scratch) {
  // A block too small for four parts links in one: a quarter of the counters
  // to clear and sum, which shows when blocks are a few bytes each.
  if (n < 4 * kCountChunk) {
    link_entries<1>(tt, n, counts);
  } else {
    link_entries<4>(tt, n, counts);
  }
  if (n < kMinLaneWalk) return walk_plain(tt, n, origin, out);

  Segments seg;
  seg.first = link(tt[origin]);
  tt[origin] |= kBoundary;  // the walk's first entry starts a segment too
  const std::uint32_t sampled = (n + kSampleSpacing - 1) >> kSampleShift;
  const bool first_sampled = (seg.first & (kSampleSpacing - 1)) == 0;
  seg.extra = first_sampled ? UINT32_MAX : sampled;
  seg.count = sampled + (first_sampled ? 0 : 1);
  seg.length.assign(seg.count, 0);
  seg.next.assign(seg.count, 0);
  seg.source.assign(seg.count, 0);
  seg.offset.assign(seg.count, 0);

  // Any other cycle than the one from the first entry means damaged data:
  // the plain walk then gives the bytes that such data asks for.
  const std::size_t region = scratch.size() / kLanes;
  if (region > 0 && walk_segments<Pass::Collect>(tt, seg, scratch.data(), region)) {
    if (!place_segments(seg, n)) return walk_plain(tt, n, origin, out);
    for (std::uint32_t id = 0; id < seg.count; ++id) {
      std::memcpy(out + seg.offset[id], scratch.data() + seg.source[id], seg.length[id]);
    }
    return;
  }
  walk_segments<Pass::Measure>(tt, seg, nullptr, 0);
  if (!place_segments(seg, n)) return walk_plain(tt, n, origin, out);
  walk_segments<Pass::Place>(tt, seg, out, 0);
}

}  // namespace morvane::decoder::stages
