// OBEX packets and headers: building and writing outgoing packets, gathering
// incoming bytes into whole packets, decoding received headers.
#include <cstring>

#include "platform/os/bytes.h"
#include "private/protocols/obex/bt_obex_internal.h"

namespace {

// Builds outgoing OBEX packets from header lists and turns received bytes back into whole packets
// and headers, for the sessions in the shared g_obex table. A send goes from obex_send_packet or
// obex_send_refusal to WritePacket, whose block stays on the session's tx_list until
// obex_complete_tx finds it by its data pointer. When blocks must outlive their session's list,
// obex_orphan_tx_list moves them to a shared list that obex_sweep_orphans ages out. Received bytes
// pass through obex_rfcomm_read_callback, which posts a whole packet to the state machine;
// obex_get_rx_headers and BT_obex_get_next_header then take it apart.
uint8_t Encoding(uint8_t hi) { return static_cast<uint8_t>(hi & OBEX_HI_ENCODING_MASK); }

// Both of these carry a tag byte and a tag length in front of the value, so sizing, encoding and
// decoding treat them apart from other byte sequences.
bool IsAuthHeader(uint8_t hi) {
  return hi == OBEX_HI_AUTH_CHALLENGE || hi == OBEX_HI_AUTH_RESPONSE;
}

// Encoded length of one entry. One-byte and four-byte headers always take
// their fixed size on the wire, whatever the entry's length says.
uint32_t HeaderLength(const OBEX_HEADER& header) {
  const uint32_t n = header.length;
  switch (Encoding(header.hi)) {
    // The entry's length counts characters held one byte each, and each takes two bytes on the
    // wire. "ab" with its terminator is n = 3 and gives 9.
    case OBEX_HI_UNICODE: return 2 * n + 3;
    case OBEX_HI_BYTE_SEQUENCE: return IsAuthHeader(header.hi) ? n + 5 : n + 3;
    case OBEX_HI_ONE_BYTE: return 2;
    default: return 5;
  }
}

// Writes one packet (prefix then headers) into a new transmit block and hands
// it to the transport. The block is kept on the session's list until its
// write completes.
uint16_t WritePacket(uint8_t handle, const uint8_t* prefix, uint16_t prefix_length,
                     const OBEX_HEADER* headers, uint16_t count, uint16_t total) {
  OBEX_SESSION& session = g_obex.sessions[handle];
  // Node and packet bytes share one allocation, so freeing the node ends the packet too. The
  // caller's total must equal prefix plus encoded headers, since nothing below checks it again.
  auto* node = static_cast<OBEX_TX_NODE*>(
      BT_os_mem_alloc(static_cast<uint32_t>(sizeof(OBEX_TX_NODE)) + total));
  if (node == nullptr) {
    OBEX_TRACE(BT_DEBUG_LEVEL_ERROR, "[OBEX] Malloc failed for OBEX Tx buffer.\n");
    return OBEX_ERR_NO_MEMORY;
  }
  node->next = nullptr;
  node->length = total;
  node->epoch = 0;
  uint8_t* bytes = node->data();
  std::memcpy(bytes, prefix, prefix_length);
  obex_encode_headers(bytes + prefix_length, headers, count);

  // Appended before the write, so a completion reported while the write call is still running
  // already finds the block on the list.
  OBEX_TX_NODE** tail = &session.tx_list;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = node;

  // Without a transport this value stands, and the block takes the same way out as a refused
  // write.
  uint16_t result = BT_FAILURE;
  if (g_obex.transport != nullptr && g_obex.transport->write != nullptr) {
    result = g_obex.transport->write(&session.link, bytes, total);
  }
  if (result != OBEX_SUCCESS) {
    // The transport refused the block: it never saw it, so it is ours again.
    for (OBEX_TX_NODE** link = &session.tx_list; *link != nullptr; link = &(*link)->next) {
      if (*link == node) {
        *link = node->next;
        break;
      }
    }
    BT_os_mem_free(node);
  }
  return result;
}

}  // namespace

