// The MAP client against a scripted phone: life cycle, connection, every
// request with its bytes on the wire and the events that answer it, the
// notification server and its event reports, abort, disconnect and stop.
#include <string>

#include "private/protocols/map_client/bt_map_mce_internal.h"
#include "private/protocols/map_client/map_test_phone.h"

namespace map_test {
namespace {

// Drives the MAP client through its public calls and checks the exact bytes it writes, the events
// it reports and the state it is left in. The fixture stands in for the transport and the phone:
// requests land in writes, LinkEvent and PhoneSends feed link changes and packets back in, and the
// user's callback fills events. Everything happens within the call that causes it, so results are
// checked on the next line without waiting. Most tests start both instances, connect the client,
// clear events so that indexes begin at 0, and then play one exchange.
class MapClientTest : public MapFixture {};

// The result points into text, so text has to outlive it and must not be resized meanwhile. A
// terminating zero is counted only when the string itself contains one, and the length must fit 16
// bits.
MAP_MCE_HEADER Header(std::string& text) {
  return MAP_MCE_HEADER{reinterpret_cast<uint8_t*>(text.data()),
                        static_cast<uint16_t>(text.size())};
}

TEST_F(MapClientTest, LifeCycleChecks) {
  // The fixture has already initialized the module, and a second init is refused rather than
  // repeated.
  EXPECT_EQ(BT_map_mce_init(), MAP_MCE_ERR_INVALID_STATE);
  uint8_t h = 0xEE;
  EXPECT_EQ(BT_map_mce_start(3, UserCallback, &h), MAP_MCE_ERR_INVALID_PARAM);
  EXPECT_EQ(BT_map_mce_start(MAP_MCE_SERVICE_MAS, nullptr, &h), MAP_MCE_ERR_INVALID_PARAM);
  EXPECT_EQ(BT_map_mce_start(MAP_MCE_SERVICE_MAS, UserCallback, nullptr),
            MAP_MCE_ERR_INVALID_PARAM);
  ASSERT_EQ(BT_map_mce_start(MAP_MCE_SERVICE_MAS, UserCallback, &h), 0);
  EXPECT_EQ(h, 0);
  // Each service has a single instance, so a second start finds none free until the first is
  // stopped.
  EXPECT_EQ(BT_map_mce_start(MAP_MCE_SERVICE_MAS, UserCallback, &h), MAP_MCE_ERR_NO_FREE_INSTANCE);
  ASSERT_EQ(BT_map_mce_start(MAP_MCE_SERVICE_MNS, UserCallback, &h), 0);
  // Starting the notification server begins listening at once; starting the client has asked for
  // no accept.
  EXPECT_EQ(accepts, (std::vector<uint8_t>{kMnsChannel}));
  EXPECT_EQ(BT_map_mce_start(MAP_MCE_SERVICE_MNS, UserCallback, &h), MAP_MCE_ERR_NO_FREE_INSTANCE);

  // Instance 1 and a null handle are refused by every operation.
  uint8_t one = 1;
  MAP_MCE_REQUEST request{};
  uint16_t sent = 0;
  EXPECT_EQ(BT_map_mce_update_inbox(&one), MAP_MCE_ERR_INVALID_PARAM);
  EXPECT_EQ(BT_map_mce_get_folder_listing(&one, nullptr), MAP_MCE_ERR_INVALID_PARAM);
  EXPECT_EQ(BT_map_mce_push_message(&one, &request, 0, &sent), MAP_MCE_ERR_INVALID_PARAM);
  EXPECT_EQ(BT_map_mce_send_response(&one, MAP_MCE_NS_CONNECT_IND, 0xA0),
            MAP_MCE_ERR_INVALID_PARAM);
  EXPECT_EQ(BT_map_mce_disconnect(nullptr), MAP_MCE_ERR_INVALID_PARAM);
  EXPECT_EQ(BT_map_mce_stop(MAP_MCE_SERVICE_MAS, &one), MAP_MCE_ERR_INVALID_PARAM);
  EXPECT_EQ(BT_map_mce_stop(3, &h), MAP_MCE_ERR_INVALID_PARAM);

  // Requests need a connected client.
  EXPECT_EQ(BT_map_mce_update_inbox(&h), MAP_MCE_ERR_INVALID_STATE);
  EXPECT_EQ(BT_map_mce_abort(&h), MAP_MCE_ERR_INVALID_STATE);
  // h is 0, which is valid for both services, so these calls get past the handle check and fail on
  // the state.
  EXPECT_EQ(BT_map_mce_send_request(&h, MAP_MCE_GET_MESSAGE_CNF, nullptr, 0, &sent),
            MAP_MCE_ERR_INVALID_STATE);
  EXPECT_EQ(BT_map_mce_send_response(&h, MAP_MCE_NS_CONNECT_IND, 0xA0), MAP_MCE_ERR_INVALID_STATE);
  // Event 3 is not one that takes a response. That is reported as a bad parameter although the
  // state is unfit too, so the event is checked before the state.
  EXPECT_EQ(BT_map_mce_send_response(&h, 3, 0xA0), MAP_MCE_ERR_INVALID_PARAM);
  EXPECT_TRUE(writes.empty());

  // Shutdown needs both instances free; here they are still started.
  EXPECT_EQ(BT_map_mce_shutdown(), MAP_MCE_ERR_INVALID_STATE);
  EXPECT_EQ(BT_map_mce_stop(MAP_MCE_SERVICE_MAS, &h), 0);
  EXPECT_EQ(BT_map_mce_stop(MAP_MCE_SERVICE_MNS, &h), 0);
  EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MNS), MAP_MCE_STATE_FREE);
  EXPECT_EQ(BT_obex_get_session_state(0), 0u);  // the server session is gone
  EXPECT_EQ(BT_map_mce_shutdown(), 0);
  // After shutdown the state reads NOT_INIT, which differs from the FREE of an initialized module
  // with a stopped instance.
  EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MAS), MAP_MCE_STATE_NOT_INIT);
  EXPECT_EQ(BT_map_mce_shutdown(), MAP_MCE_ERR_INVALID_STATE);
  EXPECT_EQ(BT_map_mce_init(), 0);
  EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MAS), MAP_MCE_STATE_FREE);
}

// The connection id comes from the phone's answer, and the packet maximum becomes the smaller of
// the two sides' sizes less the overhead.
TEST_F(MapClientTest, ConnectTakesTheConnectionIdAndLowersTheMaximum) {
  StartBoth();
  ConnectMas(1024, 5);
  EXPECT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].first, Bytes(kPhone, kPhone + 6));
  EXPECT_EQ(opens[0].second, kMasChannel);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, MAP_MCE_CONNECT_CNF);
  EXPECT_EQ(events[0].result, 0xA0);
  EXPECT_EQ(events[0].service_type, MAP_MCE_SERVICE_MAS);
  EXPECT_EQ(events[0].length, sizeof(MAP_MCE_CONNECT_INFO));
  EXPECT_EQ(events[0].address, Bytes(kPhone, kPhone + 6));
  // 1024 less the 3-byte packet prefix and the 5-byte Connection Id header that goes with every
  // request is 1016, the room left for other headers.
  EXPECT_EQ(events[0].max_packet_length, 1016);
  EXPECT_EQ(BT_map_mce_get_connection_id(MAP_MCE_SERVICE_MAS), 5u);
  EXPECT_EQ(BT_map_mce_get_max_packet_length(MAP_MCE_SERVICE_MAS), 1016);

  // A second connect is refused while connected.
  MAP_MCE_CONNECT_PARAMS params{};
  params.device_address = const_cast<uint8_t*>(kPhone);
  params.max_packet_length = 1536;
  params.server_channel = kMasChannel;
  EXPECT_EQ(BT_map_mce_connect(&mas_, &params), MAP_MCE_ERR_INVALID_STATE);
  // Null parameters give INVALID_PARAM even while connected, so the parameters are checked before
  // the state.
  EXPECT_EQ(BT_map_mce_connect(&mas_, nullptr), MAP_MCE_ERR_INVALID_PARAM);
}

