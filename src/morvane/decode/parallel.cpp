#include "morvane/decode/parallel.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "morvane/concurrency/channel.hpp"
#include "morvane/concurrency/thread_pool.hpp"
#include "morvane/decode/chain.hpp"
#include "morvane/decode/parked_results.hpp"
#include "morvane/decode/work_queue.hpp"
#include "morvane/decode/workers.hpp"

namespace morvane::decode {
namespace {

Result<std::optional<decoder::BlockShape>> read_step(const WorkSteps* steps, std::span<const std::uint8_t> data,
                                                     const WorkItem& item, decoder::Decoder& decoder,
                                                     const decoder::Wanted& wanted) {
  if (steps != nullptr) return steps->read(data, item, decoder, wanted);
  return decoder::read_candidate(data, item.bit_offset, item.crc, decoder, wanted);
}

Result<std::uint64_t> invert_step(const WorkSteps* steps, decoder::Decoder& decoder) {
  return steps != nullptr ? steps->invert(decoder) : decoder.invert();
}

Result<void> expand_step(const WorkSteps* steps, decoder::Decoder& decoder, decoder::BlockBuffer& out) {
  return steps != nullptr ? steps->expand(decoder, out) : decoder.expand(out);
}

WorkBatch one(std::uint64_t marker, Result<decoder::DecodedCandidate> result) {
  WorkBatch batch;
  batch.push_back(WorkResult{marker, std::move(result)});
  return batch;
}

// The output of one run's blocks, written one after the other into one
// allocation that the blocks' buffers view: one allocation and one return of
// its bytes to the queue per run, not one per block.
class RunOutput final : public decoder::BufferRecycler {
 public:
  // Expands the block the decoder inverted last (`length` bytes) after the
  // others, straight into this allocation: no copy of its own that the worker
  // would hold outside the budget.
  Result<void> expand(const WorkSteps* steps, decoder::Decoder& decoder, std::uint64_t length) {
    const std::size_t start = bytes_.size();
    bytes_.resize(start + static_cast<std::size_t>(length));
    decoder::BlockBuffer into = decoder::BlockBuffer::view(bytes_.data() + start, bytes_.size() - start, nullptr);
    auto expanded = expand_step(steps, decoder, into);
    if (expanded) {
      starts_.push_back(start);
    } else {
      bytes_.resize(start);
    }
    return expanded;
  }
  std::uint64_t size() const { return bytes_.size(); }
  std::uint64_t capacity() const { return bytes_.capacity(); }

  // Makes the buffers of the batch's successful results view their bytes
  // (added in the same order), and counts the capacity until the last of
  // them is destroyed.
  static void lend(std::unique_ptr<RunOutput> output, WorkQueue& queue, WorkBatch& batch) {
    RunOutput* owner = output.release();
    owner->queue_ = &queue;
    std::size_t block = 0;
    for (WorkResult& result : batch) {
      if (!result.result) continue;
      const std::size_t start = owner->starts_[block];
      const std::size_t end = ++block < owner->starts_.size() ? owner->starts_[block] : owner->bytes_.size();
      owner->left_.fetch_add(1, std::memory_order_relaxed);
      result.result->data = decoder::BlockBuffer::view(owner->bytes_.data() + start, end - start, owner);
    }
    if (block == 0) owner->last_gone();
  }

  void recycle(decoder::BlockBuffer&& buffer) noexcept override {
    buffer.release();
    if (left_.fetch_sub(1, std::memory_order_acq_rel) == 1) last_gone();
  }

 private:
  void last_gone() noexcept {
    queue_->give_back(capacity());
    delete this;
  }

