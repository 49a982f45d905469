// Fuzz target of the hands-free unit acting on the phone's AT answers, and of
// the service copying the fields of every event the unit reports (the
// objects its SDK clients get). The unit runs on a fake RFCOMM link (its
// test seam): the phone's bytes arrive as read events, the unit's writes are
// kept until the input completes them, and a scripted gateway can answer
// what the unit wrote, so the service-level connection is reached and the
// input goes on past it.
//
// Input: byte 0 chooses who opens the link (low bit: the phone connects to
// the unit's server channel, else the unit connects) and whether codecs are
// negotiated (bit 1); then steps, each a byte (its value modulo 8) and
// operands:
//   0: the phone's bytes: a length byte, the bytes
//   1: the scripted gateway answers every command line the unit wrote so far
//   2: the link completes the unit's outstanding writes
//   3: the unit's user sends the command chosen by the next byte
//   4: a link event chosen by the next byte (close, reset, a failed accept;
//      the byte's upper six bits are the result)
//   5: the unit's response timer expires
//   6: the gateway's answers come from now on with ERROR for commands
//      whose first letters after "AT" sort below the next byte
//   7: the link refuses the unit's accepts from now on (next byte odd) or
//      takes them again (even)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_replay.h"
#include "private/protocols/hfp_unit/bt_hfp_unit.h"
#include "private/protocols/hfp_unit/bt_hfp_unit_link.h"
#include "private/protocols/hfp_unit/bt_hfp_unit_test_ag.h"
#include "private/protocols/hfp_unit/bt_hfp_unit_testing.h"
#include "win_audio/bin/qev_audio_srv/hfp/hfp_appl_encode.h"
#include "win_audio/bin/qev_audio_srv/hfp/hfp_appl_extract.h"

