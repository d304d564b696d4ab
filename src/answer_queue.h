// The answers of every request thread of one event loop on their way to it:
// a bounded queue that the loop takes whole, so that one wake-up of the loop
// brings every answer posted meanwhile. Only the post that finds the queue
// empty wakes the loop; the others ride along. A thread that finds it full
// waits for the loop to take it, so an answer is never dropped while the
// loop lives. Knows nothing of JavaScript or libuv.
#pragma once

#include <sched.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "request_thread.h"
#include "wakeup.h"

struct PostedAnswer {
  void* to;  // whose answer: the loop's side knows what it is
  Answer answer;
};

class AnswerQueue {
 public:
  // A few thousand connections' answers at most, in memory that grows with
  // use up to this bound only.
  static constexpr size_t kCapacity = 4096;

  explicit AnswerQueue(size_t capacity = kCapacity) : capacity_(capacity) {}
  AnswerQueue(const AnswerQueue&) = delete;
  AnswerQueue& operator=(const AnswerQueue&) = delete;

  // On a request thread. Queues the answer for `to`; `wake()` is called when
  // the queue was empty (the loop has no look due yet), after the lock is
  // let go: on one CPU the woken loop runs at once and would find the lock
  // taken. Never once close() has returned. Waits while the queue is full.
  // False, and nothing queued, once the queue is closed.
  template <typename Wake>
  bool post(void* to, Answer&& answer, Wake&& wake) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!closed_ && answers_.size() >= capacity_) {
        full_waiters_++;
        room_.wait(lock, [this] { return closed_ || answers_.size() < capacity_; });
        full_waiters_--;
      }
      if (closed_) return false;
      answers_.push_back({to, std::move(answer)});
      if (answers_.size() != 1) return true;
      waking_.fetch_add(1, std::memory_order_relaxed);
    }
    wake();
    waking_.fetch_sub(1, std::memory_order_release);
    return true;
  }

  // On the loop's thread: everything queued, oldest first, into `batch`
  // (emptied first; its memory is reused for the next posts).
  void take(std::vector<PostedAnswer>& batch) {
    batch.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.swap(batch);
    if (full_waiters_ > 0) room_.notifyAll();
  }

  // Drops what is queued and refuses every later post; a thread waiting
  // for room goes on, and a wake-up under way has ended when this returns.
  // Returns how many answers were dropped.
  size_t close() {
    std::vector<PostedAnswer> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
      answers_.swap(dropped);
      room_.notifyAll();
    }
    // A wake-up is one system call: a yield or two.
    while (waking_.load(std::memory_order_acquire) != 0) sched_yield();
    return dropped.size();
  }

 private:
  const size_t capacity_;
  std::mutex mutex_;
  Wakeup room_;
  std::vector<PostedAnswer> answers_;
  int full_waiters_ = 0;
  std::atomic<int> waking_{0};  // posts calling wake() now
  bool closed_ = false;
};
