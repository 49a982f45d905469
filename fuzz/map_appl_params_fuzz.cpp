// Fuzz target of the MAP client's readers of the phone's bytes. The first
// input byte chooses, by its value modulo 3:
//   0: the rest is an Application Parameters header value;
//   1: the rest is the header bytes of a received packet, split into headers
//      (each Application Parameters header found is parsed as well);
//   2: a session: the MAP client connected to a phone over the OBEX engine's
//      transport seam (client and notification server; the first byte
//      divided by 3 chooses how the phone answers both connections, see
//      RunSession), then commands, each one byte followed by its operands:
//        c % 5 == 0: bytes to the client's link: a length byte, the bytes
//        c % 5 == 1: the same to the notification link
//        c % 5 == 2: the user asks for the request chosen by the next byte
//        c % 5 == 3: the transport completes every outstanding write
//        c % 5 == 4: a link event chosen by the next byte
//        c >= 0xF0:  the transport calls in the next byte's bits fail from now
//                    on (obex_fuzz_transport.h)
//      The user answers reports and continues transfers from its callback,
//      and reads every byte of every record it is handed.
// Header values live in exact-size blocks so that any read past the received
// length is caught. A parsed record is built again and parsed once more; both
// parses must agree. Every event the user gets is also copied as the service
// copies it for its SDK clients (map_appl_extract.h), and the copy read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "fuzz/fuzz_replay.h"
#include "fuzz/obex_fuzz_transport.h"
#include "private/protocols/map_client/bt_map_mce.h"
#include "private/protocols/os/bt_os.h"
#include "private/protocols/sm/bt_fsm.h"
#include "win_audio/bin/qev_audio_srv/map/map_appl_extract.h"

