/*
 * Exercises the event queue in two ways. Some tests call a handler directly with a hand-made
 * event, which runs it on the test's thread and gives its result at once; others pend events and
 * wait until the reader has passed them to the fake SDK client. HoldSends keeps the reader inside
 * a send, so that a test can fill the queue behind it and know what is waiting. Direct calls need
 * a started queue too, because the handlers refuse work while it is not running.
 */
#include "win_audio/bin/qev_audio_srv/service/profile_event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/sdk_msg_ids.h"
#include "win_audio/bin/qev_audio_srv/hfp/hfp_appl_extract.h"
#include "win_audio/bin/qev_audio_srv/map/map_appl_extract.h"
#include "win_audio/bin/qev_audio_srv/service/service_profiles_test_fixture.h"
#include "win_audio/bin/qev_audio_srv/testing/fake_map_messages.h"

namespace {

constexpr uint32_t kHf = kProfileTypeHandsFree;
constexpr uint32_t kMap = kProfileTypeMessageAccess;

// A bare hands-free message that counts the live objects of its kind.
class CountedMessage : public HfpApplExtract {
 public:
  explicit CountedMessage(uint8_t indicator) : HfpApplExtract(indicator) { ++live; }
  ~CountedMessage() override { --live; }
  // Atomic because the reader thread destroys delivered messages while the test thread reads the
  // count.
  static std::atomic<int> live;
};
std::atomic<int> CountedMessage::live{0};

class ProfileEventQueueTest : public ServiceProfilesTest {
 protected:
  QevProfileEventQueueManager& Queue() { return service_->EventQueue(); }

  // Builds an event for a direct handler call. The Up flag makes no difference to SendEventUp or
  // InternalEvent: RouteOf reads it, and a direct call goes past RouteOf.
  static QevProfileEventQueueManager::QueuedEvent Event(
      std::unique_ptr<ProfileEventMessage> message, uint32_t type = kHf,
      uint64_t address = kPhone) {
    return {QevProfileEventQueueEntry(address, false, type, false, true), std::move(message)};
  }

