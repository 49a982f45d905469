// The shared request thread and request slot with a recording request:
// each request ends exactly once (finished, timed out or retired), a
// request that has ended takes no more events, and a slot keeps or replaces
// its outstanding request as the command's outcome says.
#include "win_audio/bin/qev_audio_srv/device/qev_request_timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/os/clock.h"

namespace {

constexpr uint8_t kFinish = 0x7F;  // the event that finishes a request
constexpr uint32_t kLongMs = 60000;
constexpr auto kBound = std::chrono::seconds(10);

class RecordingRequest : public QevRequestTimer {
 public:
  explicit RecordingRequest(uint32_t timeout_ms, QevRequestSlot<RecordingRequest>* slot = nullptr)
      : slot_(slot) {
    context_.timeout_ms = timeout_ms;
  }
  ~RecordingRequest() override { Stop(); }
  bool Start() { return StartThread(); }

  bool WaitEnded() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kBound, [this] { return ends_ > 0; });
  }
  std::vector<uint8_t> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  int TimeOuts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return timeouts_;
  }
  int Ends() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ends_;
  }
  // Waits until an event has been handed over (the hand-over itself may
  // still wait for the machine).
  bool WaitHandedOver() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kBound, [this] { return handed_ > 0; });
  }

 private:
  QevRequestEvent& RequestEvent() override { return context_; }
  void HandedOver() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++handed_;
    changed_.notify_all();
  }
  bool CanRun() override { return true; }
  bool RunMachine() override {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(context_.event);
    return context_.event == kFinish;
  }
  void TimedOut() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++timeouts_;
  }
  void OnEnded() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++ends_;
      changed_.notify_all();
    }
    if (slot_ != nullptr) slot_->Ended(this);
  }

  QevRequestEvent context_;
  QevRequestSlot<RecordingRequest>* slot_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<uint8_t> seen_;
  int timeouts_ = 0;
  int ends_ = 0;
  int handed_ = 0;
};

TEST(QevRequestTimerTest, EachRequestEndsOnceAndThenTakesNoEvents) {
  plat::ScopedWaitScale fast(5);
  struct Case {
    const char* name;
    uint32_t timeout_ms;
    std::vector<uint8_t> handed;  // handed over before the end
    bool retire;
    std::vector<uint8_t> seen;
    int timeouts;
  };
  const Case cases[] = {
      {"finished by its machine", kLongMs, {1, 2, kFinish}, false, {1, 2, kFinish}, 0},
      {"unanswered", 1000, {}, false, {}, 1},
      {"answered, then silent", 20000, {1}, false, {1}, 1},
      {"retired", kLongMs, {1}, true, {1}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingRequest request(c.timeout_ms);
    ASSERT_TRUE(request.Start());
    for (uint8_t event : c.handed) EXPECT_TRUE(request.HandOver(event, 0xA0, nullptr, 0));
    if (c.retire) request.Retire();
    ASSERT_TRUE(request.WaitEnded());
    EXPECT_TRUE(request.Ended());
    EXPECT_FALSE(request.HandOver(9, 0xA0, nullptr, 0));
    EXPECT_EQ(c.seen, request.Seen());
    EXPECT_EQ(c.timeouts, request.TimeOuts());
    EXPECT_EQ(1, request.Ends());
    EXPECT_EQ(0u, request.Status());
  }
}

class QevRequestSlotTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingRequest> Started() {
    auto request = std::make_shared<RecordingRequest>(kLongMs, &slot_);
    EXPECT_TRUE(request->Start());
    return request;
  }

  QevRequestSlot<RecordingRequest> slot_;
};

TEST_F(QevRequestSlotTest, ARefusedCommandLeavesTheEarlierRequestOutstanding) {
  auto first = Started();
  EXPECT_EQ(nullptr, slot_.Install(first));
  slot_.Settle(first, nullptr, true);
  auto refused = std::make_shared<RecordingRequest>(kLongMs, &slot_);
  EXPECT_EQ(first, slot_.Install(refused));
  slot_.Settle(refused, first, false);
  EXPECT_EQ(first, slot_.Current());
  EXPECT_FALSE(refused->HandOver(1, 0, nullptr, 0));
  EXPECT_TRUE(first->HandOver(1, 0, nullptr, 0));
  EXPECT_EQ((std::vector<uint8_t>{1}), first->Seen());
}