// Summed in 32 bits so that callers can see a total too large for a packet: three body headers of
// 0xFFF0 bytes give 3 * 65523 = 196569. A null list counts as empty whatever count says.
uint32_t obex_headers_length32(const OBEX_HEADER* headers, uint16_t count) {
  uint32_t total = 0;
  if (headers == nullptr) return 0;
  for (uint16_t i = 0; i < count; ++i) total += HeaderLength(headers[i]);
  return total;
}

uint16_t obex_get_headers_length(const OBEX_HEADER* headers, uint16_t count) {
  const uint32_t total = obex_headers_length32(headers, count);
  // Saturates instead of wrapping: 196569 is reported as 65535, not as its low 16 bits, 65497.
  return total > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(total);
}

// Takes no destination size: the caller must provide at least obex_headers_length32 bytes for the
// same list.
void obex_encode_headers(uint8_t* destination, const OBEX_HEADER* headers, uint16_t count) {
  if (headers == nullptr) return;
  uint8_t* out = destination;
  for (uint16_t i = 0; i < count; ++i) {
    const OBEX_HEADER& header = headers[i];
    const uint16_t n = header.length;
    *out++ = header.hi;
    switch (Encoding(header.hi)) {
      case OBEX_HI_UNICODE: {
        OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEX] Adding Unicode Obj Header\n");
        // The length field counts the whole header, including the identifier and the field itself.
        plat::bytes::StoreBe16(out, static_cast<uint16_t>(2 * n + 3));
        out += 2;
        for (uint16_t c = 0; c < n; ++c) {
          *out++ = 0x00;
          *out++ = header.value[c];
        }
        break;
      }
      case OBEX_HI_BYTE_SEQUENCE: {
        OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEX] Adding Byte Sequence Header\n");
        // The entry's length covers the value alone. The tag length is written as 16 whatever n
        // is, so the value has to be 16 bytes long.
        if (IsAuthHeader(header.hi)) {
          plat::bytes::StoreBe16(out, static_cast<uint16_t>(n + 5));
          out += 2;
          *out++ = 0x00;  // tag: nonce or digest
          *out++ = 0x10;  // its length
        } else {
          plat::bytes::StoreBe16(out, static_cast<uint16_t>(n + 3));
          out += 2;
        }
        // An empty entry may have a null value, and memcpy must not be given a null pointer even
        // for zero bytes.
        if (n != 0) std::memcpy(out, header.value, n);
        out += n;
        break;
      }
      case OBEX_HI_ONE_BYTE:
        OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEX] Adding Byte Obj Header\n");
        *out++ = static_cast<uint8_t>(header.number);
        break;
      default:
        OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEX] Adding 4 Byte Obj Header\n");
        plat::bytes::StoreBe32(out, header.number);
        out += 4;
        break;
    }
  }
}

// Writes only the first three prefix bytes. Whatever follows them in session.prefix, such as the
// connect fields, goes out as it stands, so it and prefix_length must be set before the call.
uint16_t obex_send_packet(uint8_t handle, const OBEX_HEADER* headers, uint16_t count) {
  OBEX_SESSION& session = g_obex.sessions[handle];
  const uint32_t total = obex_headers_length32(headers, count) + session.prefix_length;
  // Tested before the session is changed, so a packet that is too large leaves prefix and
  // tx_length as they were. The first limit also keeps the 16-bit length field from wrapping.
  if (total > 0xFFFF || total > session.peer_max_packet_length) {
    OBEX_TRACE(BT_DEBUG_LEVEL_ERROR, "[OBEX] Packet size exceeds Peer Rx size.\n");
    return OBEX_ERR_PACKET_TOO_LARGE;
  }
  session.prefix[0] =
      session.role == OBEX_ROLE_CLIENT ? session.last_request_opcode : session.response_code;
  plat::bytes::StoreBe16(&session.prefix[1], static_cast<uint16_t>(total));
  session.tx_length = static_cast<uint16_t>(total);
  return WritePacket(handle, session.prefix, session.prefix_length, headers, count,
                     static_cast<uint16_t>(total));
}