// Answers to CONNECT that do not make a connection: each is reported as
// MAP_MCE_CONNECT_CNF with its result, the transport is closed, and once it
// is gone the client is started again and can connect anew.
TEST_F(MapClientTest, RefusedConnectionsCloseTheTransport) {
  // The first case is a success answer that lacks the Connection Id, which the client turns into
  // an error of its own. The second has an id but a refusing code, so the id alone makes no
  // connection. In the refusals the phone's code is passed on unchanged as the result.
  struct Case {
    const char* what;
    Bytes answer;
    uint16_t result;
  } cases[] = {
      {"no connection id", ConnectPacket(0xA0, 1024, {}), MAP_MCE_ERR_NO_CONNECTION_ID},
      {"0xC1 is a refusal", ConnectPacket(0xC1, 1024, Cid(5)), 0xC1},
      {"forbidden", ConnectPacket(0xC3, 1024, {}), 0xC3},
  };
  StartBoth();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both records are emptied for each case, so the indexes and counts below refer to this case
    // alone.
    events.clear();
    closes.clear();
    MAP_MCE_CONNECT_PARAMS params{};
    params.device_address = const_cast<uint8_t*>(kPhone);
    params.max_packet_length = 1536;
    params.server_channel = kMasChannel;
    ASSERT_EQ(BT_map_mce_connect(&mas_, &params), 0);
    LinkEvent(OBEX_LINK_EVENT_OPEN, kMasChannel);
    PhoneSends(kMasChannel, c.answer);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, MAP_MCE_CONNECT_CNF);
    EXPECT_EQ(events[0].result, c.result);
    // No packet size was agreed, so none is reported.
    EXPECT_EQ(events[0].max_packet_length, 0);
    EXPECT_EQ(closes.size(), 1u);
    EXPECT_NE(BT_map_mce_get_state(MAP_MCE_SERVICE_MAS), MAP_MCE_STATE_CONNECTED);
    // The client asked for this close itself, hence the CNF form of the event. The instance
    // returns to STARTED at this point, not already at the refusal, so a new connect has to wait
    // for it.
    LinkEvent(OBEX_LINK_EVENT_CLOSE, kMasChannel);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].event, MAP_MCE_TRANSPORT_CLOSE_CNF);
    EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MAS), MAP_MCE_STATE_STARTED);
  }
  // The transport itself failing to open.
  events.clear();
  MAP_MCE_CONNECT_PARAMS params{};
  params.device_address = const_cast<uint8_t*>(kPhone);
  params.max_packet_length = 1536;
  params.server_channel = kMasChannel;
  ASSERT_EQ(BT_map_mce_connect(&mas_, &params), 0);
  // A link that never opened needs no closing: the one CONNECT_CNF carries the transport's error,
  // and the instance is back in STARTED without a close event.
  LinkEvent(OBEX_LINK_EVENT_OPEN, kMasChannel, 0x2610);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, MAP_MCE_CONNECT_CNF);
  EXPECT_EQ(events[0].result, 0x2610);
  EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MAS), MAP_MCE_STATE_STARTED);
  // After all that, a connection still works.
  events.clear();
  ConnectMas();
  EXPECT_EQ(events.back().result, 0xA0);
}

// A connect whose transport cannot even be asked for undoes everything it
// did: the OBEX session, the device record and its address.
TEST_F(MapClientTest, AFailedConnectUndoesItself) {
  StartBoth();
  MAP_MCE_CONNECT_PARAMS params{};
  params.device_address = const_cast<uint8_t*>(kStranger);
  params.max_packet_length = 1536;
  params.server_channel = kMasChannel;
  // The transport refuses the request on the spot, so connect returns the error itself and no
  // event follows.
  open_result = 0x2610;
  EXPECT_EQ(BT_map_mce_connect(&mas_, &params), 0x2610);
  EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MAS), MAP_MCE_STATE_STARTED);
  // Session 0 belongs to the notification server, started first; session 1 is the one the failed
  // connect had taken.
  EXPECT_EQ(BT_obex_get_session_state(1), 0u);
  // An OBEX registration that fails (channel 0).
  open_result = 0;
  // Channel 0 is refused at the OBEX registration, an earlier step than the transport request
  // above, so a different amount of work has to be undone.
  params.server_channel = 0;
  EXPECT_EQ(BT_map_mce_connect(&mas_, &params), OBEX_ERR_INVALID_PARAM);
  EXPECT_TRUE(events.empty());
  // The record is free again: another phone can be connected.
  ConnectMas();
  EXPECT_EQ(events.back().address, Bytes(kPhone, kPhone + 6));
}

// Covers the three ways of changing folder and then the folder listing. In SETPATH flags, 0x02
// means "do not create" and 0x01 "go up one level first", so going up sends 0x03 and the other two
// modes 0x02.
TEST_F(MapClientTest, BrowsesFolders) {
  StartBoth();
  ConnectMas(1024, 5);
  events.clear();

  // Going up without a name sends no Name header at all, while going to the root sends an empty
  // one (01 00 03); the two must not be confused. Going down needs a name that is not empty.
  struct Case {
    const char* what;
    uint8_t mode;
    const char* name;  // null: no name record
    uint16_t result;
    Bytes wire;  // empty: nothing sent
  } cases[] = {
      {"down to telecom", 1, "telecom", 0,
       SetpathPacket(0x02, Cat({Cid(5), Unicode(0x01, Text("telecom", true))}))},
      {"down without a name", 1, nullptr, MAP_MCE_ERR_INVALID_PARAM, {}},
      {"down with an empty name", 1, "", MAP_MCE_ERR_INVALID_PARAM, {}},
      {"up", 2, nullptr, 0, SetpathPacket(0x03, Cid(5))},
      {"up and into msg", 2, "msg", 0,
       SetpathPacket(0x03, Cat({Cid(5), Unicode(0x01, Text("msg", true))}))},
      {"to the root", 3, nullptr, 0, SetpathPacket(0x02, Cat({Cid(5), Bytes{0x01, 0x00, 0x03}}))},
      {"another mode", 4, "x", MAP_MCE_ERR_INVALID_PARAM, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = c.name != nullptr ? std::string(c.name) + '\0' : std::string();
    // Appending the zero to "" gives one byte. Clearing it makes a record of length 0, which is
    // the empty name this case is about, as opposed to a null record.
    if (c.name != nullptr && name.size() == 1) name.clear();
    MAP_MCE_HEADER name_header = Header(name);
    MAP_MCE_REQUEST request{};
    request.name = c.name != nullptr ? &name_header : nullptr;
    request.setpath_mode = c.mode;
    const size_t before = WriteCount();
    ASSERT_EQ(BT_map_mce_set_folder(&mas_, &request), c.result);
    // A refused request sends nothing and leaves the client connected, so there is no answer to
    // play.
    if (c.wire.empty()) {
      EXPECT_EQ(WriteCount(), before);
      continue;
    }
    EXPECT_EQ(LastWrite(), c.wire);
    EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MAS), MAP_MCE_STATE_REQUEST_PENDING);
    EXPECT_EQ(BT_map_mce_update_inbox(&mas_), MAP_MCE_ERR_INVALID_STATE);  // one at a time
    PhoneSends(kMasChannel, Packet(0xA0, {}));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().event, MAP_MCE_SET_FOLDER_CNF);
    EXPECT_EQ(events.back().result, 0xA0);
    // For a request's confirmation, length is the number of answer headers handed to the user, not
    // a byte count: 0 here, 2 for the listing below with its parameters and body.
    EXPECT_EQ(events.back().length, 0);
    EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MAS), MAP_MCE_STATE_CONNECTED);
  }

  // A folder listing with parameters; the answer's body and parameters come
  // back in the event.
  MAP_MCE_APPL_PARAMS params{};
  // Goes out as tag 0x01, length 2 and the value with the high byte first: 01 02 00 0A.
  params.MaxListCount = 10;
  MAP_MCE_SET_APPL_PARAM(&params, MAP_MCE_TAG_MAX_LIST_COUNT);
  MAP_MCE_REQUEST request{};
  request.appl_params = &params;
  ASSERT_EQ(BT_map_mce_get_folder_listing(&mas_, &request), 0);
  EXPECT_EQ(LastWrite(), Packet(0x83, Cat({Cid(5), Type("x-obex/folder-listing"),
                                           ByteSeq(0x4C, {0x01, 0x02, 0x00, 0x0A})})));
  const std::string listing = "<folder-listing><folder name=\"inbox\"/></folder-listing>";
  PhoneSends(kMasChannel, Packet(0xA0, Cat({ByteSeq(0x4C, {0x11, 0x02, 0x00, 0x01}),
                                            ByteSeq(0x49, Text(listing, false))})));
  SeenEvent ev = events.back();
  EXPECT_EQ(ev.event, MAP_MCE_GET_FOLDER_LISTING_CNF);
  EXPECT_EQ(ev.result, 0xA0);
  EXPECT_EQ(ev.length, 2);
  EXPECT_EQ(ev.body, listing);
  EXPECT_EQ(ev.params.FolderListingSize, 1);
  // The mask has exactly the bit of the parameter that came, so a reader can tell an absent value
  // from a zero one.
  EXPECT_EQ(ev.params.PresenceMask, MAP_MCE_APPL_PARAM_BIT(MAP_MCE_TAG_FOLDER_LISTING_SIZE));
  EXPECT_FALSE(ev.has_name);

  // Without a request: Type only.
  ASSERT_EQ(BT_map_mce_get_folder_listing(&mas_, nullptr), 0);
  EXPECT_EQ(LastWrite(), Packet(0x83, Cat({Cid(5), Type("x-obex/folder-listing")})));
  // A refusal from the phone ends the request like any other answer: the code becomes the result,
  // with no body.
  PhoneSends(kMasChannel, Packet(0xC4, {}));
  EXPECT_EQ(events.back().event, MAP_MCE_GET_FOLDER_LISTING_CNF);
  EXPECT_EQ(events.back().result, 0xC4);
  EXPECT_EQ(events.back().length, 0);
  EXPECT_FALSE(events.back().has_body);
}

