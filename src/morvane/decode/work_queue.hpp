// The hand-out of speculative decodes, the order in which their output may be
// held, and the free list of output buffers.
//
// Reading. Every block marker is a work item, handed out in ascending bit
// offset, so the block the chain needs next is never behind a later one. A
// worker first reads its candidate (header, tables, symbols: a cost that
// follows its compressed length) and reports where it ends. Only candidates
// on the chain of real blocks go further: the queue confirms the chain's
// first block, and each confirmed block whose end is known confirms the block
// the chain continues with. A candidate whose start the confirmed chain has
// passed is dead: it is not handed out, its read gives up, and a worker that
// read it drops it.
//
// Paying for speculation. Reads of candidates that end up dropped are counted
// against reads on the chain (in bits read plus entries written); once the
// dropped reads cost more than three times the chain's reads plus an
// allowance, only the chain's next block is handed out, so workers wait for
// the chain instead of reading on. Dropped reads then cost at most
// 3 x the chain's reads + the allowance + one item per worker in flight (a
// read, or a run: its small reads and the read of the large block it stopped
// before, which counts as dropped since that block is read again alone).
//
// Holding output. A confirmed block is inverted in its worker's working
// memory, which tells the exact size of its output; only then is its buffer
// granted, and only when the writer will want it soon: at most two items (a
// block, or a run of small ones, below) per thread past the one the consumer
// is writing, and bytes within the smaller of
// the memory limit and (threads / 2 + 1) x MAX_BLOCK_OUTPUT (half the threads
// writing the output of a block of the largest size, and one block being
// written out). Buffers
// come from the free list before any new one is mapped. The bytes counted
// (in_use) are the capacities of granted buffers until they are destroyed,
// after the consumer wrote them, and of the free buffers; they never pass the
// limit. So that the block the consumer waits for is never stuck behind later
// ones, only the first block not yet granted may use the last
// MAX_BLOCK_OUTPUT bytes of room: what later blocks hold always leaves it
// room once the blocks before it are written.
//
// Small work. A candidate whose distance to the next marker is short is
// cheap to decode, cheaper than its trip through this queue. A run of such
// adjacent candidates is handed out as one item: its worker walks the chain
// from the run's first candidate through the run on its own, finishing each
// block as it goes, and the queue sees the run as one candidate that spans
// several places of the chain. A run stops before a block that would make its
// work or output large (kRunSymbols, kRunOutput); that block and the rest of
// the run are handed out again, each candidate on its own. Should
// the chain enter a run elsewhere than at its first candidate (which is then
// false), the run is dropped and handed out again from there. A run's output
// is held only once granted, like a block's, within the same ceiling, and
// counts as one item in the window.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "morvane/constants.hpp"
#include "morvane/decode/markers.hpp"
#include "morvane/decoder/block_buffer.hpp"

namespace morvane::decode {

// One block marker handed out for a speculative decode.
struct WorkItem {
  std::uint64_t marker;      // its index in the marker list; travels back with the result
  std::uint64_t bit_offset;  // first bit of the block magic
  std::uint32_t crc;         // the stored block CRC after the magic
  std::uint64_t end = 0;     // a run: the marker index after its last one; else marker + 1

  bool is_run() const { return end > marker + 1; }
};

// What the worker of a run found, walking the chain from its first candidate.
struct RunReport {
  std::uint64_t blocks;               // the chain's blocks in the run, from its first candidate on
  std::optional<std::uint64_t> next;  // the block marker the chain goes on with; nothing: it ends
  std::uint64_t cost;                 // the run's reads, plus the symbols of the blocks finished
  // Where the run stopped before a large block (then `next`): handed out again from there.
  std::optional<std::uint64_t> stopped_at;
  std::uint64_t wasted;  // the read of that large block, done again on its own: dropped work
};

// What a worker does with a candidate it has read.
struct Verdict {
  enum Kind : std::uint8_t {
    Finish,  // it is on the chain: invert it, then ask for its buffer
    Drop,    // the chain has passed it
    Stop,    // the queue was cancelled
  } kind;
  std::uint64_t place = 0;  // for Finish: its place in the chain, counted from 0
  std::uint64_t item = 0;   // for Finish: its number among the items on the chain
};

class WorkQueue final : public decoder::BufferRecycler {
 public:
  // Reads up to this cost are free of the chain's account (about three
  // blocks of 900000 symbols).
  static constexpr std::uint64_t kSpeculationAllowance = std::uint64_t{8} << 20;
  // A candidate at most this far (in bits) from the next marker joins a run.
  static constexpr std::uint64_t kSmallBits = std::uint64_t{2} << 10;
  // No block is shorter: its header, a symbol map of one group, the group
  // and selector counts, one selector, two tables of three code lengths and
  // a one-bit end-of-block code. A candidate nearer than this to the next
  // marker has a false magic beside it, and is handed out alone.
  static constexpr std::uint64_t kShortestBlockBits = kBlockHeaderBits + 16 + 16 + 3 + 15 + 1 + 2 * (5 + 3) + 1;
  static_assert(kShortestBlockBits == 173);
  // The most block candidates a run holds.
  static constexpr std::uint64_t kRunBlocks = 128;
  // What the blocks one run finishes may add up to: Burrows-Wheeler symbols,
  // and bytes of output (held by the worker before the run is granted).
  static constexpr std::uint64_t kRunSymbols = std::uint64_t{32} << 10;
  static constexpr std::uint64_t kRunOutput = std::uint64_t{1} << 20;

