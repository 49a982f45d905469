/*
 * Checks the bounds and overlap rule of single ranges, then the life of a device in the registry:
 * adding, refusing, reusing ids, destroying. The generator is one object for the whole process, so
 * the registry tests share it and each takes a device id of its own. Refusals are checked by
 * result and by the captured debug trace.
 */
#include "win_audio/bin/qev_audio_srv/a2dp/seid_generator.h"

#include <gtest/gtest.h>

#include "platform/os/debug_output.h"
#include "platform/os/win_errors.h"

namespace {

// Each call gives a new id within the process, so a device left over from one test cannot disturb
// another.
uint64_t NewDeviceId() {
  static uint64_t next = 0x00AA55000000ull;
  return ++next;
}

TEST(SeidRange, BoundsAndTheirFallBack) {
  // The last three cases fail for different reasons: 255 above the limit of 254, reversed bounds,
  // and a well-ordered pair that lies wholly above the limit.
  struct Case {
    uint8_t min, max;
    uint8_t want_min, want_max;
    bool falls_back;
  } const cases[] = {
      {10, 20, 10, 20, false}, {0, 254, 0, 254, false}, {7, 7, 7, 7, false},
      {0, 255, 0, 254, true},  {30, 20, 0, 254, true},  {255, 255, 0, 254, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.min) << ".." << int(c.max));
    // Made anew for each case, so the trace of an earlier fallback is not counted for a later one.
    plat::debug_output::Capture capture;
    SeidRange range(c.min, c.max);
    EXPECT_EQ(range.GetMinId(), c.want_min);
    EXPECT_EQ(range.GetMaxId(), c.want_max);
    EXPECT_EQ(range.GetRangeId(), SeidRange::kNoRangeId);
    EXPECT_EQ(capture.Contains("Failed to set Seid range. Using default."), c.falls_back);
  }
  SeidRange range(10, 20);
  // Unlike the constructor, SetRange has no fallback: it reports the error and keeps 10..20.
  EXPECT_EQ(range.SetRange(21, 20), plat::E_INVALIDARG);
  EXPECT_EQ(range.GetMinId(), 10);                    // unchanged
  EXPECT_EQ(range.RetireId(12), plat::E_INVALIDARG);  // nothing is in use
}

// Overlap is the interval test, enclosing ranges included.
TEST(SeidRange, OverlapIsTheIntervalTest) {
  SeidRange range(10, 20);
  struct Case {
    // The cases sit on both edges: 0..9 and 21..30 just miss 10..20, while 0..10 and 20..30 share
    // one SEID with it.
    uint8_t min, max;
    bool overlaps;
  } const cases[] = {
      {0, 9, false},  {21, 30, false}, {0, 10, true},  {20, 30, true},
      {12, 14, true}, {5, 25, true},   {10, 20, true}, {30, 20, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(range.IsOverlapping(c.min, c.max), c.overlaps) << int(c.min) << ".." << int(c.max);
  }
}

TEST(SeidGenerator, RegistrationOverlapAndReuseOfRangeIds) {
  SeidGenerator* generator = SeidGenerator::Instance();
  ASSERT_EQ(generator, SeidGenerator::Instance());
  const uint64_t device = NewDeviceId();

  SeidRange first(0, 9);
  ASSERT_EQ(generator->InitializeDevice(device, first), plat::S_OK);
  EXPECT_EQ(first.GetRangeId(), 1u);  // ids start at 1

  // A second initialisation of the same device fails and leaves the first.
  SeidRange again(100, 110);
  plat::debug_output::Capture capture;
  EXPECT_EQ(generator->InitializeDevice(device, again), plat::E_INVALIDARG);
  EXPECT_TRUE(capture.Contains("SEID device id already exist"));
  EXPECT_EQ(generator->RangeIds(device), (std::set<uint32_t>{1}));

  // Overlapping ranges are refused, enclosing ones included; others get the next id.
  SeidRange overlapping(5, 15), enclosing(0, 50), second(10, 19), third(20, 29);
  // 5..15 shares 5..9 with the first range; 0..50 contains it entirely.
  EXPECT_EQ(generator->RegisterRange(device, overlapping), plat::E_INVALIDARG);
  EXPECT_EQ(generator->RegisterRange(device, enclosing), plat::E_INVALIDARG);
  EXPECT_EQ(capture.Count("SEID range overlaps with previous range registration"), 2u);
  ASSERT_EQ(generator->RegisterRange(device, second), plat::S_OK);
  ASSERT_EQ(generator->RegisterRange(device, third), plat::S_OK);
  EXPECT_EQ(second.GetRangeId(), 2u);
  EXPECT_EQ(third.GetRangeId(), 3u);

  // Given-back ids are reused oldest first, then counting goes on.
  ASSERT_EQ(generator->UnregisterRange(device, 1), plat::S_OK);
  ASSERT_EQ(generator->UnregisterRange(device, 3), plat::S_OK);
  // A second return must fail without queueing 3 again, or c below would get 3 instead of 4.
  EXPECT_EQ(generator->UnregisterRange(device, 3), plat::E_INVALIDARG);
  EXPECT_TRUE(capture.Contains("SEID range id was not found"));
  // Only 10..19 is still registered here, so all three fit. The first two take the returned ids 1
  // and 3; the third finds the queue empty and counts on from 3.
  SeidRange a(0, 5), b(20, 25), c(40, 45);
  ASSERT_EQ(generator->RegisterRange(device, a), plat::S_OK);
  ASSERT_EQ(generator->RegisterRange(device, b), plat::S_OK);
  ASSERT_EQ(generator->RegisterRange(device, c), plat::S_OK);
  EXPECT_EQ(a.GetRangeId(), 1u);
  EXPECT_EQ(b.GetRangeId(), 3u);
  EXPECT_EQ(c.GetRangeId(), 4u);

  // Destroying the device removes every range; it can then be added afresh.
  ASSERT_EQ(generator->DestroyDevice(device), plat::S_OK);
  // An unknown device also yields an empty set, so the fresh InitializeDevice below is what shows
  // that the entry itself is gone.
  EXPECT_TRUE(generator->RangeIds(device).empty());
  SeidRange fresh(0, 254);
  ASSERT_EQ(generator->InitializeDevice(device, fresh), plat::S_OK);
  // The counter had reached 4; getting 1 again shows that it went away with the device.
  EXPECT_EQ(fresh.GetRangeId(), 1u);
  ASSERT_EQ(generator->DestroyDevice(device), plat::S_OK);
}

TEST(SeidGenerator, UnknownDevicesAreRefused) {
  SeidGenerator* generator = SeidGenerator::Instance();
  const uint64_t device = NewDeviceId();
  SeidRange range(0, 254);
  plat::debug_output::Capture capture;
  EXPECT_EQ(generator->DestroyDevice(device), plat::E_INVALIDARG);
  EXPECT_EQ(generator->RegisterRange(device, range), plat::E_INVALIDARG);
  EXPECT_EQ(generator->UnregisterRange(device, 1), plat::E_INVALIDARG);
  EXPECT_EQ(generator->UnregisterAllRanges(device), plat::E_INVALIDARG);
  // One trace for each of the four calls above.
  EXPECT_EQ(capture.Count("SEID device id does not exist"), 4u);
  // The id is written only after every check has passed, so a refused registration leaves the
  // range untouched.
  EXPECT_EQ(range.GetRangeId(), SeidRange::kNoRangeId);
}

}  // namespace