  std::vector<std::uint8_t> bytes_;
  std::vector<std::size_t> starts_;  // where each block's bytes begin
  WorkQueue* queue_ = nullptr;
  std::atomic<std::size_t> left_{0};
};

// The rest of a block on the chain: inverted in the working memory (unless
// `inverted` holds that step's outcome already), then written into the buffer
// the queue grants once its output is wanted soon. Nothing when the queue was
// cancelled meanwhile.
std::optional<Result<decoder::DecodedCandidate>> finish_block(const WorkSteps* steps, decoder::Decoder& decoder,
                                                              WorkQueue& queue, const Verdict& verdict,
                                                              const decoder::BlockShape& shape,
                                                              std::optional<Result<std::uint64_t>> inverted) {
  auto length = inverted ? std::move(*inverted) : invert_step(steps, decoder);
  if (!length) {
    queue.skip(verdict.place);
    return fail(std::move(length.error()));
  }
  std::optional<decoder::BlockBuffer> buffer = queue.grant(verdict.place, *length, verdict.item);
  if (!buffer) return std::nullopt;
  // A failed CRC drops the buffer here, back to the queue.
  auto expanded = expand_step(steps, decoder, *buffer);
  if (!expanded) return fail(std::move(expanded.error()));
  return decoder::DecodedCandidate{std::move(*buffer), shape.end_bit, shape.symbols};
}

// What a worker does with one candidate it has read (`shape`, costing
// `cost`). False when the worker is to stop: the queue was cancelled or the
// consumer is gone (a refused send hands the message back, dropped here with
// its buffer).
bool settle_alone(WorkQueue& queue, const concurrency::Sender<WorkBatch>& sender, const WorkSteps* steps,
                  decoder::Decoder& decoder, const WorkItem& item, Result<std::optional<decoder::BlockShape>> shape,
                  std::uint64_t cost, std::optional<Result<std::uint64_t>> inverted) {
  if (!shape || !*shape) {
    queue.read_failed(item, cost);
    // A candidate that fails may be on the chain: its error is sent. One
    // that gave up is not.
    return shape || !sender.send(one(item.marker, fail(std::move(shape.error()))));
  }
  const Verdict verdict = queue.read_done(item, (*shape)->end_bit, cost);
  if (verdict.kind == Verdict::Stop) return false;
  if (verdict.kind == Verdict::Drop) return true;
  auto finished = finish_block(steps, decoder, queue, verdict, **shape, std::move(inverted));
  return finished && !sender.send(one(item.marker, std::move(*finished)));
}

bool alone(std::span<const std::uint8_t> data, WorkQueue& queue, const concurrency::Sender<WorkBatch>& sender,
           const WorkSteps* steps, decoder::Decoder& decoder, const WorkItem& item) {
  auto shape = read_step(steps, data, item, decoder, decoder::Wanted{&queue.chain_at(), item.bit_offset});
  return settle_alone(queue, sender, steps, decoder, item, std::move(shape), decoder.read_cost(), std::nullopt);
}

// A run of small candidates: the chain walked from its first one through the
// run, each block finished into the run's output before the queue knows
// whether the run is on the chain (cheap, as its blocks are small), then one
// verdict, one grant and one message for all of them. Same result as `alone`.
bool run_of_small(std::span<const std::uint8_t> data, WorkQueue& queue, const concurrency::Sender<WorkBatch>& sender,
                  const WorkSteps* steps, decoder::Decoder& decoder, const WorkItem& run) {
  const MarkerList& markers = queue.markers();
  WorkBatch batch;
  auto output = std::make_unique<RunOutput>();
  RunReport report{0, std::nullopt, 0, std::nullopt, 0};
  std::uint64_t symbols = 0;
  WorkItem member = run;
  for (;;) {
    auto shape = read_step(steps, data, member, decoder, decoder::Wanted{&queue.chain_at(), member.bit_offset});
    const std::uint64_t read = decoder.read_cost();
    report.cost += read;
    // A large block ends the run before it; it is read again on its own, so
    // this read is paid as speculation that was dropped.
    const auto stop_before = [&] {
      report.cost -= read;
      report.wasted = read;
      report.next = report.stopped_at = member.marker;
    };
    const bool head = member.marker == run.marker;
    if (shape && !*shape) {
      // The chain has passed the run's first candidate: the run is dropped.
      queue.read_failed(run, report.cost);
      return true;
    }
    // A first candidate that fails or is too large goes on alone, as any other.
    const bool large = shape && symbols + (*shape)->symbols > WorkQueue::kRunSymbols;
    if (head && (!shape || large)) {
      return settle_alone(queue, sender, steps, decoder, queue.run_head_alone(run), std::move(shape),
                          report.cost, std::nullopt);
    }
    if (large) {
      stop_before();
      break;
    }
    if (!shape) {
      // The walk fails here if the run is on the chain.
      batch.push_back(WorkResult{member.marker, fail(std::move(shape.error()))});
      report.next.reset();
      break;
    }
    const decoder::BlockShape block = **shape;
    auto length = invert_step(steps, decoder);
    if (length && output->size() + *length > WorkQueue::kRunOutput) {
      if (head) {
        return settle_alone(queue, sender, steps, decoder, queue.run_head_alone(run), std::move(shape),
                            report.cost, std::move(length));
      }
      stop_before();
      break;
    }
    auto expanded = length ? output->expand(steps, decoder, *length) : Result<void>(fail(std::move(length.error())));
    if (!expanded) {
      batch.push_back(WorkResult{member.marker, fail(std::move(expanded.error()))});
      report.next.reset();
      break;
    }
    symbols += block.symbols;
    report.cost += block.symbols;
    batch.push_back(WorkResult{member.marker, decoder::DecodedCandidate{{}, block.end_bit, block.symbols}});
    report.next = next_chain_block(data, markers, block.end_bit);
    if (!report.next || *report.next >= run.end) break;
    member = WorkItem{*report.next, markers[*report.next].bit_offset(), markers.crc(*report.next), *report.next + 1};
  }
  report.blocks = batch.size();
  const Verdict verdict = queue.run_done(run, report);
  if (verdict.kind == Verdict::Stop) return false;
  if (verdict.kind == Verdict::Drop) return true;
  if (!queue.grant_run(verdict.place, batch.size(), output->capacity(), verdict.item)) return false;
  RunOutput::lend(std::move(output), queue, batch);
  return !sender.send(std::move(batch));
}

}  // namespace

void worker_loop(std::span<const std::uint8_t> data, WorkQueue& queue, const concurrency::Sender<WorkBatch>& sender,
                 const WorkSteps* steps) {
  // One decoder per worker, its working memory mapped once per call at most.
  decoder::LentDecoder decoder;
  while (std::optional<WorkItem> item = queue.acquire()) {
    const bool go_on = item->is_run() ? run_of_small(data, queue, sender, steps, *decoder, *item)
                                      : alone(data, queue, sender, steps, *decoder, *item);
    if (!go_on) return;
  }
}

struct ParallelCandidates::State {
  concurrency::Receiver<WorkBatch> receiver;
  ParkedResults completed;
  WorkQueue* queue;
};

ParallelCandidates::ParallelCandidates(std::unique_ptr<State> state) : state_(std::move(state)) {}

ParallelCandidates ParallelCandidatesOf::make(concurrency::Receiver<WorkBatch> receiver, WorkQueue* queue) {
  return ParallelCandidates(std::make_unique<ParallelCandidates::State>(
      ParallelCandidates::State{std::move(receiver), ParkedResults(), queue}));
}
ParallelCandidates::ParallelCandidates(ParallelCandidates&&) noexcept = default;

ParallelCandidates::~ParallelCandidates() {
  if (!state_) return;
  state_->receiver.close();
  state_->completed.clear();
}

Result<decoder::DecodedCandidate> ParallelCandidates::take(std::uint64_t marker) {
  // The chain asks in increasing order, so nothing below `marker` is wanted
  // any more. Dropping it here as well matters after an end-of-stream marker:
  // results parked between it and the next stream's first block would
  // otherwise hold budget that the next block may need to be started at all.
  discard_before(marker);
  auto found = [&]() -> std::optional<Result<decoder::DecodedCandidate>> {
    if (auto parked = state_->completed.remove(marker)) return parked;
    for (;;) {
      auto message = state_->receiver.receive();
      if (!message) return std::nullopt;
      // A batch is in chain order: results below the wanted one are dropped
      // (their buffers going back to the queue), the rest parked.
      WorkBatch& batch = *message;
      std::size_t at = 0;
      while (at < batch.size() && batch[at].marker < marker) ++at;
      if (at < batch.size() && batch[at].marker == marker) {
        std::optional<Result<decoder::DecodedCandidate>> wanted(std::move(batch[at].result));
        state_->completed.park(std::move(batch), at + 1);
        return wanted;
      }
      state_->completed.park(std::move(batch), at);
    }
  }();
  if (!found) return fail(Error::invalid_configuration("parallel decoder stopped early"));
  // The writer has its next block: the workers may hold output one block further.
  if (state_->queue != nullptr) state_->queue->taken();
  return std::move(*found);
}

void ParallelCandidates::discard_before(std::uint64_t marker) { state_->completed.drop_below(marker); }

struct ParallelDecode::State {
  State(std::span<const std::uint8_t> data, const MarkerList& markers, const concurrency::ThreadPool& pool,
        std::uint64_t memory_limit, const WorkSteps* steps)
      : data(data), queue(memory_limit, pool.size(), data, markers), pool(pool), steps(steps) {}