  // `limit` is at least MAX_BLOCK_OUTPUT (the options check sees to that);
  // `threads` the number of workers; `markers` the list of the input `data`.
  WorkQueue(std::uint64_t limit, std::uint64_t threads, std::span<const std::uint8_t> data,
            const MarkerList& markers);
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // The next block marker the chain has not passed, or a run of small ones
  // from it; nothing once every item is out or the queue is cancelled.
  std::optional<WorkItem> acquire();

  // The read of `item` (costing `cost`) ended at `end_bit`. Confirms where
  // the chain goes on if `item` is confirmed; otherwise waits until it is
  // confirmed, passed over or cancelled.
  Verdict read_done(const WorkItem& item, std::uint64_t end_bit, std::uint64_t cost);
  // The read of `item` failed (its error goes to the consumer) or gave up.
  // A confirmed block that failed ends the chain: the walk fails there.
  void read_failed(const WorkItem& item, std::uint64_t cost);

  // The run `item` was walked as `report` says. Finish gives the place of
  // its first block; its blocks take the places after it. Waits like
  // read_done. A run whose first read gave up is reported with read_failed.
  Verdict run_done(const WorkItem& item, const RunReport& report);
  // The first candidate of the run `item` is too large for a run: it becomes
  // a candidate of its own (the item is returned as such; read_done follows),
  // and the rest of the run is handed out again.
  WorkItem run_head_alone(const WorkItem& item);
  // Counts `bytes` of output for the `count` blocks from `place`, waiting
  // like grant; false when the queue is cancelled. give_back returns them.
  bool grant_run(std::uint64_t place, std::uint64_t count, std::uint64_t bytes, std::uint64_t item);
  void give_back(std::uint64_t bytes);

  // A buffer of exactly `length` bytes for the block at `place` in the
  // chain, waiting until the writer will want it soon and the bytes fit;
  // nothing when the queue is cancelled. The buffer comes back here when it
  // is destroyed. Throws std::bad_alloc when memory is short.
  std::optional<decoder::BlockBuffer> grant(std::uint64_t place, std::uint64_t length, std::uint64_t item);
  // The same for the block at `place` of a chain of single blocks (its item number).
  std::optional<decoder::BlockBuffer> grant(std::uint64_t place, std::uint64_t length) {
    return grant(place, length, place);
  }
  // The block at `place` will not ask for a buffer (its inversion failed).
  void skip(std::uint64_t place);

  // The consumer took the chain's next block (the write window moves on).
  // Takes the lock only when a worker waits for the window to reach here.
  void taken();
  void recycle(decoder::BlockBuffer&& buffer) noexcept override;

  // Every waiting worker leaves; nothing is handed out any more.
  void cancel();

  const MarkerList& markers() const { return markers_; }
  std::span<const std::uint8_t> data() const { return data_; }

  // The first bit of the latest confirmed block (all ones once the chain has
  // ended): a candidate that starts before it and is not confirmed is dead.
  // Read without the lock by readers deciding whether to give up.
  const std::atomic<std::uint64_t>& chain_at() const { return chain_at_; }

  // The bytes counted against the limit now (for tests).
  std::uint64_t in_use() const;
  // The bytes the output of blocks may hold at once.
  std::uint64_t ceiling() const { return ceiling_; }
  // The read costs so far: on the chain, and of candidates dropped (for tests).
  std::pair<std::uint64_t, std::uint64_t> read_costs() const;
  // The buffers the free list holds now, and the most it holds (for tests).
  std::pair<std::size_t, std::size_t> free_list() const;

 private:
  // A candidate out for reading, or read and waiting for the chain's verdict.
  // A run is out as its first candidate, spanning the markers up to `end`.
  struct Out {
    std::uint64_t marker;
    std::uint64_t end;
    bool read = false;
    std::uint64_t blocks = 1;           // the places it takes once confirmed
    std::optional<std::uint64_t> next;  // where the chain goes on after it
    std::uint64_t cost = 0;
    std::optional<std::uint64_t> place;  // set when the chain confirms it after its read
    std::uint64_t item = 0;              // set with place
  };
  // Markers of a run to hand out again, from `first` up to `end`; each
  // candidate alone when `alone` (the run met a large block: its candidates
  // are not all small).
  struct Again {
    std::uint64_t first;
    std::uint64_t end;
    bool alone;
  };