// Follows a GET whose answer takes two packets: 0x90 leaves the client in GET_CONTINUE until the
// user asks for more, and 0xA0 ends the operation. Each part is reported in its own event; the
// client does not join them.
TEST_F(MapClientTest, MessagesListingContinuesAcrossPackets) {
  StartBoth();
  ConnectMas(1024, 7);
  events.clear();
  std::string folder = std::string("inbox") + '\0';
  MAP_MCE_HEADER name = Header(folder);
  MAP_MCE_REQUEST request{};
  request.name = &name;
  ASSERT_EQ(BT_map_mce_get_messages_listing(&mas_, &request), 0);
  // The name is passed as one-byte text with its zero and goes out as a Unicode Name header.
  EXPECT_EQ(LastWrite(), Packet(0x83, Cat({Cid(7), Type("x-bt/MAP-msg-listing"),
                                           Unicode(0x01, Text("inbox", true))})));
  PhoneSends(kMasChannel, Packet(0x90, ByteSeq(0x48, Text("<MAP-msg-listing>", false))));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, MAP_MCE_GET_MESSAGES_LISTING_CNF);
  EXPECT_EQ(events[0].result, 0x90);
  EXPECT_EQ(events[0].body, "<MAP-msg-listing>");
  EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MAS), MAP_MCE_STATE_GET_CONTINUE);

  // A PUT continuation does not fit a GET in progress.
  uint16_t sent = 0;
  // The event code given has to match the operation in progress. The refusal changes nothing, as
  // the right continuation works straight after it.
  EXPECT_EQ(BT_map_mce_send_request(&mas_, MAP_MCE_PUSH_MESSAGE_CNF, nullptr, 0, &sent),
            MAP_MCE_ERR_INVALID_STATE);
  ASSERT_EQ(BT_map_mce_send_request(&mas_, MAP_MCE_GET_MESSAGES_LISTING_CNF, nullptr, 0, &sent), 0);
  // A continuation repeats the Connection Id and nothing else; the type and the name went out with
  // the first packet.
  EXPECT_EQ(LastWrite(), Packet(0x83, Cid(7)));
  PhoneSends(kMasChannel, Packet(0xA0, Cat({ByteSeq(0x4C, {0x12, 0x02, 0x00, 0x02}),
                                            ByteSeq(0x49, Text("</MAP-msg-listing>", false))})));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].result, 0xA0);
  EXPECT_EQ(events[1].body, "</MAP-msg-listing>");
  // The parameter came with the last part, so a user has to look at the parameters of every part
  // and not just the first.
  EXPECT_EQ(events[1].params.MessagesListingSize, 2);
  EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MAS), MAP_MCE_STATE_CONNECTED);

  // No name and no parameters: an empty Name lists the current folder.
  ASSERT_EQ(BT_map_mce_get_messages_listing(&mas_, nullptr), 0);
  EXPECT_EQ(LastWrite(),
            Packet(0x83, Cat({Cid(7), Type("x-bt/MAP-msg-listing"), Bytes{0x01, 0x00, 0x03}})));
}

// Shows that a request is checked completely before the first byte is written: the count taken
// after connecting is unchanged by all the refusals, and the same request then goes out once it is
// complete.
TEST_F(MapClientTest, GetMessageChecksItsParameters) {
  StartBoth();
  ConnectMas(1024, 5);
  events.clear();
  const size_t connect_writes = WriteCount();
  std::string handle = std::string("20000100001") + '\0';
  MAP_MCE_HEADER name = Header(handle);
  MAP_MCE_APPL_PARAMS params{};
  params.Attachment = 0;
  // Attachment is 0 and still counts as given, because the presence bit decides and not the value.
  MAP_MCE_SET_APPL_PARAM(&params, MAP_MCE_TAG_ATTACHMENT);
  MAP_MCE_REQUEST request{};
  request.name = &name;
  request.appl_params = &params;
  // Charset missing, then the name missing: refused, nothing sent.
  EXPECT_EQ(BT_map_mce_get_message(&mas_, &request), MAP_MCE_ERR_INVALID_PARAM);
  params.Charset = 1;
  MAP_MCE_SET_APPL_PARAM(&params, MAP_MCE_TAG_CHARSET);
  request.name = nullptr;
  EXPECT_EQ(BT_map_mce_get_message(&mas_, &request), MAP_MCE_ERR_INVALID_PARAM);
  EXPECT_EQ(BT_map_mce_get_message(&mas_, nullptr), MAP_MCE_ERR_INVALID_PARAM);
  // A text parameter too long for its length byte.
  request.name = &name;
  // 300 bytes cannot be expressed in a parameter's one-byte length field, whose limit is 255.
  std::string long_text(300, 'x');
  params.FilterOriginator = Header(long_text);
  MAP_MCE_SET_APPL_PARAM(&params, MAP_MCE_TAG_FILTER_ORIGINATOR);
  EXPECT_EQ(BT_map_mce_get_message(&mas_, &request), MAP_MCE_ERR_INVALID_PARAM);
  EXPECT_EQ(WriteCount(), connect_writes);
  // Taking the bit away is enough to drop the parameter; the record still points to the long text,
  // which is then ignored.
  params.PresenceMask &= ~MAP_MCE_APPL_PARAM_BIT(MAP_MCE_TAG_FILTER_ORIGINATOR);

  ASSERT_EQ(BT_map_mce_get_message(&mas_, &request), 0);
  // Here the Name precedes the Type, while the listing requests send the Type first. The
  // comparison covers the whole packet, so the order of the headers is checked too.
  EXPECT_EQ(LastWrite(), Packet(0x83, Cat({Cid(5), Unicode(0x01, Text("20000100001", true)),
                                           Type("x-bt/message"),
                                           ByteSeq(0x4C, {0x0A, 0x01, 0x00, 0x14, 0x01, 0x01})})));
  const std::string message = "BEGIN:BMSG\r\nVERSION:1.0\r\nEND:BMSG\r\n";
  PhoneSends(kMasChannel, Packet(0xA0, ByteSeq(0x49, Text(message, false))));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, MAP_MCE_GET_MESSAGE_CNF);
  EXPECT_EQ(events[0].result, 0xA0);
  EXPECT_EQ(events[0].body, message);
  EXPECT_EQ(events[0].length, 1);
}