  // Runs worker_loop once on every pool thread and waits for all of them.
  // This thread keeps the only sending end; the channel closes when it goes,
  // that is exactly when every worker has returned.
  void broadcast(concurrency::Sender<WorkBatch> sender) {
    const concurrency::Sender<WorkBatch> own = std::move(sender);
    std::mutex fault_mutex;
    try {
      const bool clean = pool.broadcast([&](std::size_t) {
        try {
          worker_loop(data, queue, own, steps);
        } catch (...) {
          // A worker that faults keeps its reservation and never sends its
          // result; cancelling releases every other worker (and so the
          // consumer, through the closing channel) instead of leaving them
          // waiting for budget or a confirmation that never comes.
          queue.cancel();
          std::lock_guard lock(fault_mutex);
          if (!worker_fault) worker_fault = std::current_exception();
          throw;
        }
      });
      broadcast_failed = !clean && !worker_fault;
    } catch (...) {
      // The broadcast itself failed (it could not set the job up): as bad as
      // a fault, and reported the same way.
      broadcast_failed = true;
    }
    if (broadcast_failed || worker_fault) queue.cancel();
  }

  void join() {
    queue.cancel();
    if (broadcaster.joinable()) broadcaster.join();
  }

  std::span<const std::uint8_t> data;
  WorkQueue queue;
  const concurrency::ThreadPool& pool;
  const WorkSteps* steps;
  std::optional<concurrency::Receiver<WorkBatch>> receiver;
  std::thread broadcaster;
  // Written by the broadcast thread, read after the join.
  std::exception_ptr worker_fault;
  bool broadcast_failed = false;
};

ParallelDecode::ParallelDecode(std::unique_ptr<State> state) : state_(std::move(state)) {}
ParallelDecode::ParallelDecode(ParallelDecode&&) noexcept = default;

ParallelDecode::~ParallelDecode() {
  if (state_) state_->join();
}

Result<ParallelDecode> ParallelDecode::start(std::span<const std::uint8_t> data, const MarkerList& markers,
                                             const concurrency::ThreadPool& pool, std::uint64_t memory_limit,
                                             const WorkSteps* steps) {
  auto state = std::make_unique<State>(data, markers, pool, memory_limit, steps);
  auto ends = concurrency::channel<WorkBatch>();
  state->receiver.emplace(std::move(ends.second));
  try {
    State* run = state.get();
    state->broadcaster = std::thread([run, sender = std::move(ends.first)]() mutable { run->broadcast(std::move(sender)); });
  } catch (const std::system_error& error) {
    return fail(concurrency::thread_start_error(error));
  }
  return ParallelDecode(std::move(state));
}

ParallelCandidates ParallelDecode::candidates() {
  ParallelCandidates consumer = ParallelCandidatesOf::make(std::move(*state_->receiver), &state_->queue);
  state_->receiver.reset();
  return consumer;
}

Result<void> ParallelDecode::stop() {
  state_->join();
  if (state_->worker_fault) {
    try {
      std::rethrow_exception(state_->worker_fault);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
    }
  }
  if (state_->worker_fault || state_->broadcast_failed) return fail(Error::invalid_configuration(kWorkerPanicked));
  return {};
}

}  // namespace morvane::decode
