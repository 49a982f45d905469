/*
 * Tests the event bus through its public methods, mostly with real delivery threads. Handlers
 * record what they receive in a context object, and gates hold them inside a delivery so that
 * thread counts, queueing and waiting can be observed at a known moment. Tests wait on conditions
 * with a generous bound instead of sleeping, and several call Stop before reading results, since a
 * true return means that no delivery thread runs any more. The last test delivers in its own
 * thread through DeliverPending, which makes the order across addresses predictable too.
 */
#include "win_audio/bin/qev_audio_srv/device/event_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/os/debug_output.h"
#include "platform/os/sync.h"

namespace {

constexpr uint64_t kAddrA = 0x0022D0F1A2B3;
constexpr uint64_t kAddrB = 0x001122334455;
// Upper limit for the condition waits; a passing test leaves them as soon as the condition holds.
constexpr auto kBound = std::chrono::seconds(10);

// Carries a 4-byte number as the event data, by which the receiving handler can tell events apart.
// An invalid event has no block, so the copy is skipped.
std::unique_ptr<Event> MakeEvent(uint64_t address, uint64_t major, uint64_t minor,
                                 uint32_t value = 0) {
  auto e = std::make_unique<Event>(address, major, minor, sizeof(value));
  if (e->m_pData != nullptr) std::memcpy(e->m_pData, &value, sizeof(value));
  return e;
}

// Collects what a handler saw. A test declares its sinks before the bus, so
// that the bus (destroyed first) has ended its deliveries when they go.
struct Sink {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<uint64_t, uint32_t>> seen;  // (address, value)
  size_t count = 0;
  plat::Event* gate = nullptr;  // when set, each delivery waits for it after recording