// Three PUT requests that carry no content of their own. Each still ends with an End of Body
// header holding the single character '0'.
TEST_F(MapClientTest, SetStatusUpdateInboxAndRegistration) {
  StartBoth();
  ConnectMas(1024, 5);
  events.clear();

  std::string handle = std::string("20000100001") + '\0';
  MAP_MCE_HEADER name = Header(handle);
  MAP_MCE_APPL_PARAMS params{};
  params.StatusIndicator = 0;
  MAP_MCE_SET_APPL_PARAM(&params, MAP_MCE_TAG_STATUS_INDICATOR);
  MAP_MCE_REQUEST request{};
  request.name = &name;
  request.appl_params = &params;
  // The indicator without the value is refused; both have to be present.
  EXPECT_EQ(BT_map_mce_set_message_status(&mas_, &request), MAP_MCE_ERR_INVALID_PARAM);
  params.StatusValue = 1;
  MAP_MCE_SET_APPL_PARAM(&params, MAP_MCE_TAG_STATUS_VALUE);
  ASSERT_EQ(BT_map_mce_set_message_status(&mas_, &request), 0);
  EXPECT_EQ(
      LastWrite(),
      Packet(0x82,
             Cat({Cid(5), Unicode(0x01, Text("20000100001", true)), Type("x-bt/messageStatus"),
                  ByteSeq(0x4C, {0x17, 0x01, 0x00, 0x18, 0x01, 0x01}), ByteSeq(0x49, {'0'})})));
  PhoneSends(kMasChannel, Packet(0xA0, {}));
  EXPECT_EQ(events.back().event, MAP_MCE_SET_MESSAGE_STATUS_CNF);
  EXPECT_EQ(events.back().result, 0xA0);

  ASSERT_EQ(BT_map_mce_update_inbox(&mas_), 0);
  EXPECT_EQ(LastWrite(),
            Packet(0x82, Cat({Cid(5), Type("x-bt/MAP-messageUpdate"), ByteSeq(0x49, {'0'})})));
  // A refusal code is reported as it came and returns the client to CONNECTED, so the next request
  // can be made at once.
  PhoneSends(kMasChannel, Packet(0xD1, {}));
  EXPECT_EQ(events.back().event, MAP_MCE_UPDATE_INBOX_CNF);
  EXPECT_EQ(events.back().result, 0xD1);
  EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MAS), MAP_MCE_STATE_CONNECTED);

  MAP_MCE_APPL_PARAMS ntf{};
  MAP_MCE_REQUEST registration{};
  registration.appl_params = &ntf;
  EXPECT_EQ(BT_map_mce_set_ntf_registration(&mas_, nullptr), MAP_MCE_ERR_INVALID_PARAM);
  // A parameter record whose presence bit for the status is not set is treated as if the status
  // were missing.
  EXPECT_EQ(BT_map_mce_set_ntf_registration(&mas_, &registration), MAP_MCE_ERR_INVALID_PARAM);
  ntf.NotificationStatus = 1;
  MAP_MCE_SET_APPL_PARAM(&ntf, MAP_MCE_TAG_NOTIFICATION_STATUS);
  ASSERT_EQ(BT_map_mce_set_ntf_registration(&mas_, &registration), 0);
  EXPECT_EQ(LastWrite(),
            Packet(0x82, Cat({Cid(5), Type("x-bt/MAP-NotificationRegistration"),
                              ByteSeq(0x4C, {0x0E, 0x01, 0x01}), ByteSeq(0x49, {'0'})})));
  PhoneSends(kMasChannel, Packet(0xA0, {}));
  EXPECT_EQ(events.back().event, MAP_MCE_SET_NTF_REGISTRATION_CNF);
  EXPECT_EQ(events.back().result, 0xA0);
}

// The parameters shared by the push tests. Two of the values are 0 and are sent nevertheless,
// because their presence bits are set.
MAP_MCE_APPL_PARAMS PushParams() {
  MAP_MCE_APPL_PARAMS params{};
  params.Transparent = 0;
  params.Retry = 0;
  params.Charset = 1;
  MAP_MCE_SET_APPL_PARAM(&params, MAP_MCE_TAG_TRANSPARENT);
  MAP_MCE_SET_APPL_PARAM(&params, MAP_MCE_TAG_RETRY);
  MAP_MCE_SET_APPL_PARAM(&params, MAP_MCE_TAG_CHARSET);
  return params;
}

// Three triplets of tag, length 1 and value, in ascending order of tag: 0x0B for Transparent, 0x0C
// for Retry and 0x14 for Charset.
const Bytes kPushParamsWire = {0x0B, 0x01, 0x00, 0x0C, 0x01, 0x00, 0x14, 0x01, 0x01};

TEST_F(MapClientTest, PushesASmallMessageInOnePacket) {
  StartBoth();
  ConnectMas(1024, 5);
  events.clear();
  const size_t connect_writes = WriteCount();
  std::string message = "BEGIN:BMSG\r\nEND:BMSG\r\n";
  MAP_MCE_HEADER body = Header(message);
  // A record of length 0: acceptable as the name, where it is sent as an empty header, but refused
  // as the body.
  MAP_MCE_HEADER empty{};
  MAP_MCE_APPL_PARAMS params = PushParams();
  MAP_MCE_REQUEST request{};
  request.body = &body;
  request.name = &empty;
  request.appl_params = &params;
  // Starts at a value the call cannot leave behind unnoticed, so the check below proves that sent
  // was written.
  uint16_t sent = 0xFFFF;

  // Missing pieces are refused before anything is sent.
  MAP_MCE_REQUEST no_body = request;
  no_body.body = &empty;
  EXPECT_EQ(BT_map_mce_push_message(&mas_, &no_body, 0, &sent), MAP_MCE_ERR_INVALID_PARAM);
  MAP_MCE_REQUEST no_name = request;
  no_name.name = nullptr;
  EXPECT_EQ(BT_map_mce_push_message(&mas_, &no_name, 0, &sent), MAP_MCE_ERR_INVALID_PARAM);
  MAP_MCE_APPL_PARAMS no_charset = params;
  no_charset.PresenceMask &= ~MAP_MCE_APPL_PARAM_BIT(MAP_MCE_TAG_CHARSET);
  MAP_MCE_REQUEST bad = request;
  bad.appl_params = &no_charset;
  EXPECT_EQ(BT_map_mce_push_message(&mas_, &bad, 0, &sent), MAP_MCE_ERR_INVALID_PARAM);
  EXPECT_EQ(BT_map_mce_push_message(&mas_, &request, 0, nullptr), MAP_MCE_ERR_INVALID_PARAM);
  EXPECT_EQ(WriteCount(), connect_writes);

  ASSERT_EQ(BT_map_mce_push_message(&mas_, &request, 0, &sent), 0);
  EXPECT_EQ(sent, message.size());
  // The whole message fits, so the opcode is 0x82 with the final bit. The content still travels in
  // a Body header (0x48) and not in End of Body.
  EXPECT_EQ(LastWrite(), Packet(0x82, Cat({Cid(5), Type("x-bt/message"), Bytes{0x01, 0x00, 0x03},
                                           ByteSeq(0x4C, kPushParamsWire),
                                           ByteSeq(0x48, Text(message, false))})));
  PhoneSends(kMasChannel, Packet(0xA0, Unicode(0x01, Text("20000100009", true))));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, MAP_MCE_PUSH_MESSAGE_CNF);
  EXPECT_EQ(events[0].result, 0xA0);
  // The Unicode name on the wire comes back to the user as one-byte text that includes the zero.
  EXPECT_EQ(events[0].name, std::string("20000100009") + '\0');
  EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MAS), MAP_MCE_STATE_CONNECTED);
}