// Uses a prefix of its own, which leaves the session's prefix, response code and tx_length
// untouched by the refusal.
uint16_t obex_send_refusal(uint8_t handle, uint8_t code, bool connect_prefix) {
  const OBEX_SESSION& session = g_obex.sessions[handle];
  uint8_t prefix[OBEX_PREFIX_CONNECT] = {code, 0, 0, OBEX_VERSION, 0, 0, 0};
  const uint16_t length = connect_prefix ? OBEX_PREFIX_CONNECT : OBEX_PREFIX_BASIC;
  plat::bytes::StoreBe16(&prefix[1], length);
  // Stored in both cases but sent only with the connect prefix; the basic form ends after the
  // three bytes of code and length.
  plat::bytes::StoreBe16(&prefix[5], session.local_max_rx_length);
  return WritePacket(handle, prefix, length, nullptr, 0, length);
}

// Frees the blocks at once, so it fits only when the transport no longer reads from them;
// otherwise they have to be orphaned.
void obex_free_tx_list(OBEX_SESSION* session) {
  OBEX_TX_NODE* node = session->tx_list;
  while (node != nullptr) {
    OBEX_TX_NODE* next = node->next;
    BT_os_mem_free(node);
    node = next;
  }
  session->tx_list = nullptr;
  session->tx_length = 0;
}

void obex_orphan_tx_list(OBEX_SESSION* session) {
  OBEX_TX_NODE* node = session->tx_list;
  while (node != nullptr) {
    OBEX_TX_NODE* next = node->next;
    // The stamp records the sweep period in which the block lost its session.
    node->epoch = g_obex.orphan_epoch;
    node->next = g_obex.orphans;
    g_obex.orphans = node;
    node = next;
  }
  session->tx_list = nullptr;
  session->tx_length = 0;
}

// Gives an orphan one full period of grace. A block stamped 4 survives the sweep that runs at
// epoch 4, and is freed by the next one because the epoch is then 5.
void obex_sweep_orphans(void) {
  for (OBEX_TX_NODE** link = &g_obex.orphans; *link != nullptr;) {
    OBEX_TX_NODE* node = *link;
    if (node->epoch != g_obex.orphan_epoch) {
      *link = node->next;
      BT_os_mem_free(node);
    } else {
      // Advances only past a kept node; after a removal, link already leads to the next one.
      link = &node->next;
    }
  }
  // Raised after the walk: raised before it, the blocks orphaned just now would be freed in this
  // same sweep.
  ++g_obex.orphan_epoch;
}

void obex_free_orphans(void) {
  OBEX_TX_NODE* node = g_obex.orphans;
  while (node != nullptr) {
    OBEX_TX_NODE* next = node->next;
    BT_os_mem_free(node);
    node = next;
  }
  g_obex.orphans = nullptr;
}

namespace {

// Matches by address, never by content, so an equal copy of the bytes releases nothing.
bool CompleteIn(OBEX_TX_NODE** list, const uint8_t* data) {
  for (OBEX_TX_NODE** link = list; *link != nullptr; link = &(*link)->next) {
    OBEX_TX_NODE* node = *link;
    if (node->data() == data) {
      *link = node->next;
      BT_os_mem_free(node);
      return true;
    }
  }
  return false;
}

}  // namespace

// A completion carries no session, so every session's list is searched and then the orphans. False
// means the pointer belongs to no block held here.
bool obex_complete_tx(uint8_t* data) {
  if (data == nullptr) return false;
  for (OBEX_SESSION& session : g_obex.sessions) {
    if (CompleteIn(&session.tx_list, data)) return true;
  }
  return CompleteIn(&g_obex.orphans, data);
}