  // Takes the message by value, so one that the queue refuses is destroyed on return. The test
  // about ownership after a refusal therefore calls PendEvent itself.
  template <typename Message>
  uint32_t Pend(std::unique_ptr<Message> message, uint32_t flags, int32_t terminate,
                uint32_t type = kHf, uint64_t address = kPhone) {
    return Queue().PendEvent(address, type, message, flags, terminate);
  }
};

// Follows one message through refusal, acceptance and a stop. The pointer stays set after each
// refusal and is empty only after the call that returns 0.
TEST_F(ProfileEventQueueTest, PendBeforeStartOrAfterStopIsRefusedAndTheCallerKeepsTheMessage) {
  auto message = std::make_unique<HfpApplExtract>(5);
  EXPECT_EQ(QEV_SDK_ERR_DEV_NOT_RDY, Queue().PendEvent(kPhone, kHf, message, kProfileEventUp, 0));
  EXPECT_NE(nullptr, message);
  EXPECT_TRUE(capture_.Contains("Event queue manager is not ready!"));
  EXPECT_EQ(QEV_SDK_ERR_DEV_NOT_RDY, Queue().Stop());  // not running
  ASSERT_EQ(0u, Queue().Start());
  EXPECT_EQ(QEV_SDK_ERR_DEV_NOT_RDY, Queue().Start());  // already running
  // The null message is tried on a running queue, since Pend checks running_ first and would
  // otherwise answer that it is not ready.
  std::unique_ptr<HfpApplExtract> none;
  EXPECT_EQ(QEV_SDK_ERR_BAD_PARM, Queue().PendEvent(kPhone, kHf, none, kProfileEventUp, 0));
  EXPECT_EQ(0u, Queue().PendEvent(kPhone, kHf, message, kProfileEventUp, 0));
  EXPECT_EQ(nullptr, message);
  ASSERT_TRUE(fakes_->WaitForSent(1));
  EXPECT_EQ(0u, Queue().Stop());
  // The accepted call has emptied the pointer, so a new message is needed to show that a refusal
  // after the stop leaves it with the caller.
  message = std::make_unique<HfpApplExtract>(5);
  EXPECT_EQ(QEV_SDK_ERR_DEV_NOT_RDY, Queue().PendEvent(kPhone, kHf, message, kProfileEventUp, 0));
  EXPECT_NE(nullptr, message);
  // It starts again after a stop.
  EXPECT_EQ(0u, Queue().Start());
  EXPECT_TRUE(Queue().IsRunning());
}

TEST_F(ProfileEventQueueTest, FlagsAndTerminateChooseTheReader) {
  struct Case {
    uint32_t flags;
    int32_t terminate;
    ProfileEventRoute route;
    const char* trace;
  };
  // Flag bit 1 is Up and bit 2 is Unsolicited. {3, 1} has both and goes to Unsolicited, because
  // Terminate outranks Up; {3, 0} goes to SendUp, because Unsolicited counts only for terminating
  // events. The values 5 and -1 show that any terminate above 0 counts and a negative one does
  // not.
  const Case cases[] = {
      {3, 1, ProfileEventRoute::Unsolicited, "Unsolicited event 0x"},
      {2, 1, ProfileEventRoute::Unsolicited, "Unsolicited event 0x"},
      {1, 1, ProfileEventRoute::Terminate, "Terminating event 0x"},
      {0, 5, ProfileEventRoute::Terminate, "Terminating event 0x"},
      {1, 0, ProfileEventRoute::SendUp, "Sending event 0x"},
      {3, 0, ProfileEventRoute::SendUp, "Sending event 0x"},
      {1, -1, ProfileEventRoute::SendUp, "Sending event 0x"},
      {2, 0, ProfileEventRoute::Internal, "Handling event 0x"},
      {0, 0, ProfileEventRoute::Internal, "Handling event 0x"},
  };
  // The terminating and unsolicited readers work with an active profile object, so one is set up
  // before the queue starts.
  AddHfProfile();
  ASSERT_EQ(0u,
            service_->HfpHfInitialize(
                fakes_->PnPManagerGetProfileInstance(kPhone, plat::Guid::FromShort(0x111E)).get(),
                "502", "2", 3));
  ASSERT_EQ(0u, Queue().Start());
  for (const Case& c : cases) {
    QevProfileEventQueueEntry entry(kPhone, c.terminate > 0, kHf,
                                    (c.flags & kProfileEventUnsolicited) != 0,
                                    (c.flags & kProfileEventUp) != 0);
    EXPECT_EQ(c.route, RouteOf(entry)) << c.flags << "," << c.terminate;
    // Cleared for each case, or the trace of an earlier case with the same route would satisfy the
    // wait below.
    capture_.Clear();
    ASSERT_EQ(0u, Pend(std::make_unique<HfpApplExtract>(26), c.flags, c.terminate));
    EXPECT_TRUE(capture_.WaitFor(c.trace)) << c.flags << "," << c.terminate;
    EXPECT_TRUE(capture_.Contains("on profile 0xaabbccddee:0x111e"));
  }
}

// The hands-free send-up table: indicator -> data type and data size (-1:
// not sent, result 8).
struct HfRow {
  uint8_t indicator;
  int data_type;
  size_t size;
};

// Gives each indicator the message class its row in the send-up table asks for; the others get a
// bare object. The area has 64 bytes, the size of the largest block, that of indicator 18. Strings
// of length 6 take "123" and three zero bytes, and size 6 is expected, so text is sent by length
// and does not end at the first zero.
std::unique_ptr<HfpApplExtract> HfMessageFor(uint8_t indicator) {
  static const uint8_t area[64] = {'1', '2', '3'};
  switch (indicator) {
    case 18: return std::make_unique<HfpApplExtractDataCliDigits>(indicator, area);
    case 19: return std::make_unique<HfpApplExtractDataCallWaiting>(indicator, area);
    case 34: return std::make_unique<HfpApplExtractDataBsir>(indicator, area);
    case 35: return std::make_unique<HfpApplExtractDataVgm>(indicator, area);
    case 36: return std::make_unique<HfpApplExtractDataVgs>(indicator, area);
    case 37: return std::make_unique<HfpApplExtractDataVoiceRecog>(indicator, area);
    case 38: return std::make_unique<HfpApplExtractDataVoiceTagPhnum>(indicator, area);
    case 65: return std::make_unique<HfpApplExtractDataRecvdBtrh>(indicator, area);
    case 66: return std::make_unique<HfpApplExtractDataSubNum>(indicator, area);
    case 67: return std::make_unique<HfpApplExtractDataCopsQuery>(indicator, area);
    case 68: return std::make_unique<HfpApplExtractDataCurrentCallList>(indicator, area);
    case 70: return std::make_unique<HfpApplExtractDataCmee>(indicator, area);
    case 82: return std::make_unique<HfpApplExtractDataBcs>(indicator, area);
    case 44: return std::make_unique<HfpApplExtractCindReadResult>(indicator, area);
    case 1:
    case 2:
    case 3:
    case 4: return std::make_unique<HfpApplExtractString>(indicator, area, 6);
    case 224:
    case 225: return std::make_unique<HfpApplExtractString>(indicator, area, 3);
    case 20:
    case 39:
    case 40:
    case 41:
    case 42:
    case 69: return std::make_unique<HfpApplExtractString>(indicator, area, 1);
    default: return std::make_unique<HfpApplExtract>(indicator);
  }
}

// Goes through all 256 indicator values. Each row starts as refused and the sets below overwrite
// the ones that are sent, so an indicator added to or dropped from the queue's table makes this
// test fail.
TEST_F(ProfileEventQueueTest, HandsFreeSendUpTable) {
  std::vector<HfRow> rows;
  // The counter is an int, because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int i = 0; i <= 255; ++i) rows.push_back({static_cast<uint8_t>(i), -1, 0});
  auto set = [&](std::initializer_list<int> indicators, int type, size_t size) {
    for (int i : indicators) rows[i] = {static_cast<uint8_t>(i), type, size};
  };
  set({1, 2, 3, 4}, 3, 6);
  set({20, 39, 40, 41, 42, 69}, 3, 1);
  set({224, 225}, 3, 3);
  set({18}, 4, 64);
  set({19}, 5, 50);
  set({34, 35, 36, 37, 70, 82, 65}, 3, 1);
  set({38}, 3, 32);
  set({66}, 6, 34);
  set({67}, 8, 18);
  set({68}, 7, 55);
  set({44}, 9, 8);
  set({22, 245, 5,  17, 21, 23, 24, 25, 26, 27, 28, 33, 43, 45, 49, 50,  51,  52,  53, 54,
       55, 56,  71, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 86, 87, 240, 241, 242, 243},
      0, 0);
  ASSERT_EQ(0u, Queue().Start());
  for (const HfRow& row : rows) {
    fakes_->ClearSent();
    // Runs on the test's thread, so the fake's list is complete when the call returns and no wait
    // is needed.
    const uint32_t result = Queue().SendEventUp(Event(HfMessageFor(row.indicator)));
    if (row.data_type < 0) {
      EXPECT_EQ(QEV_SDK_ERR_UNKNOWN_PARM, result) << int(row.indicator);
      EXPECT_TRUE(fakes_->Sent().empty()) << int(row.indicator);
      continue;
    }
    EXPECT_EQ(0u, result) << int(row.indicator);
    ASSERT_EQ(1u, fakes_->Sent().size()) << int(row.indicator);
    const SentEvent sent = fakes_->Sent()[0];
    EXPECT_EQ(row.indicator, sent.indicator);
    EXPECT_EQ(static_cast<uint32_t>(row.data_type), sent.data_type) << int(row.indicator);
    EXPECT_EQ(row.size, sent.data.size()) << int(row.indicator);
    // Data of one byte is checked by its size alone; anything longer has to begin with the 123 of
    // the area.
    if (row.size > 1) {
      EXPECT_EQ(std::string("123", 3), sent.data.substr(0, 3));
    }
  }
  EXPECT_TRUE(capture_.Contains("Zelta AG not supported event: 0xf5"));
}

TEST_F(ProfileEventQueueTest, AHandsFreeObjectWithoutTheIndicatorsDataIsRefused) {
  ASSERT_EQ(0u, Queue().Start());
  // A bare object where a text or a block belongs, and a block of the
  // wrong class.
  EXPECT_EQ(QEV_SDK_ERR_BAD_PARM, Queue().SendEventUp(Event(std::make_unique<HfpApplExtract>(20))));
  EXPECT_EQ(QEV_SDK_ERR_BAD_PARM, Queue().SendEventUp(Event(std::make_unique<HfpApplExtract>(18))));
  // Indicator 35 belongs to HfpApplExtractDataVgm. The Vgs object passes the cast to a block and
  // is refused by its sub-kind.
  EXPECT_EQ(QEV_SDK_ERR_BAD_PARM,
            Queue().SendEventUp(Event(std::make_unique<HfpApplExtractDataVgs>(35, nullptr))));
  // A message-access object on the hands-free profile.
  EXPECT_EQ(QEV_SDK_ERR_BAD_PARM, Queue().SendEventUp(Event(std::make_unique<MapApplExtract>(5))));
  // A profile type the queue does not carry.
  EXPECT_EQ(QEV_SDK_ERR_BAD_PARM,
            Queue().SendEventUp(Event(std::make_unique<HfpApplExtract>(5), 0x110B)));
  EXPECT_TRUE(capture_.Contains("Unsupported profile type: 0x110b"));
  EXPECT_TRUE(fakes_->Sent().empty());
}

TEST_F(ProfileEventQueueTest, MessageAccessSendUpTable) {
  ASSERT_EQ(0u, Queue().Start());
  // Runs past 255 because map events are 16 bits wide. Of the 301 values, 17 are sent: 1 to 12, 64
  // and 240 to 243.
  for (int event = 0; event <= 300; ++event) {
    fakes_->ClearSent();
    const bool listing = event >= 7 && event <= 9;
    std::unique_ptr<ProfileEventMessage> message;
    if (listing) {
      // The body is read only from a response object, so the three listing and message events get
      // one and the rest a bare message.
      message = std::make_unique<FakeMapResponse>(event, "<listing/>");
    } else {
      message = std::make_unique<MapApplExtract>(static_cast<uint16_t>(event));
    }
    const uint32_t result = Queue().SendEventUp(Event(std::move(message), kMap));
    const bool sent = (event >= 1 && event <= 12) || event == 64 || (event >= 240 && event <= 243);
    if (!sent) {
      EXPECT_EQ(QEV_SDK_ERR_UNKNOWN_PARM, result) << event;
      EXPECT_TRUE(fakes_->Sent().empty()) << event;
      continue;
    }
    ASSERT_EQ(0u, result) << event;
    ASSERT_EQ(1u, fakes_->Sent().size()) << event;
    const SentEvent e = fakes_->Sent()[0];
    // Event 2, the disconnect, is the one whose number changes on the way up.
    EXPECT_EQ(event == 2 ? 243u : static_cast<uint32_t>(event), e.indicator);
    EXPECT_EQ(listing ? 3u : 0u, e.data_type) << event;
    EXPECT_EQ(listing ? "<listing/>" : "", e.data) << event;
    EXPECT_EQ(kMap, e.type);
  }
  EXPECT_TRUE(capture_.Contains("[MAP_MCE_GET_MESSAGES_LISTING_CNF]"));
  // The body "<listing/>" is 10 characters long.
  EXPECT_TRUE(capture_.Contains("Data.body->length 10"));
  // A listing without a body (or one without a value) goes with no data.
  fakes_->ClearSent();
  EXPECT_EQ(0u, Queue().SendEventUp(Event(std::make_unique<FakeMapResponse>(8, ""), kMap)));
  EXPECT_EQ((SentEvent{kPhone, kMap, 8, 3, ""}), fakes_->Sent().at(0));
}

TEST_F(ProfileEventQueueTest, CallStateFollowsTheEventsThatCarryIt) {
  ASSERT_EQ(0u, Queue().Start());
  struct Case {
    int32_t before;
    uint8_t indicator;
    bool up;  // sent up, else handled internally
    int32_t after;
    uint32_t result;
  };
  // Indicator 22 moves DIAL and CALL_INCOMING to CALL_ACTIVE, and 26 moves OPERATION to DIAL. The
  // third and fifth rows start outside those masks: the result is still 0 and the state stays.
  // Indicator 27 has a row for sending up but none for internal handling, so it is refused there.
  const Case cases[] = {
      {HFP_STATE_DIAL, 22, true, HFP_STATE_CALL_ACTIVE, 0},
      {HFP_STATE_CALL_INCOMING, 22, true, HFP_STATE_CALL_ACTIVE, 0},
      {HFP_STATE_OPERATION, 22, true, HFP_STATE_OPERATION, 0},
      {HFP_STATE_OPERATION, 26, false, HFP_STATE_DIAL, 0},
      {HFP_STATE_CALL_ACTIVE, 26, false, HFP_STATE_CALL_ACTIVE, 0},
      {HFP_STATE_OPERATION, 27, false, HFP_STATE_OPERATION, QEV_SDK_ERR_UNKNOWN_PARM},
  };
  for (const Case& c : cases) {
    // Each case sets its own starting state, so the order of the rows does not matter.
    service_->HfStates().Reset(c.before);
    auto event = Event(std::make_unique<HfpApplExtract>(c.indicator));
    const uint32_t result = c.up ? Queue().SendEventUp(event) : Queue().InternalEvent(event);
    EXPECT_EQ(c.result, result) << int(c.indicator);
    EXPECT_EQ(c.after, service_->HfpHfState()) << int(c.indicator) << " from " << c.before;
  }
  // Internal handling is the hands-free profile's alone; nothing is sent.
  EXPECT_EQ(QEV_SDK_ERR_BAD_PARM,
            Queue().InternalEvent(Event(std::make_unique<MapApplExtract>(26), kMap)));
  EXPECT_EQ(3u, fakes_->Sent().size());  // the three 22s
}

// Order is kept within one producer and not between the two, so each tag has its own counter. A
// sequence a0, b0, a1 passes; a1 before a0 fails.
TEST_F(ProfileEventQueueTest, TwoProducersKeepTheirOrderAndNothingIsLost) {
  ASSERT_EQ(0u, Queue().Start());
  constexpr int kEach = 400;
  auto produce = [&](char tag) {
    for (int i = 0; i < kEach; ++i) {
      // This string goes out of scope while its message may still be queued, so the test also
      // relies on the message keeping its own bytes.
      const std::string text = tag + std::to_string(i);
      auto message = std::make_unique<HfpApplExtractString>(
          225, reinterpret_cast<const uint8_t*>(text.data()), text.size());
      EXPECT_EQ(0u, Queue().PendEvent(kPhone, kHf, message, kProfileEventUp, 0));
    }
  };
  std::thread a(produce, 'a');
  std::thread b(produce, 'b');
  a.join();
  b.join();
  ASSERT_TRUE(fakes_->WaitForSent(2 * kEach));
  int next_a = 0;
  int next_b = 0;
  for (const SentEvent& e : fakes_->Sent()) {
    int& next = e.data[0] == 'a' ? next_a : next_b;
    // For "a17" the part after the tag is "17" and has to equal the next number due. A lost,
    // doubled or overtaken event breaks the comparison.
    EXPECT_EQ(std::to_string(next), e.data.substr(1));
    ++next;
  }
  EXPECT_EQ(kEach, next_a);
  EXPECT_EQ(kEach, next_b);
}

TEST_F(ProfileEventQueueTest, StopAndFlushReleaseWhatWasNotDelivered) {
  // The counter is static and outlives a test, so it starts from 0 here.
  CountedMessage::live = 0;
  ASSERT_EQ(0u, Queue().Start());
  fakes_->HoldSends(true);
  ASSERT_EQ(0u, Pend(std::make_unique<CountedMessage>(5), kProfileEventUp, 0));
  ASSERT_TRUE(fakes_->WaitForSent(1));  // the reader is inside the first send
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(0u, Pend(std::make_unique<CountedMessage>(5), kProfileEventUp, 0));
  }
  // One message is in the held send and 20 are queued behind it. Flush frees the 20 on this thread
  // before it returns, so the count can be read at once.
  EXPECT_EQ(21, CountedMessage::live.load());
  // A flush while running releases the queued ones; the one in dispatch stays.
  EXPECT_EQ(0u, Queue().Flush());
  EXPECT_EQ(1, CountedMessage::live.load());
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(0u, Pend(std::make_unique<CountedMessage>(5), kProfileEventUp, 0));
  }
  // Stop joins the reader, which is held in a send. Called on this thread it would block before
  // the line that releases the sends.
  std::thread stopper([&] { EXPECT_EQ(0u, Queue().Stop()); });
  fakes_->HoldSends(false);
  stopper.join();
  // Whether the five later messages were delivered or flushed, none may be left once Stop has
  // returned.
  EXPECT_EQ(0, CountedMessage::live.load());
  // Stopped with entries queued again, the owner's destruction frees them.
  EXPECT_FALSE(Queue().IsRunning());
}