namespace {

void CheckRoundTrip(const MAP_MCE_APPL_PARAMS& parsed) {
  OBEX_HEADER built{};
  if (map_mce_build_appl_params(&parsed, &built) != 0) abort();  // parsed text is <= 255
  MAP_MCE_APPL_PARAMS again{};
  if (map_mce_parse_appl_params(&built, &again) != 0) abort();
  if (again.PresenceMask != parsed.PresenceMask) abort();
  if (MAP_MCE_HAS_APPL_PARAM(&parsed, MAP_MCE_TAG_MAX_LIST_COUNT) &&
      again.MaxListCount != parsed.MaxListCount) {
    abort();
  }
  if (MAP_MCE_HAS_APPL_PARAM(&parsed, MAP_MCE_TAG_PARAMETER_MASK) &&
      again.ParameterMask != parsed.ParameterMask) {
    abort();
  }
  if (MAP_MCE_HAS_APPL_PARAM(&parsed, MAP_MCE_TAG_MSE_TIME) &&
      (again.MSETime.length != parsed.MSETime.length ||
       (parsed.MSETime.length != 0 &&
        std::memcmp(again.MSETime.value, parsed.MSETime.value, parsed.MSETime.length) != 0))) {
    abort();
  }
  BT_os_mem_free(built.value);
}

void ParseParams(uint8_t* value, uint16_t length) {
  OBEX_HEADER header{};
  header.value = value;
  header.length = length;
  header.hi = OBEX_HI_APP_PARAMS;
  MAP_MCE_APPL_PARAMS parsed{};
  if (map_mce_parse_appl_params(&header, &parsed) != 0) abort();
  CheckRoundTrip(parsed);
}

// --- Session mode ---------------------------------------------------------------

constexpr uint8_t kPhone[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
constexpr uint8_t kMasChannel = 4;
constexpr uint8_t kMnsChannel = 7;

using obex_fuzz::g_writes;
using obex_fuzz::kTransport;
using obex_fuzz::PendingWrite;

uint8_t g_answer = 0xA0;  // the user's answer to reports and connects
uint8_t g_mas = 0;
uint8_t g_mns = 0;
uint8_t g_body[700];
uint16_t g_push_offset = 0;

void Touch(const MAP_MCE_HEADER& h) {
  volatile uint8_t sink = 0;
  if (h.value == nullptr) return;
  for (uint16_t i = 0; i < h.length; ++i) sink = static_cast<uint8_t>(sink ^ h.value[i]);
}

void Touch(const uint8_t* data, uint32_t length) {
  volatile uint8_t sink = 0;
  for (uint32_t i = 0; data != nullptr && i < length; ++i)
    sink = static_cast<uint8_t>(sink ^ data[i]);
}

// The service's copy of the event for its SDK clients: every byte it kept
// is read, so a copy shorter than it claims shows up.
void ServiceCopies(uint8_t event, uint16_t result, void* data) {
  std::unique_ptr<MapApplExtract> object;
  if (MapApplEncodeMessage(event, data, &object, result) != kMapEncodeOk) return;
  if (object == nullptr) abort();
  switch (object->Kind()) {
    case kMapExtractResponse: {
      const auto& response = static_cast<const MapApplExtractResponse&>(*object);
      const MapApplExtractResponseRecord* record = response.Data();
      if (record->name != nullptr) Touch(*record->name);
      if (record->body != nullptr) Touch(*record->body);
      if (record->appl_params != nullptr) {
        Touch(record->appl_params->FilterPeriodBegin);
        Touch(record->appl_params->FilterPeriodEnd);
        Touch(record->appl_params->FilterRecipient);
        Touch(record->appl_params->FilterOriginator);
        Touch(record->appl_params->MSETime);
      }
      const MapBody body = MapResponseBody(response);
      Touch(body.data, body.length);
      break;
    }
    case kMapExtractConnect:
      (void)MapConnectAddress(static_cast<const MapApplExtractConnect&>(*object));
      break;
    case kMapExtractRequest: {
      const auto& request = static_cast<const MapApplExtractRequest&>(*object);
      if (request.Data()->name != nullptr) Touch(*request.Data()->name);
      const MapBody body = MapRequestBody(request);
      Touch(body.data, body.length);
      break;
    }
    default: break;
  }
}

uint16_t UserCallback(MAP_MCE_HANDLE_INFO*, uint8_t event, uint16_t result, void* data, uint16_t) {
  ServiceCopies(event, result, data);
  void* record = *static_cast<void**>(data);
  if (event == MAP_MCE_CONNECT_CNF || event == MAP_MCE_NS_CONNECT_IND) {
    const auto* info = static_cast<const MAP_MCE_CONNECT_INFO*>(record);
    volatile uint8_t sink = 0;
    for (int i = 0; i < 6; ++i) sink = static_cast<uint8_t>(sink ^ info->device_address[i]);
  } else {
    const auto* request = static_cast<const MAP_MCE_REQUEST*>(record);
    if (request->name == nullptr || request->body == nullptr || request->appl_params == nullptr) {
      abort();
    }
    Touch(*request->name);
    Touch(*request->body);
    const MAP_MCE_APPL_PARAMS& p = *request->appl_params;
    Touch(p.FilterPeriodBegin);
    Touch(p.FilterPeriodEnd);
    Touch(p.FilterRecipient);
    Touch(p.FilterOriginator);
    Touch(p.MSETime);
  }
  uint16_t sent = 0;
  switch (event) {
    case MAP_MCE_NS_CONNECT_IND:
    case MAP_MCE_NS_EVENT_REPORT_IND: BT_map_mce_send_response(&g_mns, event, g_answer); break;
    case MAP_MCE_GET_FOLDER_LISTING_CNF:
    case MAP_MCE_GET_MESSAGES_LISTING_CNF:
    case MAP_MCE_GET_MESSAGE_CNF:
      if (result == 0x90) BT_map_mce_send_request(&g_mas, event, nullptr, 0, &sent);
      break;
    case MAP_MCE_PUSH_MESSAGE_CNF:
      if (result == 0x90 && g_push_offset <= sizeof(g_body)) {
        MAP_MCE_HEADER rest{g_body + g_push_offset,
                            static_cast<uint16_t>(sizeof(g_body) - g_push_offset)};
        MAP_MCE_REQUEST next{};
        next.body = &rest;
        MAP_MCE_REQUEST* next_ptr = &next;
        if (BT_map_mce_send_request(&g_mas, event, &next_ptr, 0, &sent) == 0) {
          g_push_offset = static_cast<uint16_t>(g_push_offset + sent);
        }
      }
      break;
    default: break;
  }
  return 0;
}

void LinkEvent(uint8_t event, uint8_t channel, uint16_t result, uint8_t* data = nullptr,
               uint16_t length = 0) {
  OBEX_LINK link{};
  link.server_channel = channel;
  std::memcpy(link.address, kPhone, 6);
  obex_transport_event(event, &link, result, data, length);
}

void CompleteWrites() {
  while (!g_writes.empty()) {
    PendingWrite w = g_writes.front();
    g_writes.pop_front();
    obex_transport_event(OBEX_LINK_EVENT_WRITE, &w.link, 0, w.data, w.length);
  }
}

void PhoneSends(uint8_t channel, std::vector<uint8_t> bytes) {
  CompleteWrites();
  LinkEvent(OBEX_LINK_EVENT_READ, channel, 0, bytes.data(), static_cast<uint16_t>(bytes.size()));
}

void Request(uint8_t choice) {
  static uint8_t name_text[] = "telecom";
  MAP_MCE_HEADER name{name_text, sizeof(name_text)};
  MAP_MCE_HEADER body{g_body, sizeof(g_body)};
  MAP_MCE_APPL_PARAMS params{};
  params.PresenceMask = 0x01FFFFFFu & (0x9A0301u * (choice | 1u));
  static uint8_t text[] = "20261214T101500";
  params.FilterPeriodBegin = MAP_MCE_HEADER{text, 15};
  params.FilterPeriodEnd = MAP_MCE_HEADER{text, 8};
  params.FilterRecipient = MAP_MCE_HEADER{text, 0};
  params.FilterOriginator = MAP_MCE_HEADER{text, 3};
  params.MSETime = MAP_MCE_HEADER{text, 15};
  MAP_MCE_REQUEST request{};
  request.name = (choice & 0x10) != 0 ? nullptr : &name;
  request.body = &body;
  request.appl_params = &params;
  request.setpath_mode = static_cast<uint8_t>(choice >> 5);
  uint16_t sent = 0;
  switch (choice % 13) {
    case 0: BT_map_mce_update_inbox(&g_mas); break;
    case 1: BT_map_mce_set_folder(&g_mas, &request); break;
    case 2: BT_map_mce_get_folder_listing(&g_mas, &request); break;
    case 3: BT_map_mce_get_messages_listing(&g_mas, &request); break;
    case 4: BT_map_mce_get_message(&g_mas, &request); break;
    case 5: BT_map_mce_set_message_status(&g_mas, &request); break;
    case 6:
      if (BT_map_mce_push_message(&g_mas, &request, 0, &sent) == 0) g_push_offset = sent;
      break;
    case 7: BT_map_mce_set_ntf_registration(&g_mas, &request); break;
    case 8: BT_map_mce_abort(&g_mas); break;
    case 9: BT_map_mce_disconnect(&g_mas); break;
    case 10: BT_map_mce_transport_close(&g_mas); break;
    case 11: g_answer = static_cast<uint8_t>(0x90 + (choice & 0x70)); break;
    default:
      BT_map_mce_stop((choice & 0x80) != 0 ? MAP_MCE_SERVICE_MNS : MAP_MCE_SERVICE_MAS, &g_mas);
      break;
  }
}

// The phone's answer to the client's CONNECT, chosen by the low two bits:
// accepted with a connection id; accepted without one; refused; accepted
// with the smallest packet length OBEX allows.
std::vector<uint8_t> MasAnswer(uint8_t choice) {
  switch (choice & 3) {
    case 0: return {0xA0, 0x00, 0x0C, 0x10, 0x00, 0x01, 0x00, 0xCB, 0, 0, 0, 1};
    case 1: return {0xA0, 0x00, 0x07, 0x10, 0x00, 0x04, 0x00};
    case 2: return {0xC3, 0x00, 0x07, 0x10, 0x00, 0x04, 0x00};
    default: return {0xA0, 0x00, 0x0C, 0x10, 0x00, 0x00, 0xFF, 0xCB, 0, 0, 0, 2};
  }
}

// The phone's CONNECT to the notification server, chosen by the low two bits:
// without a target; with the notification service's target; the same with
// the smallest packet length; none (the phone never connects).
std::vector<uint8_t> MnsConnect(uint8_t choice) {
  std::vector<uint8_t> packet = {0x80, 0x00, 0x07, 0x10, 0x00, 0x04, 0x00};
  switch (choice & 3) {
    case 0: return packet;
    case 3: return {};
    default: break;
  }
  if ((choice & 3) == 2) {
    packet[5] = 0x00;
    packet[6] = 0xFF;
  }
  const uint8_t target[] = {0x46, 0x00, 0x13, 0xBB, 0x58, 0x2B, 0x41, 0x42, 0x0C, 0x11,
                            0xDB, 0xB0, 0xDE, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};
  packet.insert(packet.end(), std::begin(target), std::end(target));
  packet[2] = static_cast<uint8_t>(packet.size());
  return packet;
}

// `answers` chooses how the phone answers both connections (MasAnswer with
// its low bits, MnsConnect with the next two) and whether the user connects
// a second time (0x10; the second answer from the bits above).
void RunSession(uint8_t answers, const uint8_t* data, size_t size) {
  BT_fsm_reset();
  BT_obex_set_transport(&kTransport);
  BT_obex_init();
  g_answer = 0xA0;
  g_push_offset = 0;
  for (size_t i = 0; i < sizeof(g_body); ++i) g_body[i] = static_cast<uint8_t>('a' + i % 26);
  if (BT_map_mce_init() == 0 && BT_map_mce_start(MAP_MCE_SERVICE_MAS, UserCallback, &g_mas) == 0 &&
      BT_map_mce_start(MAP_MCE_SERVICE_MNS, UserCallback, &g_mns) == 0) {
    MAP_MCE_CONNECT_PARAMS params{};
    params.device_address = const_cast<uint8_t*>(kPhone);
    params.max_packet_length = 1536;
    params.server_channel = kMasChannel;
    BT_map_mce_connect(&g_mas, &params);
    LinkEvent(OBEX_LINK_EVENT_OPEN, kMasChannel, 0);
    PhoneSends(kMasChannel, MasAnswer(answers));
    if ((answers & 0x10) != 0) {  // the user connects again, the phone answers again
      BT_map_mce_connect(&g_mas, &params);
      LinkEvent(OBEX_LINK_EVENT_OPEN, kMasChannel, 0);
      PhoneSends(kMasChannel, MasAnswer(static_cast<uint8_t>(answers >> 5)));
    }
    if (const std::vector<uint8_t> mns = MnsConnect(answers >> 2); !mns.empty()) {
      LinkEvent(OBEX_LINK_EVENT_ACCEPT, kMnsChannel, 0);
      PhoneSends(kMnsChannel, mns);
    }

    size_t i = 0;
    while (i < size) {
      const uint8_t command = data[i++];
      if (command >= 0xF0) {
        if (i < size) obex_fuzz::g_failing = data[i++];
        continue;
      }
      switch (command % 5) {
        case 0:
        case 1: {
          if (i >= size) break;
          size_t n = data[i++];
          if (n > size - i) n = size - i;
          std::vector<uint8_t> bytes(data + i, data + i + n);
          i += n;
          if (!bytes.empty()) PhoneSends(command % 5 == 0 ? kMasChannel : kMnsChannel, bytes);
          break;
        }
        case 2:
          if (i < size) Request(data[i++]);
          break;
        case 3: CompleteWrites(); break;
        default: {
          if (i >= size) break;
          const uint8_t which = data[i++];
          const uint8_t channel = (which & 1) != 0 ? kMnsChannel : kMasChannel;
          static const uint8_t kEvents[] = {OBEX_LINK_EVENT_CLOSE, OBEX_LINK_EVENT_RESET,
                                            OBEX_LINK_EVENT_OPEN, OBEX_LINK_EVENT_ACCEPT};
          LinkEvent(kEvents[(which >> 1) % 4], channel, (which & 0x80) != 0 ? 0x2651 : 0);
          break;
        }
      }
    }
  }
  obex_fuzz::g_failing = 0;
  CompleteWrites();
  BT_map_mce_testing_reset();
  BT_obex_testing_shutdown();
  BT_fsm_reset();
  obex_fuzz::Reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ForgetCheckedTypes();
  if (size < 1 || size > 4096) return 0;
  const uint8_t mode = static_cast<uint8_t>(data[0] % 3);
  if (mode == 2) {
    RunSession(static_cast<uint8_t>(data[0] / 3), data + 1, size - 1);
    return 0;
  }
  const auto length = static_cast<uint16_t>(size - 1);
  auto* block = static_cast<uint8_t*>(BT_os_mem_alloc(length != 0 ? length : 1));
  if (block == nullptr) return 0;
  if (length != 0) std::memcpy(block, data + 1, length);
  if (mode == 0) {
    ParseParams(block, length);
  } else {
    OBEX_HEADER headers[MAP_MCE_MAX_RX_HEADERS];
    uint8_t count = 0;
    map_mce_parse_headers(block, length, headers, &count);
    if (count > MAP_MCE_MAX_RX_HEADERS) abort();
    for (uint8_t i = 0; i < count; ++i) {
      if (headers[i].hi == OBEX_HI_APP_PARAMS) ParseParams(headers[i].value, headers[i].length);
    }
  }
  BT_os_mem_free(block);
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::PlayNamedInputs(*argc, *argv);
  return 0;
}