// A message larger than one packet goes as several PUTs: the final bit only
// on the packet that carries the rest, each packet within the phone's
// maximum, and the parts together are the whole message.
TEST_F(MapClientTest, PushesALargeMessageAsSeveralPackets) {
  StartBoth();
  const uint16_t phone_max = 300;
  ConnectMas(phone_max, 9);
  events.clear();
  std::string message;
  // Ten lines of 8 bytes, ninety of 9 and eleven of 10 make exactly 1000 bytes. The numbered lines
  // differ, so a part lost, repeated or out of order shows up in the comparison at the end.
  for (int i = 0; message.size() < 1000; ++i) message += "line " + std::to_string(i) + "\r\n";
  MAP_MCE_HEADER body = Header(message);
  MAP_MCE_HEADER empty{};
  MAP_MCE_APPL_PARAMS params = PushParams();
  MAP_MCE_REQUEST request{};
  request.body = &body;
  request.name = &empty;
  request.appl_params = &params;

  uint16_t sent = 0;
  ASSERT_EQ(BT_map_mce_push_message(&mas_, &request, 0, &sent), 0);
  const Bytes first_prefix =
      Cat({Cid(9), Type("x-bt/message"), Bytes{0x01, 0x00, 0x03}, ByteSeq(0x4C, kPushParamsWire)});
  // 3-byte packet prefix, the four headers, the Body header's 3 bytes.
  EXPECT_EQ(sent, phone_max - 3 - first_prefix.size() - 3);
  Bytes first = LastWrite();
  EXPECT_EQ(first.size(), phone_max);
  // 0x02 is PUT without the final bit, telling the phone that more follows.
  EXPECT_EQ(first[0], 0x02);
  // The content begins after the prefix, the headers and the Body header's 3 bytes, at offset 42.
  std::string carried(reinterpret_cast<const char*>(first.data()) + 3 + first_prefix.size() + 3,
                      sent);

  size_t offset = sent;
  int packets = 1;
  while (true) {
    // Each part has to be acknowledged with 0x90 before the next may go; the client is then in
    // PUT_CONTINUE and waits for the user.
    PhoneSends(kMasChannel, Packet(0x90, {}));
    SeenEvent ev = events.back();
    ASSERT_EQ(ev.event, MAP_MCE_PUSH_MESSAGE_CNF);
    ASSERT_EQ(ev.result, 0x90);
    ASSERT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MAS), MAP_MCE_STATE_PUT_CONTINUE);
    // The user offers all that is left each time, and the client takes what fits and says how much
    // in sent. The offset has to advance by sent, not by the length offered.
    MAP_MCE_HEADER rest{reinterpret_cast<uint8_t*>(message.data()) + offset,
                        static_cast<uint16_t>(message.size() - offset)};
    MAP_MCE_REQUEST next{};
    next.body = &rest;
    MAP_MCE_REQUEST* next_ptr = &next;
    ASSERT_EQ(BT_map_mce_send_request(&mas_, MAP_MCE_PUSH_MESSAGE_CNF, &next_ptr, 0, &sent), 0);
    ++packets;
    const Bytes packet = LastWrite();
    ASSERT_LE(packet.size(), phone_max);
    ASSERT_EQ(Bytes(packet.begin() + 3, packet.begin() + 8), Cid(9));
    const bool final = packet[0] == 0x82;
    // The packet that completes the message has both the final bit and an End of Body header
    // (0x49); the ones in between have neither.
    EXPECT_EQ(packet[8], final ? 0x49 : 0x48);
    // Later packets carry just the Connection Id before the content: 3 + 5 + 3 = 11 bytes.
    carried.append(reinterpret_cast<const char*>(packet.data()) + 11, sent);
    offset += sent;
    if (final) {
      EXPECT_EQ(offset, message.size());
      break;
    }
    ASSERT_EQ(packet[0], 0x02);
    ASSERT_LT(offset, message.size());
    // Ends the test should the client stop making progress, since the loop has no other bound.
    ASSERT_LT(packets, 10);
  }
  EXPECT_EQ(carried, message);
  // After the first 258 bytes a packet holds at most 300 - 11 = 289, so three packets reach 836 at
  // most and 1000 bytes need a fourth.
  EXPECT_GE(packets, 4);
  PhoneSends(kMasChannel, Packet(0xA0, {}));
  EXPECT_EQ(events.back().event, MAP_MCE_PUSH_MESSAGE_CNF);
  EXPECT_EQ(events.back().result, 0xA0);
  EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MAS), MAP_MCE_STATE_CONNECTED);
}

// An abort made while a request is unanswered is held back, because OBEX has one request
// outstanding at a time. The phone's answer releases the ABORT packet, and the answer to that ends
// the operation.
TEST_F(MapClientTest, AbortWaitsForTheOutstandingResponse) {
  StartBoth();
  ConnectMas(1024, 5);
  events.clear();
  ASSERT_EQ(BT_map_mce_get_messages_listing(&mas_, nullptr), 0);
  const size_t sent_before = WriteCount();
  ASSERT_EQ(BT_map_mce_abort(&mas_), 0);
  EXPECT_EQ(WriteCount(), sent_before);  // nothing yet
  EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MAS), MAP_MCE_STATE_ABORT_PENDING);

  PhoneSends(kMasChannel, Packet(0x90, ByteSeq(0x48, Text("<part>", false))));
  EXPECT_EQ(LastWrite(), Packet(0xFF, Cid(5)));
  ASSERT_EQ(events.size(), 1u);
  // The part that arrived in the meantime is still reported, so the user must expect an ordinary
  // event after a successful abort call.
  EXPECT_EQ(events[0].event, MAP_MCE_GET_MESSAGES_LISTING_CNF);
  EXPECT_EQ(events[0].result, 0x90);
  EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MAS), MAP_MCE_STATE_ABORTING);

  PhoneSends(kMasChannel, Packet(0xA0, {}));
  ASSERT_EQ(events.size(), 2u);
  // There is no separate abort event: the operation's own confirmation comes with ERR_ABORTED as
  // its result.
  EXPECT_EQ(events[1].event, MAP_MCE_GET_MESSAGES_LISTING_CNF);
  EXPECT_EQ(events[1].result, MAP_MCE_ERR_ABORTED);
  EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MAS), MAP_MCE_STATE_CONNECTED);
  EXPECT_EQ(BT_map_mce_get_operation(MAP_MCE_SERVICE_MAS), MAP_MCE_OP_NONE);
}