// The suspend's flush: what is queued (a request's terminal event among
// it) is delivered, not dropped, and the wait is bounded.
TEST_F(ProfileEventQueueTest, DrainDeliversEverythingQueuedBeforeItReturns) {
  ASSERT_EQ(0u, Queue().Start());
  fakes_->HoldSends(true);
  ASSERT_EQ(0u, Pend(std::make_unique<HfpApplExtract>(5), kProfileEventUp, 0));
  ASSERT_TRUE(fakes_->WaitForSent(1));  // the reader is inside the first send
  ASSERT_EQ(0u, Pend(std::make_unique<HfpApplExtract>(17), kProfileEventUp, 0));
  ASSERT_EQ(0u, Pend(std::make_unique<HfpApplExtract>(21), kProfileEventUp, 0));
  // Held, the reader cannot finish: the drain gives up at its bound.
  EXPECT_FALSE(Queue().Drain(50));
  // Released from another thread, so that Drain can already be waiting when the reader goes on. It
  // returns as soon as the queue is idle; the 10000 ms are only the bound.
  std::thread releaser([&] { fakes_->HoldSends(false); });
  EXPECT_TRUE(Queue().Drain(10000));
  releaser.join();
  EXPECT_EQ(0u, Queue().Pending());
  std::vector<uint32_t> indicators;
  for (const SentEvent& e : fakes_->Sent()) indicators.push_back(e.indicator);
  EXPECT_EQ((std::vector<uint32_t>{5, 17, 21}), indicators);
  // An idle or stopped queue drains at once.
  EXPECT_TRUE(Queue().Drain(0));
  EXPECT_EQ(0u, Queue().Stop());
  // A stopped queue meets Drain's condition through running_ alone.
  EXPECT_TRUE(Queue().Drain(0));
}

