// MAP application parameters (the tag-length-value entries of the OBEX
// Application Parameters header) and the split of a received packet's
// headers.
#include <cstring>

#include "platform/os/bytes.h"
#include "private/protocols/map_client/bt_map_mce_internal.h"

namespace {

enum class Kind : uint8_t { kNone, kByte, kWord, kLong, kText };

Kind KindOf(uint8_t tag) {
  switch (tag) {
    case MAP_MCE_TAG_MAX_LIST_COUNT:
    case MAP_MCE_TAG_LIST_START_OFFSET:
    case MAP_MCE_TAG_FOLDER_LISTING_SIZE:
    case MAP_MCE_TAG_MESSAGES_LISTING_SIZE: return Kind::kWord;
    case MAP_MCE_TAG_PARAMETER_MASK: return Kind::kLong;
    case MAP_MCE_TAG_FILTER_PERIOD_BEGIN:
    case MAP_MCE_TAG_FILTER_PERIOD_END:
    case MAP_MCE_TAG_FILTER_RECIPIENT:
    case MAP_MCE_TAG_FILTER_ORIGINATOR:
    case MAP_MCE_TAG_MSE_TIME: return Kind::kText;
    default: return (tag >= 1 && tag <= MAP_MCE_TAG_LAST) ? Kind::kByte : Kind::kNone;
  }
}

uint8_t Width(Kind kind) {
  switch (kind) {
    case Kind::kByte: return 1;
    case Kind::kWord: return 2;
    case Kind::kLong: return 4;
    default: return 0;
  }
}

uint16_t* WordField(MAP_MCE_APPL_PARAMS* p, uint8_t tag) {
  switch (tag) {
    case MAP_MCE_TAG_MAX_LIST_COUNT: return &p->MaxListCount;
    case MAP_MCE_TAG_LIST_START_OFFSET: return &p->ListStartOffset;
    case MAP_MCE_TAG_FOLDER_LISTING_SIZE: return &p->FolderListingSize;
    default: return &p->MessagesListingSize;
  }
}

MAP_MCE_HEADER* TextField(MAP_MCE_APPL_PARAMS* p, uint8_t tag) {
  switch (tag) {
    case MAP_MCE_TAG_FILTER_PERIOD_BEGIN: return &p->FilterPeriodBegin;
    case MAP_MCE_TAG_FILTER_PERIOD_END: return &p->FilterPeriodEnd;
    case MAP_MCE_TAG_FILTER_RECIPIENT: return &p->FilterRecipient;
    case MAP_MCE_TAG_FILTER_ORIGINATOR: return &p->FilterOriginator;
    default: return &p->MSETime;
  }
}

uint8_t* ByteField(MAP_MCE_APPL_PARAMS* p, uint8_t tag) {
  switch (tag) {
    case MAP_MCE_TAG_FILTER_MESSAGE_TYPE: return &p->FilterMessageType;
    case MAP_MCE_TAG_FILTER_READ_STATUS: return &p->FilterReadStatus;
    case MAP_MCE_TAG_FILTER_PRIORITY: return &p->FilterPriority;
    case MAP_MCE_TAG_ATTACHMENT: return &p->Attachment;
    case MAP_MCE_TAG_TRANSPARENT: return &p->Transparent;
    case MAP_MCE_TAG_RETRY: return &p->Retry;
    case MAP_MCE_TAG_NEW_MESSAGE: return &p->NewMessage;
    case MAP_MCE_TAG_NOTIFICATION_STATUS: return &p->NotificationStatus;
    case MAP_MCE_TAG_MAS_INSTANCE_ID: return &p->MASInstanceID;
    case MAP_MCE_TAG_SUBJECT_LENGTH: return &p->SubjectLength;
    case MAP_MCE_TAG_CHARSET: return &p->Charset;
    case MAP_MCE_TAG_FRACTION_REQUEST: return &p->FractionRequest;
    case MAP_MCE_TAG_FRACTION_DELIVER: return &p->FractionDeliver;
    case MAP_MCE_TAG_STATUS_INDICATOR: return &p->StatusIndicator;
    default: return &p->StatusValue;
  }
}

// The text value of a present text tag of a record the caller gives us.
const MAP_MCE_HEADER& Text(const MAP_MCE_APPL_PARAMS* p, uint8_t tag) {
  return *TextField(const_cast<MAP_MCE_APPL_PARAMS*>(p), tag);
}

}  // namespace

bool map_mce_appl_params_valid(const MAP_MCE_APPL_PARAMS* params) {
  if (params == nullptr) return true;
  for (uint8_t tag = 1; tag <= MAP_MCE_TAG_LAST; ++tag) {
    if (!MAP_MCE_HAS_APPL_PARAM(params, tag) || KindOf(tag) != Kind::kText) continue;
    const MAP_MCE_HEADER& text = Text(params, tag);
    if (text.length > 255 || (text.length != 0 && text.value == nullptr)) return false;
  }
  return true;
}