// Handles at most one packet per call and reports in *consumed how far it got, so the caller can
// come back with the rest. Up to two bytes wait in partial; once the length is known, an
// incomplete packet grows in rx_buffer.
uint16_t obex_rfcomm_read_callback(uint8_t handle, uint8_t* data, uint16_t length,
                                   uint16_t* consumed) {
  OBEX_SESSION& session = g_obex.sessions[handle];
  *consumed = 0;
  uint16_t remaining = length;
  uint8_t* input = data;

  if (session.rx_buffer == nullptr) {
    if (static_cast<uint32_t>(session.partial_count) + remaining < 3) {
      std::memcpy(&session.partial[session.partial_count], input, remaining);
      session.partial_count = static_cast<uint8_t>(session.partial_count + remaining);
      *consumed = length;
      return OBEX_SUCCESS;
    }
    // Bytes saved by an earlier call are not contiguous with this input, so such a packet is
    // copied into a buffer even when all the rest is here.
    const bool used_partial = session.partial_count != 0;
    const uint8_t* first = input;
    if (used_partial) {
      const uint16_t take = static_cast<uint16_t>(3 - session.partial_count);
      std::memcpy(&session.partial[session.partial_count], input, take);
      session.partial_count = 3;
      input += take;
      remaining = static_cast<uint16_t>(remaining - take);
      *consumed = take;
      first = session.partial;
    }
    const uint16_t packet_length = plat::bytes::LoadBe16(first + 1);
    OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEX] OBEX Packet Length %d\n", packet_length);
    // Checked before the allocation, so the local maximum bounds the buffer. A length below 3
    // could not even hold the prefix that is copied in below.
    if (packet_length > session.local_max_rx_length || packet_length < 3) {
      OBEX_TRACE(BT_DEBUG_LEVEL_ERROR,
                 "[OBEX] Rxd OBEX Packet len %d larger than Maximum Received Size %d\n",
                 packet_length, session.local_max_rx_length);
      session.partial_count = 0;
      BT_os_mem_free(session.rx_buffer);
      session.rx_buffer = nullptr;
      session.rx_write_pos = 0;
      session.rx_count = 0;
      session.packet_length = 0;
      return OBEX_ERR_RX_PACKET_TOO_LARGE;
    }
    // Kept after delivery too, because obex_get_rx_headers works from it.
    session.packet_length = packet_length;
    // A packet lying whole at the start of the input is not copied. An 8-byte packet in a 12-byte
    // read is used in place and leaves 4 bytes unconsumed.
    if (used_partial || remaining < packet_length) {
      session.rx_buffer = static_cast<uint8_t*>(BT_os_mem_alloc(packet_length));
      if (session.rx_buffer == nullptr) {
        OBEX_TRACE(BT_DEBUG_LEVEL_ERROR, "[OBEX] malloc failed for OBEX Rx buffer.\n");
        session.partial_count = 0;
        session.packet_length = 0;
        return OBEX_ERR_NO_MEMORY;
      }
      session.rx_count = 0;
      session.rx_write_pos = 0;
      if (used_partial) {
        std::memcpy(session.rx_buffer, session.partial, 3);
        session.rx_count = 3;
        session.rx_write_pos = 3;
        session.partial_count = 0;
      }
    }
  }

  uint8_t* packet = nullptr;
  uint8_t* gathered = nullptr;
  const uint16_t packet_length = session.packet_length;
  if (session.rx_buffer != nullptr) {
    if (static_cast<uint32_t>(session.rx_count) + remaining < packet_length) {
      std::memcpy(session.rx_buffer + session.rx_write_pos, input, remaining);
      session.rx_count = static_cast<uint16_t>(session.rx_count + remaining);
      session.rx_write_pos = session.rx_count;
      *consumed = length;
      return OBEX_SUCCESS;
    }
    // Takes just what completes this packet and leaves the next one's bytes. It is 0 for a
    // three-byte packet that arrived as one byte and then two.
    const uint16_t missing = static_cast<uint16_t>(packet_length - session.rx_count);
    std::memcpy(session.rx_buffer + session.rx_write_pos, input, missing);
    *consumed = static_cast<uint16_t>(*consumed + missing);
    // The packet now belongs to this call: a reset of the session while the
    // user is being told about it must not free it under the user.
    gathered = session.rx_buffer;
    packet = gathered;
    session.rx_buffer = nullptr;
    session.rx_write_pos = 0;
    session.rx_count = 0;
  } else {
    packet = input;
    *consumed = static_cast<uint16_t>(*consumed + packet_length);
  }

  OBEX_FSM_EVENT event{};
  event.data = packet;
  event.length = packet_length;
  event.handle = handle;
  event.source = OBEX_SOURCE_REMOTE;
  // A server derives the event from the request opcode. A client sees every packet as a response
  // and leaves the code in the first byte to the state machine.
  if (session.role == OBEX_ROLE_SERVER) {
    event.event = obex_get_fsm_event(packet[0]);
  } else {
    event.event = OBEX_FSM_EV_RESPONSE;
  }
  if (event.event == OBEX_FSM_EV_UNKNOWN) {
    // A request this server does not know: answer it, so the peer is not
    // left waiting, and stay in service.
    obex_send_refusal(handle, OBEX_RSP_NOT_IMPLEMENTED, false);
  } else {
    obex_fsm_post_event(&event);
  }
  // Pointers into a gathered packet end here, so a user who needs the bytes later must copy them
  // during the event.
  BT_os_mem_free(gathered);
  return OBEX_SUCCESS;
}