  static void Handler(const Event* e, void* context) {
    auto* self = static_cast<Sink*>(context);
    uint32_t value = 0;
    // An event without data is recorded with the value 0.
    if (e->m_length >= 4) std::memcpy(&value, e->m_pData, 4);
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->seen.emplace_back(e->m_address, value);
      ++self->count;
      self->cv.notify_all();
    }
    // Waits after the mutex is released; otherwise the first blocked delivery would keep the
    // others from recording, and WaitCount could not get past 1.
    if (self->gate != nullptr) self->gate->Wait();
  }
  // False when fewer than n deliveries were recorded within kBound.
  bool WaitCount(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, kBound, [&] { return count >= n; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return count;
  }
};

TEST(EventBus, ValidationAndHandleNumbers) {
  EventManager bus;
  // Refused events: address 0, no major, two majors, two minors, data without length.
  EXPECT_FALSE(bus.SendEvent(nullptr));
  EXPECT_FALSE(bus.SendEvent(std::make_unique<Event>(0, 0x2, 0x1, 0)));
  EXPECT_FALSE(bus.SendEvent(std::make_unique<Event>(kAddrA, 0, 0x1, 0)));
  // 0x6 has two bits set (0x2 and 0x4), so it names two majors; 0x3 in the next line does the same
  // for the minor.
  EXPECT_FALSE(bus.SendEvent(std::make_unique<Event>(kAddrA, 0x6, 0x1, 0)));
  EXPECT_FALSE(bus.SendEvent(std::make_unique<Event>(kAddrA, 0x2, 0x3, 0)));
  Event bad(kAddrA, 0x2, 0x1, 0);
  EXPECT_TRUE(bad.IsValid());
  // A length without a data block must be invalid, because a handler would trust the length and
  // read through a null pointer.
  bad.m_length = 4;
  EXPECT_FALSE(bad.IsValid());
  bad.m_length = 0;

  Sink sink;
  EXPECT_EQ(bus.RegisterForEvents(EventRegistration(kAddrA, 0x2, 0, &Sink::Handler, &sink)), 0u);
  EXPECT_EQ(bus.RegisterForEvents(EventRegistration(kAddrA, 0x2, 1, nullptr, &sink)), 0u);
  EXPECT_EQ(bus.RegisterForEvents(EventRegistration(0, 0x2, 1, &Sink::Handler, &sink)), 0u);
  EXPECT_EQ(bus.RegisterForEvents(EventRegistration(kAddrA, 0x3, 1, &Sink::Handler, &sink)), 0u);
  uint64_t first = bus.RegisterForEvents(EventRegistration(kAddrA, 0x2, 1, &Sink::Handler, &sink));
  // The four refused registrations above used up no numbers, so the first accepted one gets the
  // start value.
  EXPECT_EQ(first, 0xF000u);
  bus.UnregisterForEvents(first);
  bus.UnregisterForEvents(first);  // not registered any more: no effect
  uint64_t unknown = 0x1234;
  bus.UnregisterForEvents(unknown);
  // The next number follows although 0xF000 is free again: handles are not reused.
  EXPECT_EQ(bus.RegisterForEvents(EventRegistration(kAddrA, 0x2, 1, &Sink::Handler, &sink)),
            0xF001u);

  EXPECT_FALSE(ProfileEventRegistration(kAddrA, 0x2, 0).IsValid());
  EXPECT_TRUE(ProfileEventRegistration(kAddrA, 0x2, EVENT_MINOR_ALL).IsValid());
  EXPECT_EQ(EventBase::GetNumberOfSetBits(0xFFFFFFFFFFFFFFFFull), 64);
  // Only the highest and the lowest bit are set, so the count has to cover the full 64-bit width.
  EXPECT_EQ(EventBase::GetNumberOfSetBits(0x8000000000000001ull), 2);
}

// Each published event carries its index in pubs as its value. The expected list of a subscriber
// is then the indexes whose receivers name it; subscriber 2, for example, expects 1 and 2.
TEST(EventBus, DeliveryByAddressMajorAndMinor) {
  struct Sub {
    uint64_t address, major, minor;
  };
  const Sub subs[] = {
      {kAddrA, EVENT_MAJOR_DEVICE, 0x3},                   // 0: arrival and removal of A
      {kAddrA, EVENT_MAJOR_DEVICE, 0x1},                   // 1: arrival of A only
      {EVENT_ADDRESS_ALL, EVENT_MAJOR_DEVICE, 0x2},        // 2: removals of every device
      {kAddrB, EVENT_MAJOR_A2DPPROFILE, EVENT_MINOR_ALL},  // 3: A2DP of B
      {kAddrB, EVENT_MAJOR_PROFILE, EVENT_MINOR_ALL},      // 4: profile major of B
  };
  struct Pub {
    uint64_t address, major, minor;
    std::vector<int> receivers;
  };
  const Pub pubs[] = {
      {kAddrA, EVENT_MAJOR_DEVICE, EVENT_MINOR_DEVICE_ARRIVAL, {0, 1}},
      {kAddrA, EVENT_MAJOR_DEVICE, EVENT_MINOR_DEVICE_REMOVAL, {0, 2}},
      {kAddrB, EVENT_MAJOR_DEVICE, EVENT_MINOR_DEVICE_REMOVAL, {2}},
      {kAddrB, EVENT_MAJOR_A2DPPROFILE, EVENT_MINOR_A2DP_CONNECTED, {3}},
      {kAddrA, EVENT_MAJOR_A2DPPROFILE, EVENT_MINOR_A2DP_CONNECTED, {}},
      {EVENT_ADDRESS_ALL, EVENT_MAJOR_PROFILE, EVENT_MINOR_PROFILE_READERS_STOPPED, {4}},
      {EVENT_ADDRESS_ALL, EVENT_MAJOR_DEVICE, EVENT_MINOR_DEVICE_ARRIVAL, {0, 1}},
  };
  // Declared before the bus, so the bus is destroyed first and its threads cannot touch a sink
  // that is gone.
  Sink sinks[5];
  EventManager bus;
  for (int i = 0; i < 5; ++i) {
    ASSERT_NE(bus.RegisterForEvents(EventRegistration(subs[i].address, subs[i].major, subs[i].minor,
                                                      &Sink::Handler, &sinks[i])),
              0u);
  }
  for (uint32_t p = 0; p < std::size(pubs); ++p) {
    EXPECT_TRUE(bus.SendEvent(MakeEvent(pubs[p].address, pubs[p].major, pubs[p].minor, p)));
  }
  // Also makes it possible to read the sinks below without their mutex.
  ASSERT_TRUE(bus.Stop(10000));  // every delivery has ended
  for (int i = 0; i < 5; ++i) {
    std::vector<uint32_t> expected;
    for (uint32_t p = 0; p < std::size(pubs); ++p) {
      for (int r : pubs[p].receivers) {
        if (r == i) expected.push_back(p);
      }
    }
    std::vector<uint32_t> got;
    for (auto& [address, value] : sinks[i].seen) got.push_back(value);
    // kAddrA, kAddrB and EVENT_ADDRESS_ALL are separate lanes that may run on different threads,
    // so the order across them is not fixed. Sorting compares only which events arrived.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected) << "subscriber " << i;
  }
  EXPECT_FALSE(bus.SendEvent(MakeEvent(kAddrA, EVENT_MAJOR_DEVICE, 1)));  // stopped
}

TEST(EventBus, ThrowingHandlerDoesNotStopLaterOnes) {
  Sink sink;
  EventManager bus;
  // Throws an int, which a handler for std::exception would not catch. It is registered first and
  // so called first, which means the sink is reached only if the bus carries on after the
  // exception.
  auto thrower = [](const Event*, void*) { throw 42; };
  ASSERT_NE(bus.RegisterForEvents(EventRegistration(kAddrA, 0x2, 1, thrower, nullptr)), 0u);
  ASSERT_NE(bus.RegisterForEvents(EventRegistration(kAddrA, 0x2, 1, &Sink::Handler, &sink)), 0u);
  // Starts before the event is sent, so the trace line cannot be written too early to be seen.
  plat::debug_output::Capture capture;
  EXPECT_TRUE(bus.SendEvent(MakeEvent(kAddrA, 0x2, 1)));
  EXPECT_TRUE(sink.WaitCount(1));
  EXPECT_TRUE(capture.WaitFor("EventHandler threw unknown exception"));
}

// A subscriber that blocks every delivery until the test opens its gate.
struct SlowSink {
  // Manual reset: once set, the gate stays open and lets through the blocked deliveries as well as
  // those that come later.
  plat::Event gate{plat::Event::ResetMode::Manual, false};
  std::mutex mutex;
  std::condition_variable cv;
  int entered = 0;
  int done = 0;
  static void Handler(const Event*, void* context) {
    auto* self = static_cast<SlowSink*>(context);
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      ++self->entered;
      self->cv.notify_all();
    }
    self->gate.Wait();
    std::lock_guard<std::mutex> lock(self->mutex);
    ++self->done;
    self->cv.notify_all();
  }
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, kBound, [&] { return entered >= n; });
  }
  bool WaitDone(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, kBound, [&] { return done >= n; });
  }
};