// Between two parts no answer is outstanding, so the ABORT goes out within the call, in contrast
// to an abort made while waiting.
TEST_F(MapClientTest, AbortOfAPushInProgress) {
  StartBoth();
  ConnectMas(300, 5);
  events.clear();
  // 900 bytes do not fit the 300-byte packets, which keeps the push unfinished after its first
  // part.
  std::string message(900, 'm');
  MAP_MCE_HEADER body = Header(message);
  MAP_MCE_HEADER empty{};
  MAP_MCE_APPL_PARAMS params = PushParams();
  MAP_MCE_REQUEST request{};
  request.body = &body;
  request.name = &empty;
  request.appl_params = &params;
  uint16_t sent = 0;
  ASSERT_EQ(BT_map_mce_push_message(&mas_, &request, 0, &sent), 0);
  PhoneSends(kMasChannel, Packet(0x90, {}));
  ASSERT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MAS), MAP_MCE_STATE_PUT_CONTINUE);
  ASSERT_EQ(BT_map_mce_abort(&mas_), 0);
  EXPECT_EQ(LastWrite(), Packet(0xFF, Cid(5)));
  PhoneSends(kMasChannel, Packet(0xA0, {}));
  EXPECT_EQ(events.back().event, MAP_MCE_PUSH_MESSAGE_CNF);
  EXPECT_EQ(events.back().result, MAP_MCE_ERR_ABORTED);
  EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MAS), MAP_MCE_STATE_CONNECTED);
}

TEST_F(MapClientTest, AbortOfAnOutstandingPutAndTheLinkLost) {
  StartBoth();
  ConnectMas(1024, 5);
  events.clear();
  ASSERT_EQ(BT_map_mce_update_inbox(&mas_), 0);
  ASSERT_EQ(BT_map_mce_abort(&mas_), 0);
  // The PUT had already succeeded at the phone, yet the ABORT is still sent and the user sees
  // ERR_ABORTED. An aborted request may therefore have taken effect.
  PhoneSends(kMasChannel, Packet(0xA0, {}));  // the PUT's answer: not reported
  EXPECT_EQ(LastWrite(), Packet(0xFF, Cid(5)));
  EXPECT_TRUE(events.empty());
  PhoneSends(kMasChannel, Packet(0xA0, {}));  // the ABORT's answer
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, MAP_MCE_UPDATE_INBOX_CNF);
  EXPECT_EQ(events[0].result, MAP_MCE_ERR_ABORTED);
  // A link lost from outside is reported in the IND form with the transport's reason, and the
  // instance is ready to connect again without a close of its own.
  LinkEvent(OBEX_LINK_EVENT_RESET, kMasChannel, 0x2651);
  EXPECT_EQ(events.back().event, MAP_MCE_TRANSPORT_CLOSE_IND);
  EXPECT_EQ(events.back().result, 0x2651);
  EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MAS), MAP_MCE_STATE_STARTED);
}

// An answer that fits neither the state nor the operation ends the link
// without an event.
TEST_F(MapClientTest, AnAnswerThatDoesNotFitEndsTheTransport) {
  StartBoth();
  ConnectMas(1024, 5);
  events.clear();
  uint8_t obex_handle = 1;  // the client's session (0 is the notification server's)
  // Called directly to present a GET's success while the client is connected and has no operation
  // running.
  map_mce_obex_callback(&obex_handle, 0xA0, OBEX_EVENT_GET_FINAL_SUCCESS_CFM, nullptr, 0);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(closes.size(), 1u);
  // An OBEX handle that is not the client's is not taken.
  obex_handle = 3;
  // The callback recognizes its session by the handle and returns 0xFFFF for one that is not its
  // own.
  EXPECT_EQ(map_mce_obex_callback(&obex_handle, 0xA0, OBEX_EVENT_PUT_FINAL_CFM, nullptr, 0),
            0xFFFF);
  LinkEvent(OBEX_LINK_EVENT_CLOSE, kMasChannel);
  EXPECT_EQ(events.back().event, MAP_MCE_TRANSPORT_CLOSE_CNF);
}

// Leaving takes two steps: the phone answers the DISCONNECT, then the client closes the transport
// itself. Each step has its own event, and only the second brings the instance back to STARTED.
TEST_F(MapClientTest, DisconnectAndTransportClose) {
  StartBoth();
  ConnectMas(1024, 5);
  events.clear();
  ASSERT_EQ(BT_map_mce_disconnect(&mas_), 0);
  EXPECT_EQ(LastWrite(), Packet(0x81, Cid(5)));
  EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MAS), MAP_MCE_STATE_DISCONNECTING);
  PhoneSends(kMasChannel, Packet(0xA0, {}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, MAP_MCE_DISCONNECT_CNF);
  EXPECT_EQ(events[0].result, 0xA0);
  EXPECT_EQ(closes.size(), 1u);
  LinkEvent(OBEX_LINK_EVENT_CLOSE, kMasChannel);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].event, MAP_MCE_TRANSPORT_CLOSE_CNF);
  EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MAS), MAP_MCE_STATE_STARTED);
  // With the link gone there is nothing to close, and the call is refused for the state.
  EXPECT_EQ(BT_map_mce_transport_close(&mas_), MAP_MCE_ERR_INVALID_STATE);

  // Connected again; the transport closed directly.
  ConnectMas(1024, 6);
  // Closes the link without an OBEX DISCONNECT, so the user gets the close event and no
  // DISCONNECT_CNF.
  ASSERT_EQ(BT_map_mce_transport_close(&mas_), 0);
  EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MAS), MAP_MCE_STATE_TRANS_DISCONNECTING);
  LinkEvent(OBEX_LINK_EVENT_CLOSE, kMasChannel);
  EXPECT_EQ(events.back().event, MAP_MCE_TRANSPORT_CLOSE_CNF);
  EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MAS), MAP_MCE_STATE_STARTED);
}

TEST_F(MapClientTest, StopWhileConnectedCompletesAtTheTransportsEnd) {
  StartBoth();
  ConnectMas(1024, 5);
  events.clear();
  // Success here means that the stop has begun. The instance is freed when the link's end is
  // reported, and until then the user's callback is still used.
  ASSERT_EQ(BT_map_mce_stop(MAP_MCE_SERVICE_MAS, &mas_), 0);
  EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MAS), MAP_MCE_STATE_STOPPING);
  EXPECT_EQ(closes.size(), 1u);
  // Whatever else is reported meanwhile leaves the stop as it is.
  uint8_t obex_handle = 1;  // the client's session
  // Late answers from OBEX must neither bring a stopping client back to CONNECTED nor make it
  // close the link a second time.
  map_mce_obex_callback(&obex_handle, 0xA0, OBEX_EVENT_OBEX_CONNECT_CFM, nullptr, 0);
  map_mce_obex_callback(&obex_handle, 0xA0, OBEX_EVENT_GET_FINAL_SUCCESS_CFM, nullptr, 0);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(closes.size(), 1u);
  EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MAS), MAP_MCE_STATE_STOPPING);
  LinkEvent(OBEX_LINK_EVENT_CLOSE, kMasChannel);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, MAP_MCE_TRANSPORT_CLOSE_CNF);
  EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MAS), MAP_MCE_STATE_FREE);
  // Shutdown is accepted now that the other instance is stopped as well; one without a link is
  // freed at once.
  EXPECT_EQ(BT_map_mce_stop(MAP_MCE_SERVICE_MNS, &mns_), 0);
  EXPECT_EQ(BT_map_mce_shutdown(), 0);
}

