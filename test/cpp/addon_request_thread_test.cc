// RequestThread against the scripted library: requests handed to the thread
// come back as answers in order; a close while a call runs waits for it and
// drops what had not begun; the ring refuses a request beyond its bound.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "request_thread.h"
#include "scripted_ipc.h"

namespace {

constexpr auto kBound = std::chrono::seconds(30);

// What the thread delivered, for the test thread to wait on.
class Answers {
 public:
  RequestThread::Delivery delivery() {
    return [this](Answer&& answer) {
      std::lock_guard<std::mutex> lock(mutex_);
      got_.push_back(std::move(answer));
      changed_.notify_all();
    };
  }
  // Waits (bounded) until `count` answers came; false if they did not.
  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return got_.size() >= count; });
  }
  std::vector<Answer> taken() {
    std::lock_guard<std::mutex> lock(mutex_);
    return got_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Answer> got_;
};

// Holds every scripted read until opened, and says when one is waiting.
class Gate {
 public:
  int32_t hold(char* buf, const char* name) {
    std::unique_lock<std::mutex> lock(mutex_);
    held_++;
    changed_.notify_all();
    changed_.wait_for(lock, kBound, [&] { return open_; });
    std::snprintf(buf, 50, "%s!", name);
    return 0;
  }
  bool waitHeld(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return held_ >= count; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  bool open_ = false;
};

class RequestThreadTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { script().reset(); }
  static IpcScript& script() { return IpcScript::current(); }

  std::shared_ptr<RequestThread> launch() {
    return RequestThread::launch(delivered.delivery(), GetParam());
  }
  // Closes the thread and waits for its Closed answer: from then on the
  // thread touches neither the script nor the answers.
  void finish(RequestThread& thread, size_t answers_before) {
    thread.close();
    ASSERT_TRUE(delivered.waitFor(answers_before + 1)) << "no Closed answer";
    EXPECT_EQ(delivered.taken().back().kind, RequestKind::Closed);
    thread.stopDelivering();
  }

  Answers delivered;
};

TEST_P(RequestThreadTest, AnswersComeInTheOrderOfTheRequests) {
  script().read = [](char* buf, int32_t size, const char* name) {
    std::snprintf(buf, size_t(size), "value of %s", name);
    return 0;
  };
  auto thread = launch();
  ASSERT_TRUE(thread->submit({RequestKind::Open, "sock", {}}));
  ASSERT_TRUE(delivered.waitFor(1));
  const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
  // Each round hands over while the thread may be asleep, spinning or busy.
  for (int round = 0; round < 50; round++) {
    for (const auto& name : names) ASSERT_TRUE(thread->submit({RequestKind::Read, name, {}}));
    ASSERT_TRUE(thread->submit({RequestKind::Write, "w", "v"}));
    ASSERT_TRUE(delivered.waitFor(1 + size_t(round + 1) * (names.size() + 1))) << "round " << round;
  }
  std::vector<Answer> got = delivered.taken();
  ASSERT_EQ(got.size(), 1 + 50 * (names.size() + 1));
  EXPECT_EQ(got[0].kind, RequestKind::Open);
  EXPECT_EQ(got[0].result.code, CallCode::Done);
  for (size_t i = 1; i < got.size(); i++) {
    size_t at = (i - 1) % (names.size() + 1);
    if (at == names.size()) {
      EXPECT_EQ(got[i].kind, RequestKind::Write) << i;
      EXPECT_EQ(got[i].result.code, CallCode::Done) << i;
      continue;
    }
    EXPECT_EQ(got[i].kind, RequestKind::Read) << i;
    EXPECT_EQ(got[i].result.value, "value of " + names[at]) << i;
    EXPECT_GE(got[i].waited.count(), 0) << i;
  }
  finish(*thread, got.size());
  EXPECT_EQ(script().count("read"), 250);
  EXPECT_EQ(script().count("close"), 1);
}