TEST(EventBus, BurstOf150WithSlowSubscriberUsesAtMost100Threads) {
  SlowSink slow;
  EventManager bus;
  ASSERT_NE(bus.RegisterForEvents(EventRegistration(EVENT_ADDRESS_ALL, EVENT_MAJOR_DEVICE,
                                                    EVENT_MINOR_ALL, &SlowSink::Handler, &slow)),
            0u);
  // 150 devices at once: each would get a thread of its own.
  for (uint32_t i = 0; i < 150; ++i) {
    // 150 different addresses make 150 lanes, the case in which the thread limit decides.
    EXPECT_TRUE(bus.SendEvent(MakeEvent(0x100 + i, EVENT_MAJOR_DEVICE, 1, i)));
  }
  ASSERT_TRUE(slow.WaitEntered(100));
  EXPECT_EQ(bus.CallbackThreadCount(), 100u);
  {
    std::lock_guard<std::mutex> lock(slow.mutex);
    // The count is exact, not just a minimum: all 100 threads are blocked at the gate, so nothing
    // can enter the handler until it opens.
    EXPECT_EQ(slow.entered, 100);  // the other 50 wait in the queue
  }
  slow.gate.Set();
  EXPECT_TRUE(slow.WaitDone(150));
  EXPECT_TRUE(bus.Stop(10000));
  // The 50 waiting lanes were taken over by threads already running, so the peak did not rise
  // above the limit.
  EXPECT_EQ(bus.PeakCallbackThreadCount(), 100u);
  EXPECT_EQ(bus.CallbackThreadCount(), 0u);
}

