// Results that reached the consumer before the chain wanted them. They come
// in batches, one per message (one candidate's result, or a run's in chain
// order), and are kept as they came: the chain takes each batch's results
// from its front, so no result is moved when an early batch is parked or a
// result leaves. The batches waiting are few (about the decode-ahead window),
// so a take looks at each batch's front.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "morvane/decode/workers.hpp"
#include "morvane/decoder/block.hpp"
#include "morvane/error.hpp"

namespace morvane::decode {

class ParkedResults {
 public:
  // Keeps the results of `batch` from `from` on.
  void park(WorkBatch batch, std::size_t from = 0) {
    if (from < batch.size()) batches_.push_back(Parked{std::move(batch), from});
  }

  // Removes and returns the result for `marker`, if it is at the front of a
  // batch (where it is once everything below it was dropped).
  std::optional<Result<decoder::DecodedCandidate>> remove(std::uint64_t marker) {
    for (std::size_t b = 0; b < batches_.size(); ++b) {
      Parked& parked = batches_[b];
      if (parked.results[parked.next].marker != marker) continue;
      std::optional<Result<decoder::DecodedCandidate>> found(std::move(parked.results[parked.next].result));
      if (++parked.next == parked.results.size()) erase(b);
      return found;
    }
    return std::nullopt;
  }

  // Drops every result below `marker`, its buffer with it.
  void drop_below(std::uint64_t marker) {
    for (std::size_t b = 0; b < batches_.size();) {
      Parked& parked = batches_[b];
      while (parked.next < parked.results.size() && parked.results[parked.next].marker < marker) {
        auto dropped = std::move(parked.results[parked.next++].result);
      }
      if (parked.next == parked.results.size()) {
        erase(b);
      } else {
        ++b;
      }
    }
  }

  std::size_t size() const {
    std::size_t left = 0;
    for (const Parked& parked : batches_) left += parked.results.size() - parked.next;
    return left;
  }

  void clear() { batches_.clear(); }

 private:
  struct Parked {
    WorkBatch results;
    std::size_t next;  // the first result not taken or dropped
  };

  void erase(std::size_t b) {
    if (b + 1 != batches_.size()) batches_[b] = std::move(batches_.back());
    batches_.pop_back();
  }

  std::vector<Parked> batches_;
};

}  // namespace morvane::decode