uint16_t map_mce_build_appl_params(const MAP_MCE_APPL_PARAMS* params, OBEX_HEADER* header) {
  if (params == nullptr || header == nullptr) return BT_FAILURE;
  if (!map_mce_appl_params_valid(params)) {
    MAP_TRACE(BT_DEBUG_LEVEL_ERROR,
              "[MAP] Application parameter text too long. Cannot be included in the Header \n");
    return BT_FAILURE;
  }
  uint32_t size = 0;
  for (uint8_t tag = 1; tag <= MAP_MCE_TAG_LAST; ++tag) {
    if (!MAP_MCE_HAS_APPL_PARAM(params, tag)) continue;
    const Kind kind = KindOf(tag);
    size += 2u + (kind == Kind::kText ? Text(params, tag).length : Width(kind));
  }
  auto* block = static_cast<uint8_t*>(BT_os_mem_alloc(size != 0 ? size : 1));
  if (block == nullptr) {
    MAP_TRACE(BT_DEBUG_LEVEL_ERROR,
              "[MAP] Memory allocation for Application parameter        Header failed\n");
    return BT_FAILURE;
  }
  header->value = block;
  header->length = static_cast<uint16_t>(size);
  header->hi = OBEX_HI_APP_PARAMS;
  MAP_TRACE(BT_DEBUG_LEVEL_VERBOSE, "[PBAP] Adding Application parameters... \n");

  auto* p = const_cast<MAP_MCE_APPL_PARAMS*>(params);
  uint8_t* out = block;
  for (uint8_t tag = 1; tag <= MAP_MCE_TAG_LAST; ++tag) {
    if (!MAP_MCE_HAS_APPL_PARAM(params, tag)) continue;
    const Kind kind = KindOf(tag);
    *out++ = tag;
    switch (kind) {
      case Kind::kWord:
        *out++ = 2;
        plat::bytes::StoreBe16(out, *WordField(p, tag));
        out += 2;
        break;
      case Kind::kLong:
        *out++ = 4;
        plat::bytes::StoreBe32(out, params->ParameterMask);
        out += 4;
        break;
      case Kind::kText: {
        const MAP_MCE_HEADER& text = Text(params, tag);
        *out++ = static_cast<uint8_t>(text.length);
        if (text.length != 0) std::memcpy(out, text.value, text.length);
        out += text.length;
        break;
      }
      default:
        *out++ = 1;
        *out++ = *ByteField(p, tag);
        break;
    }
  }
  return BT_SUCCESS;
}

uint16_t map_mce_parse_appl_params(const OBEX_HEADER* header, MAP_MCE_APPL_PARAMS* params) {
  if (header == nullptr || params == nullptr || header->hi != OBEX_HI_APP_PARAMS) {
    MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP] OBEX Header is not Application Parameter Header \n");
    return BT_FAILURE;
  }
  uint32_t mask = 0;
  const uint8_t* data = header->value;
  const uint32_t total = data != nullptr ? header->length : 0;
  uint32_t offset = 0;
  while (offset < total) {
    // Tag and length byte, then the value: each read only while the bytes
    // remain in the header.
    if (total - offset < 2) break;
    const uint8_t tag = data[offset];
    const uint8_t length = data[offset + 1];
    const uint32_t left = total - offset - 2;
    const uint8_t* value = data + offset + 2;
    const Kind kind = KindOf(tag);
    if (kind == Kind::kNone) {
      MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP] Invalid TAG ID. Cannot be included in the Header \n");
      if (length > left) break;
      offset += 2u + length;
      continue;
    }
    if (kind == Kind::kText) {
      if (length > left) break;
      MAP_MCE_HEADER* text = TextField(params, tag);
      text->value = const_cast<uint8_t*>(value);
      text->length = length;
      offset += 2u + length;
    } else {
      const uint8_t width = Width(kind);
      if (width > left) break;
      if (kind == Kind::kWord) {
        *WordField(params, tag) = plat::bytes::LoadBe16(value);
      } else if (kind == Kind::kLong) {
        params->ParameterMask = plat::bytes::LoadBe32(value);
      } else {
        *ByteField(params, tag) = value[0];
      }
      // A fixed-width entry takes its width, whatever its length byte says.
      offset += 2u + width;
    }
    mask |= MAP_MCE_APPL_PARAM_BIT(tag);
  }
  params->PresenceMask = mask;
  return BT_SUCCESS;
}

bool map_mce_parse_headers(uint8_t* data, uint16_t length, OBEX_HEADER* headers, uint8_t* count) {
  if (count == nullptr) return false;
  *count = 0;
  if (data == nullptr || headers == nullptr) return false;
  uint16_t offset = 0;
  uint8_t stored = 0;
  while (stored < MAP_MCE_MAX_RX_HEADERS && offset < length) {
    OBEX_HEADER header{};
    uint16_t consumed = 0;
    const uint16_t result = BT_obex_get_next_header(
        data + offset, static_cast<uint16_t>(length - offset), &consumed, &header);
    if (result != OBEX_SUCCESS || consumed == 0 || consumed > length - offset) {
      MAP_TRACE(BT_DEBUG_LEVEL_ERROR, "[MAP] Header Parsing Failed. Returning...\n");
      return false;
    }
    MAP_TRACE(BT_DEBUG_LEVEL_INFO, "Header [%02d] \n ================ \n", stored);
    MAP_TRACE(BT_DEBUG_LEVEL_INFO, "Header ID: 0x%02X\n", header.hi);
    MAP_TRACE(BT_DEBUG_LEVEL_INFO, "Header Value Size: %d\n", header.length);
    switch (header.hi & OBEX_HI_ENCODING_MASK) {
      case OBEX_HI_UNICODE:
      case OBEX_HI_BYTE_SEQUENCE:
        MAP_TRACE(BT_DEBUG_LEVEL_INFO, "Unicode/Byte Sequence: 0x%02X\n",
                  static_cast<unsigned>((header.hi & OBEX_HI_ENCODING_MASK) >> 6));
        break;
      case OBEX_HI_ONE_BYTE:
        MAP_TRACE(BT_DEBUG_LEVEL_INFO, "Single byte value: 0x%02X\n",
                  static_cast<unsigned>(header.number & 0xFF));
        break;
      default:
        MAP_TRACE(BT_DEBUG_LEVEL_INFO, "Four byte value: 0x%08lX\n",
                  static_cast<unsigned long>(header.number));
        break;
    }
    headers[stored++] = header;
    offset = static_cast<uint16_t>(offset + consumed);
    *count = stored;
  }
  return true;
}
