#include "morvane/decode/work_queue.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <utility>

#include "morvane/constants.hpp"
#include "morvane/decode/chain.hpp"

namespace morvane::decode {
namespace {

inline constexpr std::uint64_t kNoChain = std::numeric_limits<std::uint64_t>::max();

// Writing a block's output (the final run-length stage and the CRC) is bound
// by memory bandwidth, which half the threads fill; the others invert the
// next blocks in their working memory meanwhile. So output for half the
// threads, and one block being written, is all a decode needs: more would only
// fault in fresh memory.
std::uint64_t output_ceiling(std::uint64_t limit, std::uint64_t threads) {
  const std::uint64_t wanted = (threads / 2 + 1) * MAX_BLOCK_OUTPUT;
  return std::min(limit, wanted);
}

}  // namespace

WorkQueue::WorkQueue(std::uint64_t limit, std::uint64_t threads, std::span<const std::uint8_t> data,
                     const MarkerList& markers)
    : data_(data),
      markers_(markers),
      window_(2 * std::max<std::uint64_t>(threads, 1)),
      ceiling_(output_ceiling(limit, threads)),
      max_free_(static_cast<std::size_t>(window_ + threads)),
      wake_at_(kNoChain) {
  // Reserved up front, so that keeping an item out or a buffer cannot throw.
  out_.reserve(static_cast<std::size_t>(threads) + 1);
  again_.reserve(2 * static_cast<std::size_t>(threads) + 2);
  window_waiters_.reserve(static_cast<std::size_t>(threads) + 1);
  free_.reserve(max_free_);
  confirm(first_chain_block(data_, markers_, 0));
}

WorkQueue::~WorkQueue() {
  // Buffers still out belong to results that die before the queue does.
  for (auto& buffer : free_) buffer.release();
}

WorkQueue::Out* WorkQueue::out(std::uint64_t marker) {
  for (Out& o : out_) {
    if (o.marker == marker) return &o;
  }
  return nullptr;
}

void WorkQueue::forget(std::uint64_t marker) {
  const auto gone = std::find_if(out_.begin(), out_.end(), [marker](const Out& o) { return o.marker == marker; });
  if (gone == out_.end()) return;
  // Workers waiting for work that a run might hand out again may leave now.
  if (gone->end > gone->marker + 1) changed_.notify_all();
  out_.erase(gone);
}

bool WorkQueue::runs_out() const {
  return std::any_of(out_.begin(), out_.end(), [](const Out& o) { return o.end > o.marker + 1; });
}

bool WorkQueue::dead(std::uint64_t marker) const {
  return markers_[marker].bit_offset() < chain_at_.load(std::memory_order_relaxed);
}

bool WorkQueue::waiting(std::uint64_t marker) const {
  if (marker >= next_) return true;
  return std::any_of(again_.begin(), again_.end(),
                     [marker](const Again& a) { return a.first <= marker && marker < a.end; });
}

const WorkQueue::Out* WorkQueue::run_holding(std::uint64_t marker) const {
  // Runs handed out again lie inside the dropped run they came from: the
  // innermost one holds the marker.
  const Out* holding = nullptr;
  for (const Out& o : out_) {
    if (o.marker < marker && marker < o.end && (holding == nullptr || o.marker > holding->marker)) holding = &o;
  }
  return holding;
}

void WorkQueue::hand_out_again(Again again) {
  changed_.notify_all();
  // Ranges of one run all end where it does, so a new one overlaps a waiting
  // one only from some marker to its end; candidates handed out alone stay so.
  for (auto it = again_.begin(); it != again_.end(); ++it) {
    if (again.first < it->first) {
      again.end = std::min(again.end, it->first);
      again_.insert(it, again);
      return;
    }
    if (again.first < it->end) {
      if (again.alone && !it->alone) {
        const Again tail{again.first, it->end, true};
        it->end = again.first;
        again_.insert(it + 1, tail);
      }
      return;
    }
  }
  again_.push_back(again);
}

bool WorkQueue::speculation_paused() const {
  return dropped_cost_ > 3 * chain_cost_ + kSpeculationAllowance;
}

void WorkQueue::confirm(std::optional<std::uint64_t> marker) {
  for (;;) {
    frontier_.reset();
    if (!marker) {
      // The chain ends here, or breaks where the walk will fail: no candidate
      // that is not confirmed yet will be wanted.
      chain_at_.store(kNoChain, std::memory_order_relaxed);
      break;
    }
    chain_at_.store(markers_[*marker].bit_offset(), std::memory_order_relaxed);
    Out* o = out(*marker);
    if (o != nullptr && o->read) {
      // Read already: its worker goes on, and so does the chain.
      o->place = places_;
      o->item = number_item(o->blocks);
      chain_cost_ += o->cost;
      marker = o->next;
      continue;
    }
    if (o == nullptr && !waiting(*marker)) {
      if (const Out* run = run_holding(*marker)) {
        // The chain enters a run past its first candidate, which is false:
        // the run is dropped, and handed out again from here.
        hand_out_again({*marker, run->end, false});
      } else {
        // Handed out and no longer out: its read failed, and so will the walk.
        chain_at_.store(kNoChain, std::memory_order_relaxed);
        break;
      }
    }
    frontier_ = *marker;
    break;
  }
  changed_.notify_all();
}

std::uint64_t WorkQueue::first_live(std::uint64_t from, std::uint64_t end, std::uint64_t chain_at) const {
  for (; from < end; ++from) {
    const Marker marker = markers_[from];
    if (marker.is_block() && marker.bit_offset() >= chain_at) break;
  }
  return from;
}

std::uint64_t WorkQueue::run_end(std::uint64_t start, std::uint64_t limit) const {
  const std::uint64_t total_bits = std::uint64_t{data_.size()} * 8;
  std::uint64_t end = start;
  std::uint64_t blocks = 0;
  Marker marker = markers_[start];
  for (; end < limit && blocks < kRunBlocks; ++end) {
    const std::uint64_t following = end + 1 < markers_.size() ? markers_[end + 1].bit_offset() : total_bits;
    if (marker.is_block()) {
      const std::uint64_t gap = following - marker.bit_offset();
      if (gap > kSmallBits || gap < kShortestBlockBits) break;
      ++blocks;
    }
    if (end + 1 < markers_.size()) marker = markers_[end + 1];
  }
  return blocks < 2 ? start + 1 : end;
}

std::optional<WorkItem> WorkQueue::acquire() {
  std::unique_lock lock(state_);
  std::uint64_t start = 0, end = 0;
  for (;;) {
    if (cancelled_) return std::nullopt;
    const std::uint64_t chain_at = chain_at_.load(std::memory_order_relaxed);
    while (!again_.empty()) {
      Again& again = again_.front();
      again.first = first_live(again.first, again.end, chain_at);
      // A candidate out already (handed out again from elsewhere) is not handed out twice.
      while (again.first < again.end && out(again.first) != nullptr) {
        again.first = first_live(again.first + 1, again.end, chain_at);
      }
      if (again.first < again.end) break;
      again_.erase(again_.begin());
    }
    if (again_.empty()) {
      next_ = first_live(next_, markers_.size(), chain_at);
      if (next_ == markers_.size()) {
        // A run still out may hand part of itself out again.
        if (!runs_out()) return std::nullopt;
        changed_.wait(lock);
        continue;
      }
      start = next_;
    } else {
      start = again_.front().first;
    }
    if (!speculation_paused() || frontier_ == start) break;
    changed_.wait(lock);
  }
  if (again_.empty()) {
    end = run_end(start, markers_.size());
    next_ = end;
  } else {
    Again& again = again_.front();
    end = again.alone ? start + 1 : run_end(start, again.end);
    again.first = end;
    if (again.first >= again.end) again_.erase(again_.begin());
  }
  const WorkItem item{start, markers_[start].bit_offset(), markers_.crc(start), end};
  out_.push_back(Out{.marker = start, .end = end, .next = std::nullopt, .place = std::nullopt});
  return item;
}

Verdict WorkQueue::settle(const WorkItem& item, std::unique_lock<std::mutex>& lock,
                          std::optional<std::uint64_t> next, std::uint64_t blocks, std::uint64_t cost) {
  if (frontier_ == item.marker) {
    chain_cost_ += cost;
    const std::uint64_t place = places_;
    const std::uint64_t number = number_item(blocks);
    forget(item.marker);
    confirm(next);
    return {Verdict::Finish, place, number};
  }
  Out* mine = out(item.marker);
  mine->read = true;
  mine->blocks = blocks;
  mine->next = next;
  mine->cost = cost;
  // A confirmation that reaches this item also goes on past it: its end is known now.
  changed_.wait(lock, [&] { return cancelled_ || out(item.marker)->place || dead(item.marker); });
  const std::optional<std::uint64_t> place = out(item.marker)->place;
  const std::uint64_t number = out(item.marker)->item;
  forget(item.marker);
  if (place) return {Verdict::Finish, *place, number};
  if (cancelled_) return {Verdict::Stop};
  dropped_cost_ += cost;
  return {Verdict::Drop};
}

Verdict WorkQueue::read_done(const WorkItem& item, std::uint64_t end_bit, std::uint64_t cost) {
  std::unique_lock lock(state_);
  return settle(item, lock, next_chain_block(data_, markers_, end_bit), 1, cost);
}

Verdict WorkQueue::run_done(const WorkItem& item, const RunReport& report) {
  std::unique_lock lock(state_);
  // A run the chain has passed wants nothing handed out again.
  if (report.stopped_at && !dead(item.marker)) hand_out_again({*report.stopped_at, item.end, true});
  dropped_cost_ += report.wasted;
  return settle(item, lock, report.next, report.blocks, report.cost);
}

WorkItem WorkQueue::run_head_alone(const WorkItem& item) {
  std::lock_guard lock(state_);
  hand_out_again({item.marker + 1, item.end, true});
  out(item.marker)->end = item.marker + 1;
  WorkItem alone = item;
  alone.end = item.marker + 1;
  return alone;
}

void WorkQueue::read_failed(const WorkItem& item, std::uint64_t cost) {
  std::lock_guard lock(state_);
  forget(item.marker);
  if (frontier_ == item.marker) {
    chain_cost_ += cost;
    confirm(std::nullopt);
  } else {
    dropped_cost_ += cost;
  }
}

void WorkQueue::mark_granted(std::uint64_t place, std::uint64_t count) {
  if (place != first_ungranted_) {
    granted_ahead_.emplace_back(place, place + count);
    return;
  }
  first_ungranted_ = place + count;
  for (auto at = granted_ahead_.begin(); at != granted_ahead_.end();) {
    if (at->first == first_ungranted_) {
      first_ungranted_ = at->second;
      granted_ahead_.erase(at);
      at = granted_ahead_.begin();
    } else {
      ++at;
    }
  }
  room_freed_.notify_all();
}

template <class Fits>
bool WorkQueue::await_grant(std::unique_lock<std::mutex>& lock, std::uint64_t item, Fits fits) {
  const std::uint64_t opens_at = window_opens_at(item);
  for (;;) {
    if (cancelled_) return false;
    if (taken_.load() >= opens_at) {
      if (fits()) return true;
      room_freed_.wait(lock);
      continue;
    }
    // The consumer wakes a worker waiting here once it has taken enough
    // blocks for that worker's item, and no other; the mark is set before
    // taken_ is read again, so no take goes unseen.
    WindowWaiter waiter{opens_at, {}};
    window_waiters_.push_back(&waiter);
    wake_at_.store(std::min(wake_at_.load(), waiter.at));
    if (taken_.load() < opens_at && !cancelled_) waiter.moved.wait(lock);
    std::erase(window_waiters_, &waiter);
  }
}

std::uint64_t WorkQueue::number_item(std::uint64_t blocks) {
  item_places_.push_back(places_);
  places_ += blocks;
  return item_places_.size() - 1;
}

std::uint64_t WorkQueue::window_opens_at(std::uint64_t item) const {
  if (item < window_) return 0;
  const std::uint64_t before = item - window_;
  // Items not numbered here (places granted directly) are single blocks.
  return (before < item_places_.size() ? item_places_[before] : before) + 1;
}

std::uint64_t WorkQueue::room_for(std::uint64_t place) const {
  return place == first_ungranted_        ? ceiling_
         : ceiling_ > MAX_BLOCK_OUTPUT ? ceiling_ - MAX_BLOCK_OUTPUT
                                       : 0;
}

std::optional<decoder::BlockBuffer> WorkQueue::grant(std::uint64_t place, std::uint64_t length,
                                                     std::uint64_t item) {
  using decoder::BlockBuffer;
  const auto size = static_cast<std::size_t>(length);
  std::unique_lock lock(state_);
  std::uint64_t counted = 0;
  std::optional<BlockBuffer> buffer;
  if (!await_grant(lock, item, [&] { return (buffer = take_room(place, size, counted)).has_value(); })) {
    return std::nullopt;
  }
  mark_granted(place);
  lock.unlock();
  try {
    buffer->resize(size);
  } catch (...) {
    lock.lock();
    in_use_ = in_use_ - counted + buffer->capacity();
    recycle_locked(std::move(*buffer));
    room_freed_.notify_all();
    throw;
  }
  // capacity_for foretold the capacity, so the count is exact.
  assert(buffer->capacity() == counted);
  buffer->set_recycler(this);
  return buffer;
}

bool WorkQueue::grant_run(std::uint64_t place, std::uint64_t count, std::uint64_t bytes, std::uint64_t item) {
  std::unique_lock lock(state_);
  const bool granted = await_grant(lock, item, [&] {
    const std::uint64_t room = room_for(place);
    std::uint64_t spare = 0;
    for (const auto& buffer : free_) spare += buffer.capacity();
    // Every free buffer is counted; they may give way.
    if (in_use_ + bytes - spare > room) return false;
    in_use_ += bytes;
    shed_free(room);
    return true;
  });
  if (granted) mark_granted(place, count);
  return granted;
}

void WorkQueue::give_back(std::uint64_t bytes) {
  std::lock_guard lock(state_);
  in_use_ -= bytes;
  room_freed_.notify_all();
}

std::optional<decoder::BlockBuffer> WorkQueue::take_room(std::uint64_t place, std::size_t size,
                                                         std::uint64_t& counted) {
  using decoder::BlockBuffer;
  // The free buffer to adopt: the smallest that serves as it is, else for a
  // mapped size the largest (remapped, it keeps its pages), else none.
  auto pick = free_.end();
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    if (BlockBuffer::capacity_for(size, it->capacity()) == it->capacity() &&
        (pick == free_.end() || it->capacity() < pick->capacity())) {
      pick = it;
    }
  }
  if (pick == free_.end() && size >= BlockBuffer::kMapThreshold && !free_.empty()) {
    pick = std::max_element(free_.begin(), free_.end(),
                            [](const auto& a, const auto& b) { return a.capacity() < b.capacity(); });
  }
  const std::uint64_t adopted = pick == free_.end() ? 0 : pick->capacity();
  counted = BlockBuffer::capacity_for(size, static_cast<std::size_t>(adopted));
  const std::uint64_t room = room_for(place);
  // Every free buffer is counted; the others may give way.
  std::uint64_t others = 0;
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    if (it != pick) others += it->capacity();
  }
  const std::uint64_t after = in_use_ - adopted + counted;
  if (after - others > room) return std::nullopt;
  BlockBuffer buffer;
  if (pick != free_.end()) {
    buffer = std::move(*pick);
    free_.erase(pick);
  }
  in_use_ = after;
  shed_free(room);
  return buffer;
}