TEST(EventBus, EventsOfOneAddressArriveInPublicationOrder) {
  Sink sink;
  EventManager bus;
  plat::Event gate(plat::Event::ResetMode::Manual, false);
  sink.gate = &gate;
  ASSERT_NE(bus.RegisterForEvents(EventRegistration(EVENT_ADDRESS_ALL, EVENT_MAJOR_AVRCPPROFILE,
                                                    EVENT_MINOR_ALL, &Sink::Handler, &sink)),
            0u);
  // 120 devices, three events each, interleaved, while the first deliveries
  // block: 100 lanes get threads, the rest wait in the queue.
  for (uint32_t i = 0; i < 360; ++i) {
    // Address 0x10 gets the values 0, 120 and 240, address 0x11 gets 1, 121 and 241, and so on.
    // Values therefore rise within each address, which the check at the end relies on.
    uint64_t address = 0x10 + (i % 120);
    ASSERT_TRUE(bus.SendEvent(
        MakeEvent(address, EVENT_MAJOR_AVRCPPROFILE, EVENT_MINOR_AVRCP_PLAY_STATUS_CHANGED, i)));
  }
  // The sink records before it waits at the gate, so 100 records mean that 100 threads are blocked
  // in the handler, with 20 lanes left over.
  ASSERT_TRUE(sink.WaitCount(100));
  EXPECT_EQ(bus.CallbackThreadCount(), 100u);
  gate.Set();
  ASSERT_TRUE(sink.WaitCount(360));
  ASSERT_TRUE(bus.Stop(10000));
  EXPECT_EQ(bus.PeakCallbackThreadCount(), 100u);
  std::map<uint64_t, uint32_t> last;
  for (auto& [address, value] : sink.seen) {
    if (last.count(address) != 0) {
      // Compares only values of the same address; different addresses may interleave in any way.
      EXPECT_LT(last[address], value) << "address " << address;
    }
    last[address] = value;
  }
}

TEST(EventBus, UnregisterWaitsForDeliveryInProgress) {
  SlowSink slow;
  EventManager bus;
  uint64_t handle = bus.RegisterForEvents(
      EventRegistration(kAddrA, EVENT_MAJOR_DEVICE, EVENT_MINOR_ALL, &SlowSink::Handler, &slow));
  ASSERT_NE(handle, 0u);
  ASSERT_TRUE(bus.SendEvent(MakeEvent(kAddrA, EVENT_MAJOR_DEVICE, 1)));
  ASSERT_TRUE(slow.WaitEntered(1));

  plat::debug_output::Capture capture;
  std::atomic<bool> returned{false};
  // Runs on a separate thread because the call blocks until the gate opens, and this thread has to
  // open it.
  std::thread unregister([&] {
    bus.UnregisterForEvents(handle);
    returned = true;
  });
  // The trace is written before the wait starts, so from here on the call is known to be under way
  // while the handler is held.
  ASSERT_TRUE(capture.WaitFor("UnregisterForEvents Enter"));
  EXPECT_FALSE(returned.load());  // the handler is still running
  slow.gate.Set();
  unregister.join();
  EXPECT_TRUE(returned.load());
  {
    std::lock_guard<std::mutex> lock(slow.mutex);
    // The handler had finished by the time UnregisterForEvents returned, which is what allows a
    // subscriber to free its context then.
    EXPECT_EQ(slow.done, 1);
  }
  // Removed: later events do not reach it.
  ASSERT_TRUE(bus.SendEvent(MakeEvent(kAddrA, EVENT_MAJOR_DEVICE, 1)));
  ASSERT_TRUE(bus.Stop(10000));
  std::lock_guard<std::mutex> lock(slow.mutex);
  // Still 1: the second event was accepted and processed, but found no registration.
  EXPECT_EQ(slow.entered, 1);
}

