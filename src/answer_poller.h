// Waits briefly, on the JavaScript thread, for an answer that is due before
// the event loop goes to sleep in the kernel. A thread woken from sleep costs
// more than a library round trip on some machines; a loop that is still awake
// when the answer comes takes it at once. The wait is short and bounded, only
// happens while a request is outstanding and nothing else is ready, and never
// on a single-core machine, where it would only delay the answering thread.
#pragma once

#include <atomic>
#include <memory>

struct uv_loop_s;

// Counts of one JavaScript thread's requests, shared with the request threads.
struct AnswerCounts {
  std::atomic<long> outstanding{0};  // submitted, answer not yet taken
  std::atomic<long> posted{0};       // answers handed over, not yet taken
};

// The counts of the calling JavaScript thread's event loop; the poller is
// started on first use and ends with the environment.
std::shared_ptr<AnswerCounts> answerCountsFor(uv_loop_s* loop, void* env);
