// One library connection on a thread of its own. Requests are taken one at a
// time, in order; a few may wait their turn, so that the thread goes from one
// to the next without waiting for the caller. Their answers are handed to a
// delivery function on that thread, in the same order. Knows nothing of
// JavaScript.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "library_connection.h"
#include "spin_estimate.h"
#include "spin_wait.h"
#include "wakeup.h"

enum class RequestKind : int32_t { Open = 0, Read = 1, Write = 2, Closed = 3 };

struct Request {
  RequestKind kind;
  std::string path_or_name;  // the path of an open, the name of a read or a write
  std::string value;         // the value of a write
  std::chrono::steady_clock::time_point submitted{};  // set by submit()
};

struct Answer {
  RequestKind kind;
  CallResult result;
  // From the request's submission, or the answer before it if that came
  // later, to its answer; zero where calls are not timed (one CPU).
  std::chrono::nanoseconds waited{0};
};

class RequestThread : public std::enable_shared_from_this<RequestThread> {
 public:
  using Delivery = std::function<void(Answer&&)>;

  // Starts the thread; throws std::system_error when none can be made. The
  // thread keeps the object alive until it has closed its client.
  // `low_latency`: the longer cap on spinning for the next request
  // (spin_estimate.h).
  static std::shared_ptr<RequestThread> launch(Delivery deliver, bool low_latency);

  // Requests submitted and not answered yet, the running one included.
  static constexpr int kMostOutstanding = 8;

  // False while kMostOutstanding requests are, or after close.
  bool submit(Request request);
  // The client is closed once the running request (if any) has returned;
  // requests not yet begun are dropped. Then a Closed answer is delivered.
  void close();
  // No delivery starts after this returns.
  void stopDelivering();

  RequestThread(Delivery deliver, bool low_latency)
      : deliver_(std::move(deliver)), most_spin_(SpinEstimate::cap(low_latency)) {}

  // The body of the thread; public only for its start function.
  static void runOn(std::shared_ptr<RequestThread> self);

 private:
  void run();
  void spinUntilReady();
  // How long the call took, into `answer` and the estimates.
  void timeAnswer(RequestKind kind, std::chrono::steady_clock::time_point began, Answer& answer);
  CallResult perform(const Request& request);
  void hand(Answer&& answer);

  std::mutex mutex_;
  Wakeup wake_;
  // The requests not yet begun, oldest first from `first_`: a ring, since
  // no more than kMostOutstanding ever wait.
  std::array<Request, kMostOutstanding> pending_{};
  int first_ = 0;
  int waiting_ = 0;
  int outstanding_ = 0;
  bool closing_ = false;
  bool sleeping_ = false;
  // Set with `pending` or `closing`: lets the thread see work without the lock.
  std::atomic<bool> ready_{false};

  std::mutex delivery_mutex_;
  Delivery deliver_;

  // Touched by the thread only.
  LibraryConnection connection_;
  // From an answer handed over to the next request submitted.
  SpinEstimate next_request_;
  const SpinEstimate::Nanoseconds most_spin_;
  // Whether calls are timed: their times feed only the spin estimates, and on
  // one CPU, where nothing spins, the clock reads would be all they cost.
  const bool timed_ = spinningCanHelp();
  // A running mean of the calls' times, from their start to their answer.
  std::chrono::nanoseconds round_trip_{0};
  std::chrono::steady_clock::time_point handed_at_{};
};