struct SelfRemover {
  EventManager* bus = nullptr;
  uint64_t handle = 0;
  std::atomic<int> calls{0};
  static void Handler(const Event*, void* context) {
    auto* self = static_cast<SelfRemover*>(context);
    ++self->calls;
    self->bus->UnregisterForEvents(self->handle);  // must not wait for itself
  }
};

TEST(EventBus, HandlerMayUnregisterItself) {
  EventManager bus;
  SelfRemover remover;
  remover.bus = &bus;
  // The handle is stored before the first event is sent, because the handler reads it on a
  // delivery thread.
  remover.handle = bus.RegisterForEvents(EventRegistration(
      kAddrA, EVENT_MAJOR_DEVICE, EVENT_MINOR_ALL, &SelfRemover::Handler, &remover));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(bus.SendEvent(MakeEvent(kAddrA, EVENT_MAJOR_DEVICE, 1)));
  // Needed before the end of the scope: remover is declared after the bus and is destroyed first,
  // so deliveries must be over by then.
  ASSERT_TRUE(bus.Stop(10000));
  // All three events share one lane and are handled one after another. The first call removes the
  // registration, so the other two find none.
  EXPECT_EQ(remover.calls.load(), 1);
}

TEST(EventBus, StopIsBoundedAndInstanceCleanUpMakesAFreshBus) {
  {
    SlowSink slow;
    EventManager bus;
    ASSERT_NE(bus.RegisterForEvents(EventRegistration(kAddrA, EVENT_MAJOR_DEVICE, EVENT_MINOR_ALL,
                                                      &SlowSink::Handler, &slow)),
              0u);
    ASSERT_TRUE(bus.SendEvent(MakeEvent(kAddrA, EVENT_MAJOR_DEVICE, 1)));
    ASSERT_TRUE(slow.WaitEntered(1));
    // The handler is held at the gate, so the count stays at 1 and the wait runs out after 20 ms.
    // Stop may be called again, as below, to go on waiting.
    EXPECT_FALSE(bus.Stop(20));  // a delivery is still running: the bounded wait ends
    slow.gate.Set();
    EXPECT_TRUE(bus.Stop(10000));
  }
  EventManager* bus = EventManager::Instance();
  EXPECT_EQ(bus, EventManager::Instance());
  Sink sink;
  uint64_t handle = bus->RegisterForEvents(
      EventRegistration(kAddrB, EVENT_MAJOR_DEVICE, 1, &Sink::Handler, &sink));
  EXPECT_NE(handle, 0u);
  EXPECT_TRUE(bus->SendEvent(MakeEvent(kAddrB, EVENT_MAJOR_DEVICE, 1)));
  EXPECT_TRUE(sink.WaitCount(1));
  // The sink is a local of this test, so its registration is removed before the bus is given up.
  bus->UnregisterForEvents(handle);
  EventManager::CleanUp();
  EventManager* fresh = EventManager::Instance();
  // The old bus had already handed out a number, so getting 0xF000 again shows that this is a new
  // one. Comparing pointers would prove less, as a new object can land at the old address.
  EXPECT_EQ(fresh->RegisterForEvents(
                EventRegistration(kAddrB, EVENT_MAJOR_DEVICE, 1, &Sink::Handler, &sink)),
            0xF000u);
  EventManager::CleanUp();
}

