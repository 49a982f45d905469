/*
 * Checks the reading of endpoints and the event tracking of _device against an in-memory store.
 * Good records are written through the driver-side helpers Publish, RaiseAptxInUse and Withdraw,
 * malformed ones directly as registry values. Each look takes a new ReadEndpoints snapshot, since
 * neither the records nor a _device follow the store by themselves. Trace lines are counted
 * through a debug output capture, which has to exist before the reading starts.
 */
#include "win_audio/bin/qev_audio_mon/device_watch.h"

#include <gtest/gtest.h>

#include "platform/interfaces/bt_audio_endpoints.h"
#include "platform/os/debug_output.h"
#include "win_audio/bin/qev_audio_mon/mon_trace.h"

namespace qev_audio_mon {
namespace {

namespace reg = plat::registry;
namespace ep = qev_audio_endpoints;

constexpr uint64_t kA = 0xA1B2C3D4E5F6;

// Creates the endpoint's subkey without any values, so that a test can leave out or spoil single
// ones.
reg::Key EndpointKey(reg::Store& store, const std::string& subkey) {
  reg::Key key;
  EXPECT_EQ(0u, store.CreateKey(reg::Root::LocalMachine,
                                std::string(QEV_AUDIO_ENDPOINTS_KEY) + "\\" + subkey,
                                reg::KEY_ALL_ACCESS, &key));
  return key;
}

// Each case gives the input, the byte limit, the expected text and whether it counts as changed. A
// sequence that fails as a whole yields one replacement per byte, hence three for the 3-byte
// surrogate.
TEST(SanitizeUtf8Test, InvalidBytesAreReplacedAndCutsFallBetweenCharacters) {
  struct Case {
    std::string in;
    size_t max;
    std::string out;
    bool changed;
  };
  const Case cases[] = {
      {"Phone", 260, "Phone", false},
      {"Caf\xC3\xA9", 260, "Caf\xC3\xA9", false},
      {"Caf\xC3\xA9", 4, "Caf", true},  // no half character
      {"a\xFF"
       "b",
       260,
       "a\xEF\xBF\xBD"
       "b",
       true},                                                               // stray byte
      {"\xC0\xAF", 260, "\xEF\xBF\xBD\xEF\xBF\xBD", true},                  // overlong form
      {"\xED\xA0\x80", 260, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", true},  // surrogate
      {"\xE2\x82", 260, "\xEF\xBF\xBD\xEF\xBF\xBD", true},                  // cut sequence
      {std::string(300, 'n'), 259, std::string(259, 'n'), true},
  };
  for (const auto& c : cases) {
    bool changed = false;
    // Printable shows the raw bytes of the failing case as hex escapes.
    EXPECT_EQ(c.out, SanitizeUtf8(c.in, c.max, &changed)) << Printable(c.in);
    EXPECT_EQ(c.changed, changed) << Printable(c.in);
  }
}

// Three endpoints differ in which of the two search texts, the sink UUID and "Wave", their paths
// contain.
TEST(DeviceWatchTest, PublishedEndpointsAreReadAndListedByPathText) {
  auto store = reg::Store::InMemory();
  const std::string wave = ep::EndpointPath(kA);
  ASSERT_EQ(0u, ep::Publish(*store, wave, "Phone", kA));
  ASSERT_EQ(0u, ep::Publish(*store, "\\\\?\\HDAUDIO#speaker#Wave", "Speakers", 0));
  ASSERT_EQ(0u, ep::Publish(*store,
                            std::string("\\\\?\\BTHENUM#") + QEV_A2DP_SINK_UUID_TEXT + "#Topology",
                            "Headset", 7));

  const auto endpoints = ReadEndpoints(*store);
  ASSERT_EQ(3u, endpoints.size());
  const EndpointRecord* phone = FindEndpoint(endpoints, wave);
  ASSERT_NE(nullptr, phone);
  EXPECT_EQ(L"Phone", phone->description);
  EXPECT_EQ(kA, phone->address.value_or(0));
  // The phone and the headset carry the UUID; the speakers do not.
  EXPECT_EQ(2u, EnumerateAudioInterfaces(endpoints, QEV_A2DP_SINK_UUID_TEXT).size());
  // Here it is the phone and the speakers, as the headset's path ends in "Topology".
  EXPECT_EQ(2u, EnumerateAudioInterfaces(endpoints, "Wave").size());
  EXPECT_TRUE(EnumerateAudioInterfaces(endpoints, "wave").empty()) << "case-sensitive";

  ASSERT_EQ(0u, ep::Withdraw(*store, wave));
  // The earlier snapshot still holds the phone, so the withdrawal shows only in a new one.
  EXPECT_EQ(nullptr, FindEndpoint(ReadEndpoints(*store), wave));
}

// Five subkeys, each spoiled in its own way: three have no usable path and are dropped, two stay
// in the snapshot.
TEST(DeviceWatchTest, BadRecordsAreTracedAndNeverHideTheOthers) {
  plat::debug_output::Capture capture;
  auto store = reg::Store::InMemory();
  EndpointKey(*store, "no-path").SetString(QEV_ENDPOINT_VALUE_DESCRIPTION, "x");
  // A number where text is expected fails the string query, so this one is traced as having no
  // path.
  EndpointKey(*store, "number-path").SetDword(QEV_ENDPOINT_VALUE_PATH, 5);
  // 5000 bytes exceed kMaxInterfacePathBytes, which is 4096.
  EndpointKey(*store, "huge-path").SetString(QEV_ENDPOINT_VALUE_PATH, std::string(5000, 'W'));
  EndpointKey(*store, "no-desc").SetString(QEV_ENDPOINT_VALUE_PATH, "p-no-desc-Wave");
  auto bad = EndpointKey(*store, "bad-desc");
  bad.SetString(QEV_ENDPOINT_VALUE_PATH, "p-bad-desc-Wave");
  // Both mended and cut: one invalid byte, and far more than 259 bytes in all, yet it gives a
  // single trace line.
  bad.SetString(QEV_ENDPOINT_VALUE_DESCRIPTION, "Ph\xFFone" + std::string(400, 'e'));
  bad.SetString(QEV_ENDPOINT_VALUE_ADDRESS, "not a number");
  // The counter 1 in little-endian order, then only two bytes where the address should be.
  const uint8_t short_event[6] = {1, 0, 0, 0, 9, 9};
  bad.SetValue(QEV_ENDPOINT_VALUE_APTX_EVENT, reg::REG_BINARY, short_event, sizeof short_event);

  const auto endpoints = ReadEndpoints(*store);
  ASSERT_EQ(2u, endpoints.size());
  // Counts "no-path" and "number-path".
  EXPECT_EQ(2u, capture.Count("without a path skipped"));
  EXPECT_EQ(1u, capture.Count("path of 5000 bytes skipped"));
  EXPECT_EQ(1u, capture.Count("has no description"));
  EXPECT_EQ(1u, capture.Count("cut or mended"));
  // "p-no-desc-Wave" is in the snapshot and matches the text, but without a description it is not
  // listed.
  EXPECT_EQ((std::vector<std::string>{"p-bad-desc-Wave"}),
            EnumerateAudioInterfaces(endpoints, "Wave"));

  const EndpointRecord& mended = *FindEndpoint(endpoints, "p-bad-desc-Wave");
  EXPECT_EQ(L"Ph\uFFFDone", mended.description.substr(0, 6));
  // The address was stored as text, so the number query fails and the field stays empty.
  EXPECT_FALSE(mended.address.has_value());
  EXPECT_EQ(1u, mended.aptx_events);
  EXPECT_FALSE(mended.aptx_address.has_value()) << "an event too short for its address";

  _device device;
  ASSERT_TRUE(device.Open("p-bad-desc-Wave", endpoints, _device::Events::FromNow));
  EXPECT_EQ(0u, device.QueryAddress(endpoints));
  EXPECT_TRUE(capture.Contains("unknown; 0 used"));
}

TEST(DeviceWatchTest, AnOpenedDeviceReportsEachLaterEventOnce) {
  auto store = reg::Store::InMemory();
  const std::string path = ep::EndpointPath(kA);
  ASSERT_EQ(0u, ep::Publish(*store, path, "Phone", kA));
  ASSERT_EQ(0u, ep::RaiseAptxInUse(*store, path, kA));  // before the open: not reported

  _device device;
  // A failed Open leaves the device closed and free to be opened again below.
  EXPECT_FALSE(device.Open("missing", ReadEndpoints(*store), _device::Events::FromNow));
  _device arrived;
  ASSERT_TRUE(arrived.Open(path, ReadEndpoints(*store), _device::Events::SinceCreation));
  std::optional<uint64_t> earlier;
  // The counter is already 1 and SinceCreation starts from 0, so the event raised before the open
  // is reported.
  EXPECT_TRUE(arrived.TakeAptxEvent(ReadEndpoints(*store)[0], &earlier));
  ASSERT_TRUE(device.Open(path, ReadEndpoints(*store), _device::Events::FromNow));
  EXPECT_EQ(kA, device.QueryAddress(ReadEndpoints(*store)));
  std::optional<uint64_t> data;
  // FromNow took over the counter 1, so nothing is new until the next raise.
  EXPECT_FALSE(device.TakeAptxEvent(ReadEndpoints(*store)[0], &data));
  ASSERT_EQ(0u, ep::RaiseAptxInUse(*store, path, kA));
  EXPECT_TRUE(device.TakeAptxEvent(ReadEndpoints(*store)[0], &data));
  EXPECT_EQ(kA, data.value_or(0));
  // The counter has not moved since the last call.
  EXPECT_FALSE(device.TakeAptxEvent(ReadEndpoints(*store)[0], &data));
  device.Close();
  ASSERT_EQ(0u, ep::RaiseAptxInUse(*store, path, kA));
  EXPECT_FALSE(device.TakeAptxEvent(ReadEndpoints(*store)[0], &data)) << "closed";
}

// The driver writes an endpoint's path before its description: a device
// opened in between takes its name from a later read.
TEST(DeviceWatchTest, ADeviceOpenedBeforeItsDescriptionTakesTheNameLater) {
  auto store = reg::Store::InMemory();
  const std::string path = ep::EndpointPath(kA);
  ASSERT_EQ(0u, ep::Publish(*store, path, "Phone", kA));
  std::vector<EndpointRecord> half = ReadEndpoints(*store);
  ASSERT_EQ(1u, half.size());
  // Stands in for a snapshot taken between the writing of the path and of the description.
  half[0].description_read = false;
  half[0].description.clear();
  _device device;
  ASSERT_TRUE(device.Open(path, half, _device::Events::FromNow));
  EXPECT_EQ(L"", device.name());
  ASSERT_EQ(0u, ep::RaiseAptxInUse(*store, path, kA));
  std::optional<uint64_t> data;
  // The name is filled in by the same call that reports the event, so it is ready for the
  // notification.
  EXPECT_TRUE(device.TakeAptxEvent(ReadEndpoints(*store)[0], &data));
  EXPECT_EQ(L"Phone", device.name());
}

}  // namespace
}  // namespace qev_audio_mon