TEST_F(QevRequestSlotTest, AStartedRequestRetiresTheOneItReplacesSilently) {
  auto first = Started();
  (void)slot_.Install(first);
  slot_.Settle(first, nullptr, true);
  auto second = Started();
  EXPECT_EQ(first, slot_.Install(second));
  slot_.Settle(second, first, true);
  ASSERT_TRUE(first->WaitEnded());
  // The replaced request's end leaves the new one outstanding.
  EXPECT_EQ(second, slot_.Current());
  EXPECT_EQ(0, first->TimeOuts());
  EXPECT_TRUE(first->Seen().empty());
  slot_.JoinEnded();
  EXPECT_EQ(1, first.use_count());
}

// The stack's answer to a request comes while the stack call is under way,
// and the call then fails: the request is retired without its thread ever
// starting, and the hand-over waiting for it returns the event (the link's
// thread is not held for good).
TEST_F(QevRequestSlotTest, AnEventForARequestWhoseCallFailedGoesBackToTheCaller) {
  auto request = std::make_shared<RecordingRequest>(kLongMs, &slot_);
  (void)slot_.Install(request);
  auto handing =
      std::async(std::launch::async, [&] { return request->HandOver(1, 0, nullptr, 0); });
  ASSERT_TRUE(request->WaitHandedOver());
  slot_.Settle(request, nullptr, false);
  ASSERT_EQ(std::future_status::ready, handing.wait_for(kBound));
  EXPECT_FALSE(handing.get());
  EXPECT_TRUE(request->Seen().empty());
  EXPECT_EQ(nullptr, slot_.Current());
}

TEST_F(QevRequestSlotTest, TheOutstandingRequestEndingEmptiesTheSlot) {
  auto request = Started();
  (void)slot_.Install(request);
  slot_.Settle(request, nullptr, true);
  EXPECT_FALSE(slot_.WaitForEmpty(std::chrono::milliseconds(0)));
  EXPECT_TRUE(request->HandOver(kFinish, 0, nullptr, 0));
  EXPECT_TRUE(slot_.WaitForEmpty(kBound));
  EXPECT_EQ(nullptr, slot_.Current());
  slot_.JoinLeft();
  EXPECT_EQ(1, request.use_count());
}

// An event handed over just before the request is retired, with the
// request's thread scheduled only after the retirement: the machine still
// runs on it. Ended by the profile's going, the request ends unanswered only
// when that answer did not finish it; a silent retirement reports nothing
// more either way.
TEST_F(QevRequestSlotTest, AnEventHandedOverBeforeTheRetirementIsStillRun) {
  struct HeldAnswers {
    HeldAnswers() { QevRequestTimer::SetHandedOverRunAfterRetirement(true); }
    ~HeldAnswers() { QevRequestTimer::SetHandedOverRunAfterRetirement(false); }
  } held;
  struct Case {
    const char* name;
    uint8_t event;
    bool profile_goes;  // EndCurrent, else a silent Retire
    int unanswered;     // ends the slot sent in the request's place
  };
  const Case cases[] = {
      {"the answer finishes it, the profile goes", kFinish, true, 0},
      {"an event that does not finish it, the profile goes", 1, true, 1},
      {"the answer finishes it, replaced", kFinish, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = Started();
    (void)slot_.Install(request);
    slot_.Settle(request, nullptr, true);
    auto handed =
        std::async(std::launch::async, [&] { return request->HandOver(c.event, 0, nullptr, 0); });
    ASSERT_TRUE(request->WaitHandedOver());
    int unanswered = 0;
    if (c.profile_goes) {
      slot_.EndCurrent([&](RecordingRequest& ended) {
        // The answer has been run by the time the request is ended for it.
        EXPECT_EQ((std::vector<uint8_t>{c.event}), ended.Seen());
        ++unanswered;
      });
    } else {
      request->Retire();
    }
    ASSERT_EQ(std::future_status::ready, handed.wait_for(kBound));
    EXPECT_TRUE(handed.get());
    ASSERT_TRUE(request->WaitEnded());
    EXPECT_EQ((std::vector<uint8_t>{c.event}), request->Seen());
    EXPECT_EQ(c.unanswered, unanswered);
    EXPECT_EQ(0, request->TimeOuts());
    EXPECT_EQ(1, request->Ends());
    slot_.JoinLeft();
  }
}

}  // namespace