  Out* out(std::uint64_t marker);
  void forget(std::uint64_t marker);
  // Whether a run is out (it may hand part of itself out again).
  bool runs_out() const;
  // Whether `marker` has not been handed out (or is to be again).
  bool waiting(std::uint64_t marker) const;
  // The run out whose span holds `marker` past its first candidate.
  const Out* run_holding(std::uint64_t marker) const;
  void hand_out_again(Again again);
  // The first block marker in [from, end) the chain has not passed.
  std::uint64_t first_live(std::uint64_t from, std::uint64_t end, std::uint64_t chain_at) const;
  // The end of the run that starts at `start` (start + 1: no run).
  std::uint64_t run_end(std::uint64_t start, std::uint64_t limit) const;
  // read_done and run_done once the item's successor on the chain is known.
  Verdict settle(const WorkItem& item, std::unique_lock<std::mutex>& lock, std::optional<std::uint64_t> next,
                 std::uint64_t blocks, std::uint64_t cost);
  // Waits until `place` is in the window and `fits` holds; false when cancelled.
  template <class Fits>
  bool await_grant(std::unique_lock<std::mutex>& lock, std::uint64_t item, Fits fits);
  // The items on the chain so far take the places from places_ on, the next
  // item being numbered `item`; returns that number.
  std::uint64_t number_item(std::uint64_t blocks);
  // How many blocks the consumer must have taken before item number `item`
  // may hold output: all those before the item window_ items earlier, and
  // that item's first.
  std::uint64_t window_opens_at(std::uint64_t item) const;
  std::uint64_t room_for(std::uint64_t place) const;
  bool dead(std::uint64_t marker) const;
  bool speculation_paused() const;
  // Confirms the block at `marker` and, while a confirmed block's end is
  // known, the ones the chain goes on with; nothing means the chain ends.
  // Called with the lock held.
  void confirm(std::optional<std::uint64_t> marker);
  // The buffer for a block of `size` bytes at `place` if its bytes fit now,
  // adopting a free buffer and freeing others as need be; `counted` gets the
  // capacity it is counted at. Called with the lock held.
  std::optional<decoder::BlockBuffer> take_room(std::uint64_t place, std::size_t size, std::uint64_t& counted);
  // Frees free buffers, smallest first, until in_use_ is within `room`.
  void shed_free(std::uint64_t room);
  // Marks `count` places from `place` as granted and moves the first
  // ungranted place on.
  void mark_granted(std::uint64_t place, std::uint64_t count = 1);
  // Keeps `buffer` in the free list, or frees it when the list is full.
  void recycle_locked(decoder::BlockBuffer&& buffer) noexcept;

  const std::span<const std::uint8_t> data_;
  const MarkerList& markers_;
  const std::uint64_t window_;   // blocks past the last one taken that may hold output
  const std::uint64_t ceiling_;  // bytes
  const std::size_t max_free_;
  std::atomic<std::uint64_t> chain_at_{0};

  mutable std::mutex state_;
  std::condition_variable changed_;     // chain confirmed, work handed out again, or cancelled
  std::condition_variable room_freed_;  // bytes given back, a place granted, or cancelled
  // A worker waiting for the consumer to take the blocks before its place.
  struct WindowWaiter {
    std::uint64_t at;  // the count of taken blocks that lets it go on
    std::condition_variable moved;  // the consumer reached it, or the queue was cancelled
  };
  std::vector<WindowWaiter*> window_waiters_;
  bool cancelled_ = false;
  std::uint64_t next_ = 0;  // the next marker index to look at for hand-out
  std::vector<Out> out_;    // at most one per worker
  std::vector<Again> again_;  // ascending, all below next_
  // The latest confirmed block, while its read has not ended; it takes the
  // place places_ (and the ones after it, for a run).
  std::optional<std::uint64_t> frontier_;
  std::uint64_t places_ = 0;  // chain places handed out so far
  std::vector<std::uint64_t> item_places_;  // the first place of each item on the chain
  std::uint64_t chain_cost_ = 0, dropped_cost_ = 0;
  std::atomic<std::uint64_t> taken_{0};  // blocks the consumer took
  // The count of taken blocks at which a worker waiting for the window may go on.
  std::atomic<std::uint64_t> wake_at_;
  std::uint64_t first_ungranted_ = 0;
  // Granted places above first_ungranted_, as [first, end) ranges.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> granted_ahead_;
  std::uint64_t in_use_ = 0;
  std::vector<decoder::BlockBuffer> free_;
};

}  // namespace morvane::decode