// Four events are pended but three sends are expected. Indicator 1 needs a text, and the bare
// object is refused with 9 before it reaches the client; the three others are sent and fail with
// 0x12. None of the failures keeps the next event from being handled.
TEST_F(ProfileEventQueueTest, AFailingSendDoesNotStopTheBatch) {
  ASSERT_EQ(0u, Queue().Start());
  fakes_->SetSendResult(QEV_SDK_ERR_PRF_NOT_RESERVED);
  fakes_->HoldSends(true);
  ASSERT_EQ(0u, Pend(std::make_unique<HfpApplExtract>(5), kProfileEventUp, 0));
  ASSERT_TRUE(fakes_->WaitForSent(1));
  ASSERT_EQ(0u, Pend(std::make_unique<HfpApplExtract>(17), kProfileEventUp, 0));
  ASSERT_EQ(0u, Pend(std::make_unique<HfpApplExtract>(1), kProfileEventUp, 0));  // refused: no text
  ASSERT_EQ(0u, Pend(std::make_unique<HfpApplExtract>(21), kProfileEventUp, 0));
  fakes_->HoldSends(false);
  ASSERT_TRUE(fakes_->WaitForSent(3));
  ASSERT_TRUE(capture_.WaitFor("SendEventUp failed, Status: 0x9"));
  std::vector<uint32_t> indicators;
  for (const SentEvent& e : fakes_->Sent()) indicators.push_back(e.indicator);
  EXPECT_EQ((std::vector<uint32_t>{5, 17, 21}), indicators);
  // No wait is needed: the failed send of event 5 is traced before the reader takes event 17, and
  // three sends have been seen by now.
  EXPECT_TRUE(capture_.Contains("SendEventUp failed, Status: 0x12"));
}