// A stop while the link is still being opened: when the link comes up it is
// closed instead of carrying a CONNECT, and its end completes the stop.
TEST_F(MapClientTest, StopDuringConnectClosesTheTransport) {
  StartBoth();
  MAP_MCE_CONNECT_PARAMS params{};
  params.device_address = const_cast<uint8_t*>(kPhone);
  params.max_packet_length = 1536;
  params.server_channel = kMasChannel;
  ASSERT_EQ(BT_map_mce_connect(&mas_, &params), 0);
  // The link is not up yet, so the stop is recorded in the state and acted on when the open is
  // reported.
  ASSERT_EQ(BT_map_mce_stop(MAP_MCE_SERVICE_MAS, &mas_), 0);
  EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MAS), MAP_MCE_STATE_STOPPING);
  LinkEvent(OBEX_LINK_EVENT_OPEN, kMasChannel);
  EXPECT_EQ(WriteCount(), 0u);  // no CONNECT
  EXPECT_EQ(closes.size(), 1u);
  LinkEvent(OBEX_LINK_EVENT_CLOSE, kMasChannel);
  EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MAS), MAP_MCE_STATE_FREE);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, MAP_MCE_TRANSPORT_CLOSE_CNF);
  // Started afresh, it connects as usual.
  ASSERT_EQ(BT_map_mce_start(MAP_MCE_SERVICE_MAS, UserCallback, &mas_), 0);
  ConnectMas();
}

// --- Notification server ---------------------------------------------------------

TEST_F(MapClientTest, ReceivesAnEventReportOverTwoPackets) {
  StartBoth();
  ConnectMas(1024, 5);
  events.clear();
  ConnectMns();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].service_type, MAP_MCE_SERVICE_MNS);
  EXPECT_EQ(events[0].result, 0xA0);
  EXPECT_EQ(events[0].address, Bytes(kPhone, kPhone + 6));
  EXPECT_EQ(events[0].max_packet_length, 1021 - 17);
  EXPECT_EQ(LastWrite(), ConnectPacket(0xA0, 1536, Cat({Cid(1), ByteSeq(0x4A, kMnsTarget)})));
  // The server hands out its own connection id, 1, which is independent of the 5 the phone gave
  // the client.
  EXPECT_EQ(BT_map_mce_get_connection_id(MAP_MCE_SERVICE_MNS), 1u);

  // While the notification link is up the client may not disconnect.
  EXPECT_EQ(BT_map_mce_disconnect(&mas_), MAP_MCE_ERR_INVALID_STATE);
  EXPECT_EQ(BT_map_mce_transport_close(&mas_), MAP_MCE_ERR_INVALID_STATE);

  const std::string part1 = "<MAP-event-report version=\"1.0\">";
  const std::string part2 = "<event type=\"NewMessage\" handle=\"12\"/></MAP-event-report>";
  PhoneSends(kMnsChannel, Packet(0x02, Cat({Cid(1), Type("x-bt/MAP-event-report"),
                                            ByteSeq(0x4C, {0x0F, 0x01, 0x00}),
                                            ByteSeq(0x48, Text(part1, false))})));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].event, MAP_MCE_NS_EVENT_REPORT_IND);
  // The final bit is turned into a result: a packet with opcode 0x02 is reported as 0x90 and one
  // with 0x82 as 0xA0, so the user knows whether more follows.
  EXPECT_EQ(events[1].result, 0x90);
  EXPECT_EQ(events[1].body, part1);
  // Two headers are handed over, the parameters and the body; the Connection Id and the Type are
  // not counted.
  EXPECT_EQ(events[1].length, 2);
  EXPECT_TRUE(MAP_MCE_HAS_APPL_PARAM(&events[1].params, MAP_MCE_TAG_MAS_INSTANCE_ID));
  EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MNS), MAP_MCE_STATE_PUT_CONTINUE);
  ASSERT_EQ(BT_map_mce_send_response(&mns_, MAP_MCE_NS_EVENT_REPORT_IND, 0x90), 0);
  EXPECT_EQ(LastWrite(), Packet(0x90, {}));
  // PUT_CONTINUE means that the user owes an answer, NS_PUT_WAIT that the phone owes the next
  // part.
  EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MNS), MAP_MCE_STATE_NS_PUT_WAIT);

  // The Type came with the first part and is not repeated; the server still knows that a report is
  // in progress.
  PhoneSends(kMnsChannel, Packet(0x82, Cat({Cid(1), ByteSeq(0x49, Text(part2, false))})));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].event, MAP_MCE_NS_EVENT_REPORT_IND);
  EXPECT_EQ(events[2].result, 0xA0);
  EXPECT_EQ(events[2].body, part2);
  ASSERT_EQ(BT_map_mce_send_response(&mns_, MAP_MCE_NS_EVENT_REPORT_IND, 0xA0), 0);
  EXPECT_EQ(LastWrite(), Packet(0xA0, {}));
  EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MNS), MAP_MCE_STATE_CONNECTED);
  // Each indication takes one response, and a second one is refused because nothing is waiting for
  // it.
  EXPECT_EQ(BT_map_mce_send_response(&mns_, MAP_MCE_NS_EVENT_REPORT_IND, 0xA0),
            MAP_MCE_ERR_INVALID_STATE);

  // The phone's DISCONNECT is answered before the user hears of it.
  bool answered_first = false;
  // The hook runs inside the user's callback, so it sees what had been written at that very
  // moment; looking at the writes afterwards could not show the order.
  on_event = [&](const SeenEvent& ev) {
    if (ev.event == MAP_MCE_NS_DISCONNECT_IND) {
      answered_first = writes.back().bytes == Packet(0xA0, Cid(1));
    }
  };
  PhoneSends(kMnsChannel, Packet(0x81, Cid(1)));
  EXPECT_EQ(events.back().event, MAP_MCE_NS_DISCONNECT_IND);
  EXPECT_TRUE(answered_first);
  // The hook holds a reference to a local variable and is removed once it has served.
  on_event = nullptr;
  LinkEvent(OBEX_LINK_EVENT_RESET, kMnsChannel);
  EXPECT_EQ(events.back().event, MAP_MCE_NS_TRANSPORT_CLOSE_IND);
  EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MNS), MAP_MCE_STATE_STARTED);
  // Unlinked: the client may disconnect now.
  EXPECT_EQ(BT_map_mce_disconnect(&mas_), 0);
}

// A connect for another service is not turned away by the module: it is reported with connection
// id 0, and the user decides.
TEST_F(MapClientTest, NotificationConnectWithAnotherTargetGetsConnectionIdZero) {
  StartBoth();
  ConnectMas();
  events.clear();
  LinkEvent(OBEX_LINK_EVENT_ACCEPT, kMnsChannel);
  PhoneSends(kMnsChannel, ConnectPacket(0x80, 0x0400, ByteSeq(0x46, kMasTarget)));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, MAP_MCE_NS_CONNECT_IND);
  EXPECT_EQ(BT_map_mce_get_connection_id(MAP_MCE_SERVICE_MNS), 0u);
  // The user refuses it.
  ASSERT_EQ(BT_map_mce_send_response(&mns_, MAP_MCE_NS_CONNECT_IND, 0xC3), 0);
  // A refusal carries neither a Connection Id nor a Who header.
  EXPECT_EQ(LastWrite(), ConnectPacket(0xC3, 1536, {}));
  // Refusing the session leaves the link up; it is not closed on the user's behalf.
  EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MNS), MAP_MCE_STATE_TRANS_CONNECTED);
}

