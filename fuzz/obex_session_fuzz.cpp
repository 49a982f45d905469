// Fuzz target of the OBEX engine: arbitrary byte streams reach a client
// session and a server session through the engine's transport seam, split
// into reads of arbitrary sizes and mixed with the users' own requests and
// responses. Every header of every packet handed to a user is decoded.
//
// Input: a sequence of commands, each one byte followed by its operands:
//   op % 6 == 0: read to the client, next byte = length, then that many bytes
//   op % 6 == 1: read to the server, same shape
//   op % 6 == 2: the client sends the request chosen by the next byte
//   op % 6 == 3: the server answers with the response code in the next byte
//   op % 6 == 4: the transport completes the oldest outstanding write
//   op % 6 == 5: a link event chosen by the next byte (close, reset, accept, open)
//   op >= 0xF0:  from now on the transport calls in the next byte's bits fail
//                (obex_fuzz_transport.h), 0 makes them all succeed again
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_replay.h"
#include "fuzz/obex_fuzz_transport.h"
#include "private/protocols/obex/bt_obex.h"

namespace {

constexpr uint8_t kClientChannel = 5;
constexpr uint8_t kServerChannel = 7;
constexpr uint8_t kPeer[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

using obex_fuzz::g_writes;
using obex_fuzz::kTransport;
using obex_fuzz::PendingWrite;

uint16_t Callback(uint8_t*, uint16_t, uint8_t, uint8_t* data, uint16_t length) {
  uint16_t offset = 0;
  while (data != nullptr && offset < length) {
    OBEX_HEADER header{};
    uint16_t consumed = 0;
    if (BT_obex_get_next_header(data + offset, static_cast<uint16_t>(length - offset), &consumed,
                                &header) != 0) {
      break;
    }
    const uint8_t encoding = header.hi & OBEX_HI_ENCODING_MASK;
    if ((encoding == OBEX_HI_UNICODE || encoding == OBEX_HI_BYTE_SEQUENCE) &&
        header.value != nullptr) {
      volatile uint8_t sink = 0;
      for (uint16_t i = 0; i < header.length; ++i)
        sink = static_cast<uint8_t>(sink ^ header.value[i]);
    }
    if (consumed == 0) break;
    offset = static_cast<uint16_t>(offset + consumed);
  }
  return 0;
}

OBEX_LINK Link(uint8_t channel) {
  OBEX_LINK link{};
  link.server_channel = channel;
  std::memcpy(link.address, kPeer, 6);
  return link;
}

void Event(uint8_t event, uint8_t channel, uint16_t result, uint8_t* data = nullptr,
           uint16_t length = 0) {
  const OBEX_LINK link = Link(channel);
  obex_transport_event(event, &link, result, data, length);
}

void CompleteOldestWrite() {
  if (g_writes.empty()) return;
  PendingWrite w = g_writes.front();
  g_writes.pop_front();
  obex_transport_event(OBEX_LINK_EVENT_WRITE, &w.link, 0, w.data, w.length);
}

void ClientRequest(uint8_t client, uint8_t choice) {
  static uint8_t body[300] = {};
  static const uint8_t kOpcodes[] = {OBEX_OPCODE_CONNECT, OBEX_OPCODE_DISCONNECT,
                                     OBEX_OPCODE_PUT,     OBEX_OPCODE_PUT_FINAL,
                                     OBEX_OPCODE_GET,     OBEX_OPCODE_GET_FINAL,
                                     OBEX_OPCODE_SETPATH, OBEX_OPCODE_ACTION_FINAL,
                                     OBEX_OPCODE_ABORT,   0x84};
  uint8_t handle = client;
  if (choice >= 0xF0) {
    if (choice & 1) {
      BT_obex_transport_disconnect(&handle);
    } else {
      BT_obex_transport_connect(&handle);
    }
    return;
  }
  OBEX_HEADER headers[2] = {};
  headers[0].number = 1;
  headers[0].length = 4;
  headers[0].hi = OBEX_HI_CONNECTION_ID;
  uint16_t room = 0;
  BT_obex_get_available_length(&handle, headers, 1, &room);
  headers[1].value = body;
  headers[1].length = room > 3 ? static_cast<uint16_t>(room - 3) : 0;
  if (headers[1].length > sizeof(body)) headers[1].length = sizeof(body);
  headers[1].hi = OBEX_HI_BODY;
  BT_obex_send(&handle, kOpcodes[choice % sizeof(kOpcodes)], headers, 2, 0,
               static_cast<uint8_t>(choice >> 4));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  BT_obex_set_transport(&kTransport);
  BT_obex_init();
  fuzz::PlayNamedInputs(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  fuzz::ForgetCheckedTypes();
  std::vector<uint8_t> data(input, input + size);

  OBEX_REGISTER_PARAMS params{};
  std::memcpy(params.remote_address, kPeer, 6);
  params.callback = Callback;
  params.max_rx_packet_length = 1536;
  params.server_channel = kClientChannel;
  uint8_t client = 0;
  uint8_t server = 0;
  if (BT_obex_register(&client, &params, OBEX_ROLE_CLIENT) != 0) return 0;
  params.server_channel = kServerChannel;
  params.max_rx_packet_length = 600;
  if (BT_obex_register(&server, &params, OBEX_ROLE_SERVER) != 0) return 0;

  // The client's link comes up and it sends its CONNECT; the server's peer
  // connects. Everything after that comes from the input.
  BT_obex_transport_connect(&client);
  Event(OBEX_LINK_EVENT_OPEN, kClientChannel, 0);
  BT_obex_send(&client, OBEX_OPCODE_CONNECT, nullptr, 0, 0, 0);
  Event(OBEX_LINK_EVENT_ACCEPT, kServerChannel, 0);

  size_t i = 0;
  while (i < data.size()) {
    const uint8_t op = data[i++];
    const uint8_t arg = i < data.size() ? data[i++] : 0;
    if (op >= 0xF0) {
      obex_fuzz::g_failing = arg;
      continue;
    }
    switch (op % 6) {
      case 0:
      case 1: {
        const size_t length = arg <= data.size() - i ? arg : data.size() - i;
        if (length != 0) {
          Event(OBEX_LINK_EVENT_READ, op % 6 == 0 ? kClientChannel : kServerChannel, 0,
                data.data() + i, static_cast<uint16_t>(length));
        }
        i += length;
        break;
      }
      case 2: ClientRequest(client, arg); break;
      case 3: {
        uint8_t handle = server;
        BT_obex_send(&handle, 0, nullptr, 0, arg, 0);
        break;
      }
      case 4: CompleteOldestWrite(); break;
      default: {
        static const uint8_t kEvents[] = {OBEX_LINK_EVENT_CLOSE, OBEX_LINK_EVENT_RESET,
                                          OBEX_LINK_EVENT_ACCEPT, OBEX_LINK_EVENT_OPEN};
        const uint8_t channel = (arg & 0x80) != 0 ? kServerChannel : kClientChannel;
        Event(kEvents[arg % 4], channel, (arg & 0x40) != 0 ? 0xFFFF : 0);
        break;
      }
    }
  }

  obex_fuzz::g_failing = 0;
  while (!g_writes.empty()) CompleteOldestWrite();
  BT_obex_unregister(&client);
  BT_obex_unregister(&server);
  BT_obex_reset_sessions();
  obex_fuzz::Reset();
  return 0;
}