// A handler that pends (on the reader thread), or a producer that pends
// while the reader is busy in the SDK server, never waits for the dispatch.
TEST_F(ProfileEventQueueTest, PendingNeverWaitsForADispatch) {
  ASSERT_EQ(0u, Queue().Start());
  std::atomic<int> pended_from_reader{0};
  fakes_->OnSend([&](const SentEvent& e) {
    // Runs on the reader thread in the middle of a dispatch. If the queue mutex were held there,
    // PendEvent would lock up on it. Only 17 pends a follow-up; the 21 it adds does not, so the
    // chain ends after one step.
    if (e.indicator == 17) {
      auto follow = std::make_unique<HfpApplExtract>(21);
      if (Queue().PendEvent(kPhone, kHf, follow, kProfileEventUp, 0) == 0) ++pended_from_reader;
    }
  });
  ASSERT_EQ(0u, Pend(std::make_unique<HfpApplExtract>(17), kProfileEventUp, 0));
  ASSERT_TRUE(fakes_->WaitForSent(2));
  EXPECT_EQ(1, pended_from_reader.load());
  // The callback is removed before the second half, which needs the sends held and nothing pended
  // by the reader.
  fakes_->OnSend(nullptr);
  fakes_->HoldSends(true);
  ASSERT_EQ(0u, Pend(std::make_unique<HfpApplExtract>(5), kProfileEventUp, 0));
  ASSERT_TRUE(fakes_->WaitForSent(3));
  // The reader is held inside the send; producers still get through.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(0u, Pend(std::make_unique<HfpApplExtract>(5), kProfileEventUp, 0));
  }
  // The held event has already left the queue, so only the ten behind it count.
  EXPECT_EQ(10u, Queue().Pending());
  fakes_->HoldSends(false);
  // The count runs on from the first half: 17 and 21, then the held 5 and the ten after it make
  // 13.
  EXPECT_TRUE(fakes_->WaitForSent(13));
}