TEST_P(RequestThreadTest, CloseWhileACallRunsWaitsForItAndDropsTheRest) {
  Gate gate;
  script().read = [&gate](char* buf, int32_t, const char* name) { return gate.hold(buf, name); };
  auto thread = launch();
  ASSERT_TRUE(thread->submit({RequestKind::Open, "sock", {}}));
  ASSERT_TRUE(thread->submit({RequestKind::Read, "running", {}}));
  ASSERT_TRUE(thread->submit({RequestKind::Read, "never begun", {}}));
  ASSERT_TRUE(gate.waitHeld(1));
  thread->close();
  EXPECT_FALSE(thread->submit({RequestKind::Read, "after close", {}}));
  gate.open();
  ASSERT_TRUE(delivered.waitFor(3));
  std::vector<Answer> got = delivered.taken();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].kind, RequestKind::Read);
  EXPECT_EQ(got[1].result.value, "running!");  // the running call was answered
  EXPECT_EQ(got[2].kind, RequestKind::Closed);
  thread->stopDelivering();
  // The client was closed after its call returned, and nothing else began.
  ASSERT_EQ(script().calls.size(), 3u);
  EXPECT_EQ(script().calls[1].a, "running");
  EXPECT_EQ(script().calls[2].op, "close");
}

TEST_P(RequestThreadTest, TheRingRefusesOneRequestPastItsBoundUntilAnAnswerFreesAPlace) {
  Gate gate;
  script().read = [&gate](char* buf, int32_t, const char* name) { return gate.hold(buf, name); };
  auto thread = launch();
  ASSERT_TRUE(thread->submit({RequestKind::Open, "sock", {}}));
  ASSERT_TRUE(delivered.waitFor(1));
  for (int i = 0; i < RequestThread::kMostOutstanding; i++)
    ASSERT_TRUE(thread->submit({RequestKind::Read, "r" + std::to_string(i), {}})) << i;
  EXPECT_FALSE(thread->submit({RequestKind::Read, "one too many", {}}));
  ASSERT_TRUE(gate.waitHeld(1));
  gate.open();
  ASSERT_TRUE(delivered.waitFor(1 + RequestThread::kMostOutstanding));
  // Every place is free again, and the ring wrapped round in order.
  for (int i = 0; i < RequestThread::kMostOutstanding; i++)
    ASSERT_TRUE(thread->submit({RequestKind::Read, "s" + std::to_string(i), {}})) << i;
  ASSERT_TRUE(delivered.waitFor(1 + 2 * RequestThread::kMostOutstanding));
  std::vector<Answer> got = delivered.taken();
  for (int i = 0; i < RequestThread::kMostOutstanding; i++) {
    EXPECT_EQ(got[size_t(1 + i)].result.value, "r" + std::to_string(i) + "!");
    EXPECT_EQ(got[size_t(1 + RequestThread::kMostOutstanding + i)].result.value,
              "s" + std::to_string(i) + "!");
  }
  finish(*thread, got.size());
}

TEST_P(RequestThreadTest, AFailedOpenAndALostConnectionAreAnswersNotTheEnd) {
  struct Case {
    bool open_fails;
    CallCode first_read;  // then a second read makes no library call
    int closes;
  };
  for (const Case& c : {Case{true, CallCode::NotConnected, 0}, Case{false, CallCode::Lost, 1}}) {
    SetUp();
    Answers answers;
    script().open_fails = c.open_fails;
    script().read = [](char*, int32_t, const char*) { return DV_IPC_NS_LOST_CONNECTION; };
    auto thread = RequestThread::launch(answers.delivery(), GetParam());
    ASSERT_TRUE(thread->submit({RequestKind::Open, "sock", {}}));
    ASSERT_TRUE(thread->submit({RequestKind::Read, "r", {}}));
    ASSERT_TRUE(thread->submit({RequestKind::Read, "r", {}}));
    ASSERT_TRUE(answers.waitFor(3));
    std::vector<Answer> got = answers.taken();
    EXPECT_EQ(got[0].result.code, c.open_fails ? CallCode::OpenFailed : CallCode::Done);
    EXPECT_EQ(got[1].result.code, c.first_read);
    EXPECT_EQ(got[2].result.code, CallCode::NotConnected);
    thread->close();
    ASSERT_TRUE(answers.waitFor(4));
    EXPECT_EQ(answers.taken()[3].kind, RequestKind::Closed);
    thread->stopDelivering();
    EXPECT_EQ(script().count("read"), c.open_fails ? 0 : 1);
    EXPECT_EQ(script().count("close"), c.closes);
  }
}

INSTANTIATE_TEST_SUITE_P(BothCaps, RequestThreadTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "LowLatency" : "Frugal";
                         });

}  // namespace