namespace {

constexpr uint8_t kServerChannel = 2;
constexpr uint8_t kPhoneChannel = 7;
constexpr uint8_t kPhone[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

struct Write {
  const uint8_t* data;
  uint16_t length;
};

HFP_UNIT_LINK_HANDLE g_link{};  // the link the unit opened or armed
bool g_have_link = false;
std::deque<Write> g_writes;
std::string g_written;  // the unit's bytes the gateway has not read yet

uint16_t Open(const uint8_t*, uint8_t, HFP_UNIT_LINK_HANDLE* handle) {
  g_link = *handle;
  g_have_link = true;
  return 0;
}
bool g_refuse_accepts = false;
uint16_t Accept(HFP_UNIT_LINK_HANDLE* handle, uint8_t) {
  if (g_refuse_accepts) return 0x2651;
  g_link = *handle;
  g_have_link = true;
  return 0;
}
uint16_t AcceptCancel(uint8_t) { return 0; }
uint16_t Close(HFP_UNIT_LINK_HANDLE*) { return 0; }
uint16_t WriteOp(HFP_UNIT_LINK_HANDLE*, const uint8_t* data, uint16_t length) {
  g_writes.push_back({data, length});
  g_written.append(reinterpret_cast<const char*>(data), length);
  return 0;
}
constexpr HFP_UNIT_LINK_OPS kOps = {Open, Accept, AcceptCancel, Close, WriteOp};

void LinkEvent(uint8_t event, uint16_t result, const uint8_t* data = nullptr, uint16_t length = 0) {
  if (!g_have_link) return;
  HFP_UNIT_LINK_HANDLE link = g_link;
  std::memcpy(link.remote_addr, kPhone, 6);
  BT_hfp_unit_link_event(event, &link, result, data, length);
}

void Touch(const uint8_t* data, size_t length) {
  volatile uint8_t sink = 0;
  for (size_t i = 0; data != nullptr && i < length; ++i)
    sink = static_cast<uint8_t>(sink ^ data[i]);
}

// The service's copy of the event, read in full.
uint16_t Callback(uint32_t, uint8_t event, uint16_t, const void* data, uint16_t length) {
  std::unique_ptr<HfpApplExtract> object;
  if (HfpApplEncodeMessage(event, data, length, &object) != kHfpEncodeSuccess) return 0;
  if (object == nullptr) std::abort();
  switch (object->Kind()) {
    case kHfpExtractString: {
      const std::string& text = static_cast<const HfpApplExtractString&>(*object).Data();
      Touch(reinterpret_cast<const uint8_t*>(text.data()), text.size());
      break;
    }
    case kHfpExtractData: {
      const auto& block = static_cast<const HfpApplExtractData&>(*object);
      Touch(block.BlockData(), block.BlockSize());
      break;
    }
    default: break;
  }
  return 0;
}

void Command(uint8_t choice) {
  static const char* const kData[] = {"5551234", "1", "12", "#*0A", "1,2", ">12", ""};
  const char* data = kData[(choice >> 6) % std::size(kData)];
  const auto length = static_cast<uint8_t>(std::strlen(data));
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  const uint8_t code = static_cast<uint8_t>(1 + choice % 41);
  if (code <= 25) {
    (void)BT_hfp_unit_service_request(0, code, length != 0 ? bytes : nullptr, length);
  } else if (code <= 36) {
    (void)BT_hfp_unit_service_request_1_5(0, code, length != 0 ? bytes : nullptr, length);
  } else if (code <= 40) {
    (void)BT_hfp_unit_service_request_1_6(0, code, length != 0 ? bytes : nullptr, length);
  } else if ((choice & 0x40) != 0) {
    (void)BT_hfp_unit_codec_confirm(0, static_cast<uint8_t>(1 + (choice >> 7)));
  } else {
    (void)BT_hfp_unit_disconnect(0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ForgetCheckedTypes();
  if (size == 0) return 0;
  BT_hfp_unit_testing_reset();
  BT_hfp_unit_testing_set_link_ops(&kOps);
  g_have_link = false;
  g_refuse_accepts = false;
  fuzz::Renew(g_writes);
  fuzz::Renew(g_written);
  hfp_test::AgConfig config;
  config.features = 0x3EF;
  hfp_test::ScriptedAg gateway(config);

  static const char kFeatures[] = "191";
  static const char kCodecs[] = "1,2";
  HFP_UNIT_START_PARAMS params{};
  params.supported_features = kFeatures;
  params.supported_features_len = 3;
  if ((data[0] & 2) != 0) {
    params.codec_list = kCodecs;
    params.codec_list_len = 3;
  }
  params.rfcomm_server_channel = kServerChannel;
  if (BT_hfp_unit_init(Callback) != 0 || BT_hfp_unit_start(&params) != 0) return 0;
  if ((data[0] & 1) != 0) {
    LinkEvent(HFP_UNIT_LINK_EVENT_ACCEPT, 0);
  } else if (BT_hfp_unit_connect(kPhone, kPhoneChannel) == 0) {
    LinkEvent(HFP_UNIT_LINK_EVENT_OPEN, 0);
  }

  size_t i = 1;
  while (i < size) {
    const uint8_t step = data[i++];
    const uint8_t arg = i < size ? data[i++] : 0;
    switch (step % 8) {
      case 0: {
        const size_t n = arg <= size - i ? arg : size - i;
        std::vector<uint8_t> bytes(data + i, data + i + n);
        i += n;
        if (n != 0) LinkEvent(HFP_UNIT_LINK_EVENT_READ, 0, bytes.data(), static_cast<uint16_t>(n));
        break;
      }
      case 1: {
        const std::string answer = gateway.Receive(g_written);
        g_written.clear();
        if (!answer.empty()) {
          LinkEvent(HFP_UNIT_LINK_EVENT_READ, 0, reinterpret_cast<const uint8_t*>(answer.data()),
                    static_cast<uint16_t>(answer.size()));
        }
        break;
      }
      case 2:
        while (!g_writes.empty()) {
          const Write w = g_writes.front();
          g_writes.pop_front();
          LinkEvent(HFP_UNIT_LINK_EVENT_WRITE, 0, w.data, w.length);
        }
        break;
      case 3: Command(arg); break;
      case 4: {
        static const uint8_t kEvents[] = {HFP_UNIT_LINK_EVENT_CLOSE, HFP_UNIT_LINK_EVENT_RESET,
                                          HFP_UNIT_LINK_EVENT_ACCEPT};
        const uint8_t event = kEvents[arg % 3];
        // A failed accept carries the cancel result or another error.
        const auto result = static_cast<uint16_t>(arg >> 2);
        LinkEvent(event, event == HFP_UNIT_LINK_EVENT_ACCEPT && result == 0
                             ? HFP_UNIT_LINK_ACCEPT_CANCELLED
                             : result);
        break;
      }
      case 5: BT_hfp_unit_testing_timer_expiry(BT_hfp_unit_testing_state().timer_generation); break;
      case 7: g_refuse_accepts = (arg & 1) != 0; break;
      default: {
        // Commands sorting below the threshold are refused from now on.
        const std::string threshold(1, static_cast<char>(arg));
        for (const char* cmd : {"AT+BRSF=191", "AT+BAC=1,2", "AT+CIND=?", "AT+CIND?",
                                "AT+CMER=3,0,0,1", "AT+CHLD=?", "AT+CLIP=1", "AT+CCWA=1"}) {
          if (std::string(cmd + 3) < threshold) gateway.config().error_on.insert(cmd);
        }
        break;
      }
    }
  }
  // The unit goes; writes still held complete first, as a link would.
  (void)BT_hfp_unit_stop();
  while (!g_writes.empty()) {
    const Write w = g_writes.front();
    g_writes.pop_front();
    LinkEvent(HFP_UNIT_LINK_EVENT_WRITE, 0, w.data, w.length);
  }
  LinkEvent(HFP_UNIT_LINK_EVENT_CLOSE, 0);
  BT_hfp_unit_testing_reset();
  g_writes.clear();
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::PlayNamedInputs(*argc, *argv);
  return 0;
}