void WorkQueue::shed_free(std::uint64_t room) {
  // Smallest first: the larger ones are the likelier to serve the next blocks.
  while (in_use_ > room) {
    auto smallest = std::min_element(free_.begin(), free_.end(),
                                     [](const auto& a, const auto& b) { return a.capacity() < b.capacity(); });
    in_use_ -= smallest->capacity();
    smallest->release();
    free_.erase(smallest);
  }
}

void WorkQueue::skip(std::uint64_t place) {
  std::lock_guard lock(state_);
  mark_granted(place);
}

void WorkQueue::taken() {
  const std::uint64_t now = taken_.fetch_add(1) + 1;
  if (now < wake_at_.load()) return;
  std::lock_guard lock(state_);
  std::uint64_t later = kNoChain;
  for (WindowWaiter* waiter : window_waiters_) {
    if (waiter->at <= now) {
      waiter->at = kNoChain;  // woken once
      waiter->moved.notify_one();
    } else {
      later = std::min(later, waiter->at);
    }
  }
  wake_at_.store(later);
}

void WorkQueue::recycle(decoder::BlockBuffer&& buffer) noexcept {
  std::lock_guard lock(state_);
  recycle_locked(std::move(buffer));
  room_freed_.notify_all();
}

void WorkQueue::recycle_locked(decoder::BlockBuffer&& buffer) noexcept {
  if (buffer.capacity() == 0) return;
  if (free_.size() < max_free_) {
    free_.push_back(std::move(buffer));  // room was reserved: cannot throw
    return;
  }
  in_use_ -= buffer.capacity();
  buffer.release();
}

void WorkQueue::cancel() {
  std::lock_guard lock(state_);
  cancelled_ = true;
  changed_.notify_all();
  room_freed_.notify_all();
  for (WindowWaiter* waiter : window_waiters_) waiter->moved.notify_one();
}

std::uint64_t WorkQueue::in_use() const {
  std::lock_guard lock(state_);
  return in_use_;
}

std::pair<std::uint64_t, std::uint64_t> WorkQueue::read_costs() const {
  std::lock_guard lock(state_);
  return {chain_cost_, dropped_cost_};
}

std::pair<std::size_t, std::size_t> WorkQueue::free_list() const {
  std::lock_guard lock(state_);
  return {free_.size(), max_free_};
}

}  // namespace morvane::decode