// On entry *data must point at the start of the packet. A 9-byte packet with a 3-byte prefix
// yields data + 3 and length 6; one that is all prefix yields null and 0.
void obex_get_rx_headers(uint8_t handle, uint8_t** data, uint16_t* length) {
  const OBEX_SESSION& session = g_obex.sessions[handle];
  if (session.prefix_length >= session.packet_length) {
    *data = nullptr;
    *length = 0;
    return;
  }
  *data += session.prefix_length;
  *length = static_cast<uint16_t>(session.packet_length - session.prefix_length);
}

// Decodes the header at data; the caller advances by *consumed for the next. Sequence and text
// values point into data, and text is rewritten there, so a text header can be decoded only once.
// After a malformed header *consumed is not a distance to the next one.
uint16_t BT_obex_get_next_header(uint8_t* data, uint16_t remaining, uint16_t* consumed,
                                 OBEX_HEADER* header) {
  OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEX] Entering BT_obex_get_next_header.\n");
  if (consumed == nullptr || header == nullptr) return OBEX_ERR_INVALID_PARAM;
  *consumed = 0;
  if (data == nullptr || remaining == 0) return OBEX_ERR_MALFORMED_HEADER;

  const uint8_t hi = data[0];
  header->hi = hi;
  *consumed = 1;
  uint32_t value_length = 0;
  uint32_t wire_length = 0;
  const uint8_t encoding = Encoding(hi);
  if (encoding == OBEX_HI_ONE_BYTE) {
    value_length = 1;
    wire_length = 2;
  } else if (encoding == OBEX_HI_FOUR_BYTE) {
    value_length = 4;
    wire_length = 5;
  } else {
    if (remaining < 3) {
      OBEX_TRACE(BT_DEBUG_LEVEL_ERROR, "[OBEX] Length Field of Header Missing. \n");
      return OBEX_ERR_MALFORMED_HEADER;
    }
    wire_length = plat::bytes::LoadBe16(data + 1);
    // Anything smaller would make the unsigned subtraction below wrap: 2 - 3 gives 4294967295.
    if (wire_length < 3) {
      OBEX_TRACE(BT_DEBUG_LEVEL_ERROR, "[OBEX] Header Length is Not Correct\n");
      return OBEX_ERR_MALFORMED_HEADER;
    }
    value_length = wire_length - 3;
    *consumed = 3;
  }
  // Covers fixed-size and length-prefixed headers alike; all reads of the value below rely on it.
  if (wire_length > remaining) {
    OBEX_TRACE(BT_DEBUG_LEVEL_INFO, "[OBEX] Header Length is Not Correct\n");
    return OBEX_ERR_MALFORMED_HEADER;
  }

  // The value is a run of tag, length, data triplets. The walk stops at tag 0 and returns its 16
  // bytes alone, skipping the triplets around it.
  if (IsAuthHeader(hi)) {
    OBEX_TRACE(BT_DEBUG_LEVEL_INFO, "[OBEX] Decode Authentication Header. HI - 0x%02X\n", hi);
    uint8_t* value = data + 3;
    uint32_t position = 0;
    while (position < value_length) {
      if (position + 2 > value_length) return OBEX_ERR_MALFORMED_HEADER;
      const uint8_t tag = value[position];
      const uint8_t tag_length = value[position + 1];
      if (tag == 0) {
        if (tag_length != 16) {
          OBEX_TRACE(BT_DEBUG_LEVEL_ERROR,
                     "[OBEX] Auth Challenge/Rsp - Nonce Length - Expected (16), Specified "
                     "Length (%d)\n",
                     tag_length);
          return OBEX_ERR_AUTH_HEADER;
        }
        // With a header length of 13, value_length is 10 and tag plus length take 2, so 8 bytes
        // are left where 16 are declared.
        const uint32_t left = value_length - (position + 2);
        if (left < 16) {
          OBEX_TRACE(BT_DEBUG_LEVEL_ERROR,
                     "[OBEX] Auth Challenge/Rsp - Nonce Length - Expected (16), Received (%d)\n",
                     static_cast<int>(left));
          return OBEX_ERR_AUTH_HEADER;
        }
        header->value = value + position + 2;
        header->length = 16;
        *consumed = static_cast<uint16_t>(wire_length);
        OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEX] Extracted Header of OpCode 0x%02X\n", hi);
        return OBEX_SUCCESS;
      }
      // An unexpected tag is only traced; its length still allows it to be skipped.
      if (tag != 1 && tag != 2) {
        OBEX_TRACE(BT_DEBUG_LEVEL_ERROR, "[OBEX] Incorrect Digest Tag Value 0x%02X\n", tag);
      }
      if (position + 2 + tag_length > value_length) return OBEX_ERR_MALFORMED_HEADER;
      position += 2 + tag_length;
    }
  }

  // An authentication header without a tag 0 also arrives here and is returned whole, as a plain
  // byte sequence.
  switch (encoding) {
    case OBEX_HI_UNICODE: {
      uint8_t* value = data + 3;
      const uint32_t characters = value_length / 2;
      // Must run front to back: index i never passes 2 * i + 1, so no unread byte is overwritten.
      // 00 61 00 62 00 00 becomes 61 62 00, and the high bytes are dropped.
      for (uint32_t i = 0; i < characters; ++i) value[i] = value[2 * i + 1];
      header->value = characters != 0 ? value : nullptr;
      header->length = static_cast<uint16_t>(characters);
      break;
    }
    case OBEX_HI_BYTE_SEQUENCE:
      // An empty sequence keeps a non-null value with length 0, whereas empty text gives null.
      header->value = data + 3;
      header->length = static_cast<uint16_t>(value_length);
      break;
    case OBEX_HI_ONE_BYTE:
      header->number = data[1];
      header->length = 1;
      break;
    default:
      header->number = plat::bytes::LoadBe32(data + 1);
      header->length = 4;
      break;
  }
  *consumed = static_cast<uint16_t>(wire_length);
  OBEX_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[OBEX] Extracted Header of OpCode 0x%02X\n", hi);
  return OBEX_SUCCESS;
}