// The test switch: no delivery thread; DeliverPending delivers in the
// caller's thread, each address in publication order, addresses in the order
// their first waiting event came, including what the handlers publish.
TEST(EventBus, DeliveryByTheCallerRunsInItsThreadInOrder) {
  // Has no mutex: all deliveries are expected in the thread of the test, and elsewhere counts any
  // that are not.
  struct Seen {
    EventManager* bus = nullptr;
    std::thread::id caller = std::this_thread::get_id();
    std::vector<std::pair<uint64_t, uint32_t>> order;
    int elsewhere = 0;
  } seen;
  EventManager bus;
  seen.bus = &bus;
  // Switched on before the first event, so that no delivery thread is started at all.
  bus.SetDeliveryByCaller(true);
  auto handler = [](const Event* e, void* context) {
    auto* s = static_cast<Seen*>(context);
    uint32_t value = 0;
    std::memcpy(&value, e->m_pData, sizeof value);
    s->order.emplace_back(e->m_address, value);
    if (std::this_thread::get_id() != s->caller) ++s->elsewhere;
    // While value 1 is delivered, A still holds 2 and B holds 10. The handler adds 11 behind 10
    // and 3 behind 2, so A is drained as 1, 2, 3 before B follows with 10, 11.
    if (value == 1) {  // publishes on both addresses while it is delivered
      s->bus->SendEvent(MakeEvent(kAddrB, EVENT_MAJOR_A2DPPROFILE, 0x1, 11));
      s->bus->SendEvent(MakeEvent(kAddrA, EVENT_MAJOR_A2DPPROFILE, 0x1, 3));
    }
  };
  ASSERT_NE(bus.RegisterForEvents(
                EventRegistration(EVENT_ADDRESS_ALL, EVENT_MAJOR_A2DPPROFILE, 0x1, handler, &seen)),
            0u);
  ASSERT_TRUE(bus.SendEvent(MakeEvent(kAddrA, EVENT_MAJOR_A2DPPROFILE, 0x1, 1)));
  ASSERT_TRUE(bus.SendEvent(MakeEvent(kAddrB, EVENT_MAJOR_A2DPPROFILE, 0x1, 10)));
  ASSERT_TRUE(bus.SendEvent(MakeEvent(kAddrA, EVENT_MAJOR_A2DPPROFILE, 0x1, 2)));
  EXPECT_TRUE(seen.order.empty());
  EXPECT_EQ(bus.CallbackThreadCount(), 0u);

  // Three events sent above plus the two that the handler published on the way.
  EXPECT_EQ(bus.DeliverPending(), 5u);
  const std::vector<std::pair<uint64_t, uint32_t>> expected = {
      {kAddrA, 1}, {kAddrA, 2}, {kAddrA, 3}, {kAddrB, 10}, {kAddrB, 11}};
  EXPECT_EQ(seen.order, expected);
  EXPECT_EQ(seen.elsewhere, 0);
  EXPECT_EQ(bus.DeliverPending(), 0u);
  EXPECT_EQ(bus.PeakCallbackThreadCount(), 0u);
  // Left waiting at the end: freed with the bus.
  ASSERT_TRUE(bus.SendEvent(MakeEvent(kAddrA, EVENT_MAJOR_A2DPPROFILE, 0x1, 4)));
  // True even with a bound of 0, because no delivery thread was ever started; the event with value
  // 4 stays undelivered.
  EXPECT_TRUE(bus.Stop(0));
  EXPECT_FALSE(bus.SendEvent(MakeEvent(kAddrA, EVENT_MAJOR_A2DPPROFILE, 0x1, 5)));
}

}  // namespace