// Only the phone the client is connected to may use the notification
// server: any other device, or the phone while the client is not connected,
// has its transport closed without an event.
TEST_F(MapClientTest, NotificationConnectFromAnotherDeviceIsRefused) {
  StartBoth();
  // No client connection at all.
  LinkEvent(OBEX_LINK_EVENT_ACCEPT, kMnsChannel, 0, kStranger);
  PhoneSends(kMnsChannel, ConnectPacket(0x80, 0x0400, ByteSeq(0x46, kMnsTarget)), kStranger);
  EXPECT_TRUE(events.empty());
  // The check is made when the CONNECT packet arrives, and it acts on the transport instead of
  // sending an OBEX refusal to the device.
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(Bytes(closes[0].address, closes[0].address + 6), Bytes(kStranger, kStranger + 6));
  LinkEvent(OBEX_LINK_EVENT_CLOSE, kMnsChannel, 0, kStranger);
  EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MNS), MAP_MCE_STATE_STARTED);

  // Connected to the phone; a stranger tries again and sends a report.
  ConnectMas();
  events.clear();
  closes.clear();
  LinkEvent(OBEX_LINK_EVENT_ACCEPT, kMnsChannel, 0, kStranger);
  // Remembered so that the loop below looks only at what was sent in reply to the stranger.
  const size_t writes_before = WriteCount();
  PhoneSends(kMnsChannel, ConnectPacket(0x80, 0x0400, ByteSeq(0x46, kMnsTarget)), kStranger);
  PhoneSends(kMnsChannel,
             Packet(0x82, Cat({Type("x-bt/MAP-event-report"), ByteSeq(0x49, Text("<x/>", false))})),
             kStranger);
  // Only the OBEX engine's own refusal of a PUT without a connection may
  // have gone out; the user heard nothing.
  for (size_t i = writes_before; i < WriteCount(); ++i) EXPECT_NE(writes[i].bytes[0], 0xA0);
  EXPECT_TRUE(events.empty());
  // Two packets came from the stranger, yet the link is closed once.
  EXPECT_EQ(closes.size(), 1u);
  LinkEvent(OBEX_LINK_EVENT_CLOSE, kMnsChannel, 0, kStranger);
  // The user does hear that the transport has closed, although no connect was ever reported for
  // it.
  EXPECT_EQ(events.back().event, MAP_MCE_NS_TRANSPORT_CLOSE_CNF);
  EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MNS), MAP_MCE_STATE_STARTED);

  // The phone itself is served.
  events.clear();
  // The refusals left the server listening, so the right phone can still connect.
  ConnectMns();
}

// The phone's notification connect while its client connect is still
// unanswered is closed without an event; the client connect then completes.
TEST_F(MapClientTest, NotificationConnectBeforeTheClientIsConnectedIsClosed) {
  StartBoth();
  // Stops with the client's CONNECT sent and unanswered. The macro is needed because a fatal
  // failure inside a helper ends just the helper, and the test would run on.
  ASSERT_NO_FATAL_FAILURE(StartMasConnect());
  ASSERT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MAS), MAP_MCE_STATE_CONNECTING);
  LinkEvent(OBEX_LINK_EVENT_ACCEPT, kMnsChannel);
  PhoneSends(kMnsChannel, ConnectPacket(0x80, 0x0400, ByteSeq(0x46, kMnsTarget)));
  EXPECT_TRUE(events.empty());
  ASSERT_EQ(closes.size(), 1u);
  // It is the notification link that is closed; the client's own link has to survive to receive
  // its answer below.
  EXPECT_EQ(closes[0].server_channel, kMnsChannel);
  EXPECT_NE(BT_map_mce_get_state(MAP_MCE_SERVICE_MNS), MAP_MCE_STATE_CONNECTING);
  LinkEvent(OBEX_LINK_EVENT_CLOSE, kMnsChannel);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, MAP_MCE_NS_TRANSPORT_CLOSE_CNF);
  EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MNS), MAP_MCE_STATE_STARTED);

  PhoneSends(kMasChannel, ConnectPacket(0xA0, 1024, Cid(5)));
  EXPECT_EQ(events.back().event, MAP_MCE_CONNECT_CNF);
  EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MAS), MAP_MCE_STATE_CONNECTED);
  // With the client connected, the same notification connect is now accepted.
  events.clear();
  ConnectMns();
}

// Whatever is not an event report is answered by the module itself with 0xC0 (Bad Request),
// without asking the user.
TEST_F(MapClientTest, NotificationServerRefusesWhatIsNotAnEventReport) {
  StartBoth();
  ConnectMas();
  ConnectMns();
  events.clear();
  // The third case has the right type text without its terminating zero, which does not match; the
  // last has the right type in a GET, where a PUT is required.
  struct Case {
    const char* what;
    Bytes packet;
  } cases[] = {
      {"no type", Packet(0x82, Cat({Cid(1), ByteSeq(0x49, Text("<x/>", false))}))},
      {"another type", Packet(0x82, Cat({Cid(1), Type("x-bt/message"), ByteSeq(0x49, {'x'})}))},
      {"type without its zero",
       Packet(0x82, Cat({Cid(1), ByteSeq(0x42, Text("x-bt/MAP-event-report", false))}))},
      {"a GET", Packet(0x83, Cat({Cid(1), Type("x-bt/MAP-event-report")}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PhoneSends(kMnsChannel, c.packet);
    EXPECT_EQ(LastWrite(), Packet(0xC0, Cid(1)));
    EXPECT_TRUE(events.empty());
    // A refusal does not end the session, which is why all the cases can run over one connection.
    EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MNS), MAP_MCE_STATE_CONNECTED);
  }
  // An aborted report: the ABORT is answered, the user told.
  PhoneSends(kMnsChannel, Packet(0x02, Cat({Cid(1), Type("x-bt/MAP-event-report"),
                                            ByteSeq(0x48, Text("<MAP-event", false))})));
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(BT_map_mce_send_response(&mns_, MAP_MCE_NS_EVENT_REPORT_IND, 0x90), 0);
  // The phone gives up after the user has acknowledged the first part. The module answers the
  // ABORT itself, and the event tells the user to discard what was collected.
  PhoneSends(kMnsChannel, Packet(0xFF, Cid(1)));
  EXPECT_EQ(LastWrite(), Packet(0xA0, {}));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].event, MAP_MCE_NS_EVENT_REPORT_IND);
  EXPECT_EQ(events[1].result, MAP_MCE_ERR_ABORTED);
  EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MNS), MAP_MCE_STATE_CONNECTED);
  // And the next report is taken.
  PhoneSends(kMnsChannel, Packet(0x82, Cat({Cid(1), Type("x-bt/MAP-event-report"),
                                            ByteSeq(0x49, Text("<r/>", false))})));
  // Nothing of the aborted report is left over: the new one starts with its own Type and is
  // complete in one packet.
  EXPECT_EQ(events.back().result, 0xA0);
  EXPECT_EQ(events.back().body, "<r/>");
}

// Stopping a connected server closes its link and completes when the close is reported, after
// which the service can be started again.
TEST_F(MapClientTest, StopOfTheNotificationServerWithAPhoneConnected) {
  StartBoth();
  ConnectMas();
  ConnectMns();
  events.clear();
  ASSERT_EQ(BT_map_mce_stop(MAP_MCE_SERVICE_MNS, &mns_), 0);
  EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MNS), MAP_MCE_STATE_STOPPING);
  LinkEvent(OBEX_LINK_EVENT_CLOSE, kMnsChannel);
  EXPECT_EQ(events.back().event, MAP_MCE_NS_TRANSPORT_CLOSE_CNF);
  EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MNS), MAP_MCE_STATE_FREE);
  // Started again it listens again.
  accepts.clear();
  ASSERT_EQ(BT_map_mce_start(MAP_MCE_SERVICE_MNS, UserCallback, &mns_), 0);
  EXPECT_EQ(accepts, (std::vector<uint8_t>{kMnsChannel}));
}

}  // namespace
}  // namespace map_test
