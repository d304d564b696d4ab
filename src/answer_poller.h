// Waits briefly, on the JavaScript thread, for an answer that is due before
// the event loop goes to sleep in the kernel: a loop that is still awake when
// the answer comes takes it at once, without being woken. Only when the
// answer is due within the cap of spin_estimate.h, from this loop's running
// estimate of its answer times: a slow or stuck driver costs no spinning.
// Never where the process has a single CPU, where it would only delay the
// answering thread.
//
// The same helper takes the answers of every request thread of its loop
// through one inbox (answer_queue.h) and one uv_async_t: one wake-up brings
// every answer posted since the loop last looked, taken in one batch.
//
// The helper is an optimisation only: without it (a runtime whose event loop
// is not libuv, or is libuv in name only) every answer still arrives through
// a thread-safe function of its client, one call each.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "answer_queue.h"
#include "spin_estimate.h"
#include "spin_wait.h"

// Counts of one JavaScript thread's requests, shared with the request threads.
struct AnswerCounts {
  std::atomic<long> outstanding{0};  // submitted, answer not yet taken
  std::atomic<long> posted{0};       // answers handed over, not yet taken
  // When the loop last sent a request or took answers, in steady-clock
  // ticks: the next answer is due a call's time after the later of the two,
  // since with calls in flight on several connections answers keep coming
  // long after the last request went out.
  std::atomic<std::chrono::steady_clock::rep> last_event{0};
  // How long each call took on its thread: from its submission, or the
  // answer before it if that came later, to its answer.
  SpinEstimate answer_time;
  // Whether the latest request came from a client that asked for low latency.
  std::atomic<bool> latest_low_latency{false};

  void sent(bool low_latency) {
    outstanding.fetch_add(1, std::memory_order_relaxed);
    latest_low_latency.store(low_latency, std::memory_order_relaxed);
    happened();
  }
  // On the loop's thread, as it takes a batch of answers.
  void taken() { happened(); }
  // On a request thread, as it hands over an answer that took `waited`.
  void answered(std::chrono::nanoseconds waited) {
    answer_time.took(waited);
    posted.fetch_add(1, std::memory_order_release);
  }

 private:
  void happened() {
    // Read only by a spin, and on one CPU nothing spins.
    if (!spinningCanHelp()) return;
    last_event.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                     std::memory_order_relaxed);
  }
};

// The helper's wait, before its loop would sleep: spins while an answer is
// due within the cap and a place to spin is free (spin_wait.h), until one is
// posted. True when the spin caught an answer. `cpus`: as SpinSlot's.
inline bool awaitDueAnswer(AnswerCounts& counts, int cpus = usableCpus()) {
  if (counts.outstanding.load(std::memory_order_relaxed) == 0) return false;
  auto answered = [&] { return counts.posted.load(std::memory_order_acquire) != 0; };
  if (answered()) return false;
  using Clock = std::chrono::steady_clock;
  Clock::time_point since{Clock::duration(counts.last_event.load(std::memory_order_relaxed))};
  auto most = SpinEstimate::cap(counts.latest_low_latency.load(std::memory_order_relaxed));
  auto budget = counts.answer_time.budget(Clock::now() - since, most);
  if (budget.count() == 0) return false;
  bool caught = spinUntil(budget, answered, cpus);
  counts.answer_time.spun(caught);
  return caught;
}

// Where the request threads of one event loop post their answers. The loop
// takes them in batches and hands each batch to its receiver, on the loop's
// thread; the receiver also hears, once, that the loop's environment ends,
// after which posts are refused.
class AnswerInbox {
 public:
  struct Receiver {
    virtual ~Receiver() = default;
    virtual void take(std::vector<PostedAnswer>& batch) = 0;
    virtual void ending() = 0;
  };

  // Any thread: false once the environment has ended (the answer is gone).
  bool post(void* to, Answer&& answer) {
    return queue_.post(to, std::move(answer), [this] { wake_(wake_arg_); });
  }
  // On the loop's thread; null until a receiver is given, which the inbox
  // owns from then on.
  Receiver* receiver() const { return receiver_.get(); }
  void receiveWith(std::unique_ptr<Receiver> receiver) { receiver_ = std::move(receiver); }

  // The poller's side.
  AnswerInbox(void (*wake)(void*), void* wake_arg) : wake_(wake), wake_arg_(wake_arg) {}
  AnswerQueue& queue() { return queue_; }

 private:
  AnswerQueue queue_;
  void (*const wake_)(void*);  // never called once the queue's close() has returned
  void* const wake_arg_;
  std::unique_ptr<Receiver> receiver_;
};

// What a client's connections share with their event loop.
struct LoopHelper {
  std::shared_ptr<AnswerCounts> counts;
  // Null where the loop cannot take answers itself: they go through a
  // thread-safe function then.
  std::shared_ptr<AnswerInbox> inbox;
};

// The helper of the calling JavaScript thread's event loop. With `helper`,
// it is started on first use, where the process has libuv's functions, and
// ends with the environment; without, the counts are the caller's own,
// there is no inbox and nothing runs in the loop.
LoopHelper loopHelperFor(void* env, bool helper);