// The connect that a reader starts goes to the service's worker: while an
// earlier connect blocks there, the reader and the producers go on.
TEST_F(ProfileEventQueueTest, AConnectPostedFromTheReaderNeverStallsIt) {
  auto hf = AddHfProfile();
  ASSERT_EQ(0u, service_->HfpHfInitialize(hf.get(), "502", "2", 3));
  // Drops what the initialisation recorded, so that the counts below cover connects alone.
  hf->ClearCalls();
  hf->Hold("HfConnect");
  ASSERT_EQ(0u, Queue().Start());
  std::atomic<int> posted{0};
  fakes_->OnSend([&](const SentEvent& e) {
    if (e.indicator == 17 && service_->HfpHfConnectAsync() == 0) ++posted;
  });
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(0u, Pend(std::make_unique<HfpApplExtract>(17), kProfileEventUp, 0));
  }
  ASSERT_TRUE(hf->WaitForCalls(1));  // the first connect blocks on the worker
  ASSERT_TRUE(fakes_->WaitForSent(3));
  // All three connects were accepted although the first has not returned, so posting one does not
  // wait for it to be carried out.
  EXPECT_EQ(3, posted.load());
  // The reader is free: later events are delivered at once.
  ASSERT_EQ(0u, Pend(std::make_unique<HfpApplExtract>(21), kProfileEventUp, 0));
  ASSERT_TRUE(fakes_->WaitForSent(4));
  // Still one call: the second and third connect wait behind the blocked one and start only after
  // Release.
  EXPECT_EQ(1u, hf->Calls().size());
  hf->Release();
  ASSERT_TRUE(hf->WaitForCalls(3));
  for (const std::string& call : hf->Calls()) {
    EXPECT_EQ("HfConnect(" + std::to_string(kPhone) + ",3,0)", call);
  }
}

}  // namespace
