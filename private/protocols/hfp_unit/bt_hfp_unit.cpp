// HFP hands-free unit: records, command table, shared helpers and the API.
#include "private/protocols/hfp_unit/bt_hfp_unit.h"

#include <array>
#include <cstring>
#include <string_view>

#include "platform/os/bytes.h"
#include "private/protocols/hfp_unit/bt_hfp_unit_internal.h"
#include "private/protocols/hfp_unit/bt_hfp_unit_testing.h"

namespace hfp_unit {

// Runs the hands-free side of HFP over a single RFCOMM link, with all state in this one record and
// its one instance, guarded by one mutex. The API goes from init to start to connect or an
// accepted link, and stop leads back to the initialized state. A service request passes
// RunServiceRequest, which refuses it while another command is outstanding, takes its text from
// the command table or builds it in the instance's command buffer, and sends it through the link
// operations. Events reach the application through Notify, which gives up the mutex for the length
// of the callback, so callers must expect changed state afterwards.
Unit g_unit;

namespace {

// A row whose length is that of its text literal.
template <size_t N>
constexpr CommandRow Cmd(const char (&text)[N], uint8_t completion_event = HFP_UNIT_EVENT_NONE) {
  // N counts the literal's terminating zero: "ATA\r" has N = 5 and a row length of 4. An empty
  // literal is refused because length 0 marks a missing row, and the upper bound keeps the bare
  // text within the command buffer.
  static_assert(N >= 2 && N - 1 <= HFP_UNIT_CMD_BUFFER_SIZE);
  return CommandRow{text, static_cast<uint8_t>(N - 1), completion_event};
}

using Rows = std::array<CommandRow, HFP_UNIT_AT_COMMAND_COUNT>;

// The command table, by command. Pieces that end a command carry their CR;
// pieces that take user data do not. The commands of the set-up complete
// with no event of their own.
constexpr Rows MakeRows() {
  // Value-initialised, so a command without an assignment below keeps length 0 and is caught by
  // the static_assert behind the table.
  Rows r{};
  r[HFP_UNIT_AT_BRSF] = Cmd("AT+BRSF=");
  r[HFP_UNIT_AT_CIND_TEST] = Cmd("AT+CIND=?\r");
  r[HFP_UNIT_AT_CIND_READ] = Cmd("AT+CIND?\r", HFP_UNIT_PEER_IND_STATUS_CNF);
  r[HFP_UNIT_AT_CMER] = Cmd("AT+CMER=3,0,0,1\r");
  r[HFP_UNIT_AT_CHLD_TEST] = Cmd("AT+CHLD=?\r");
  r[HFP_UNIT_AT_CHUP] = Cmd("AT+CHUP\r", HFP_UNIT_HANGUP_CNF);
  r[HFP_UNIT_AT_ANSWER] = Cmd("ATA\r", HFP_UNIT_ANSWER_CNF);
  r[HFP_UNIT_AT_CHLD_0] = Cmd("AT+CHLD=0\r", HFP_UNIT_CHLD_CNF);
  r[HFP_UNIT_AT_CHLD_1] = Cmd("AT+CHLD=1\r", HFP_UNIT_CHLD_CNF);
  r[HFP_UNIT_AT_CHLD_2] = Cmd("AT+CHLD=2\r", HFP_UNIT_CHLD_CNF);
  r[HFP_UNIT_AT_CHLD_3] = Cmd("AT+CHLD=3\r", HFP_UNIT_CHLD_CNF);
  r[HFP_UNIT_AT_CHLD_4] = Cmd("AT+CHLD=4\r", HFP_UNIT_CHLD_CNF);
  r[HFP_UNIT_AT_CLIP_ENABLE] = Cmd("AT+CLIP=1\r", HFP_UNIT_CLIP_CNF);
  r[HFP_UNIT_AT_CLIP_DISABLE] = Cmd("AT+CLIP=0\r", HFP_UNIT_CLIP_CNF);
  r[HFP_UNIT_AT_CCWA_ENABLE] = Cmd("AT+CCWA=1\r", HFP_UNIT_CCWA_CNF);
  r[HFP_UNIT_AT_CCWA_DISABLE] = Cmd("AT+CCWA=0\r", HFP_UNIT_CCWA_CNF);
  r[HFP_UNIT_AT_BVRA_ENABLE] = Cmd("AT+BVRA=1\r", HFP_UNIT_BVRA_ENABLE_CNF);
  r[HFP_UNIT_AT_BVRA_DISABLE] = Cmd("AT+BVRA=0\r", HFP_UNIT_BVRA_DISABLE_CNF);
  r[HFP_UNIT_AT_NREC_DISABLE] = Cmd("AT+NREC=0\r", HFP_UNIT_NREC_CNF);
  r[HFP_UNIT_AT_BINP] = Cmd("AT+BINP=1\r", HFP_UNIT_BINP_CNF);
  r[HFP_UNIT_AT_REDIAL] = Cmd("AT+BLDN\r", HFP_UNIT_DIAL_CNF);
  // RequestWithUserData completes this piece with the number, a semicolon and CR: "5551234"
  // becomes "ATD5551234;\r".
  r[HFP_UNIT_AT_DIAL] = Cmd("ATD", HFP_UNIT_DIAL_CNF);
  r[HFP_UNIT_AT_MEMORY_DIAL] = Cmd("ATD>", HFP_UNIT_DIAL_CNF);
  r[HFP_UNIT_AT_VGS] = Cmd("AT+VGS=", HFP_UNIT_VGS_CNF);
  r[HFP_UNIT_AT_VGM] = Cmd("AT+VGM=", HFP_UNIT_VGM_CNF);
  // This text must stay in step with kVtsLineLength: RequestWithUserData sends exactly that many
  // bytes of the line made of this text, one character and CR.
  r[HFP_UNIT_AT_VTS] = Cmd(kVtsText, HFP_UNIT_SEND_DTMF_CNF);
  r[HFP_UNIT_AT_CNUM] = Cmd("AT+CNUM\r", HFP_UNIT_CNUM_CNF);
  r[HFP_UNIT_AT_BTRH_READ] = Cmd("AT+BTRH?\r", HFP_UNIT_SEND_BTRH_CNF);
  r[HFP_UNIT_AT_COPS_FORMAT] = Cmd("AT+COPS=3,0\r", HFP_UNIT_COPS_SET_CNF);
  r[HFP_UNIT_AT_COPS_READ] = Cmd("AT+COPS?\r", HFP_UNIT_COPS_CNF);
  r[HFP_UNIT_AT_CLCC] = Cmd("AT+CLCC\r", HFP_UNIT_CLCC_CNF);
  r[HFP_UNIT_AT_BTRH_0] = Cmd("AT+BTRH=0\r", HFP_UNIT_SEND_BTRH_CNF);
  r[HFP_UNIT_AT_BTRH_1] = Cmd("AT+BTRH=1\r", HFP_UNIT_SEND_BTRH_CNF);
  r[HFP_UNIT_AT_BTRH_2] = Cmd("AT+BTRH=2\r", HFP_UNIT_SEND_BTRH_CNF);
  r[HFP_UNIT_AT_CMEE_ENABLE] = Cmd("AT+CMEE=1\r", HFP_UNIT_CMEE_CNF);
  r[HFP_UNIT_AT_CMEE_DISABLE] = Cmd("AT+CMEE=0\r", HFP_UNIT_CMEE_CNF);
  r[ADV_CHLDV] = Cmd("AT+CHLD=", HFP_UNIT_ADV_CHLDV_CNF);  // two digits and CR follow
  r[HFP_UNIT_AT_BIA] = Cmd("AT+BIA=", HFP_UNIT_BIA_CNF);
  r[HFP_UNIT_AT_BAC] = Cmd("AT+BAC=", HFP_UNIT_BAC_CNF);
  r[HFP_UNIT_AT_BCC] = Cmd("AT+BCC\r", HFP_UNIT_BCC_CNF);
  r[HFP_UNIT_AT_BCS] = Cmd("AT+BCS=", HFP_UNIT_BCS_CNF);
  return r;
}

constexpr Rows kRows = MakeRows();

// Evaluated at compile time, so adding a command code without its row breaks the build instead of
// sending an empty command.
constexpr bool EveryCommandHasARow() {
  for (const CommandRow& row : kRows) {
    if (row.length == 0) return false;  // a command left out
  }
  return true;
}
static_assert(EveryCommandHasARow());

// A raw string brings its own text, so the row supplies nothing but the completion event.
constexpr CommandRow kRawRow = {"", 0, HFP_UNIT_SEND_STRING_CNF};
// Stands for codes outside the table. Length 0 and no event let Row return a reference for any
// code, without a null case for its callers.
constexpr CommandRow kNoRow = {"", 0, HFP_UNIT_EVENT_NONE};

}  // namespace

const CommandRow& Row(uint8_t command) {
  if (command < HFP_UNIT_AT_COMMAND_COUNT) return kRows[command];
  if (command == HFP_UNIT_SEND_STRING) return kRawRow;
  return kNoRow;
}

uint8_t CompletionEvent(uint8_t command) { return Row(command).completion_event; }

CommandLine& CommandLine::Text(uint8_t command) {
  const CommandRow& row = Row(command);
  return Bytes(row.text, row.length);
}

// Appends to the instance's shared command buffer, so the mutex must be held and no outstanding
// command may still need the buffer. Input that does not fit is cut without notice, which would
// also lose a CR appended later; callers with data of variable length therefore check the total
// before they build the line.
CommandLine& CommandLine::Bytes(const void* data, size_t length) {
  const size_t room = HFP_UNIT_CMD_BUFFER_SIZE - size_;
  const size_t n = length < room ? length : room;
  std::memcpy(g_unit.instance.cmd_buf + size_, data, n);
  size_ = static_cast<uint16_t>(size_ + n);
  return *this;
}

namespace {

constexpr BT_os_mutex_traces kMutexTraces{"FAILED to Lock Mutex in HFP_UNIT.\n",
                                          "FAILED to Unlock Mutex in HFP_UNIT.\n"};

}  // namespace

// The guard is given the address of lock_holder, through which Deliver finds it from deeper in the
// call chain and can release the mutex for a callback. Callers have to test held() before they
// touch the unit.
BT_os_mutex_guard LockUnit() {
  return BT_os_mutex_guard(&g_unit.mutex, &kMutexTraces, &g_unit.lock_holder);
}

namespace {

// Hands one event to the application with the mutex released. Returns whether the mutex was taken
// again; on false the caller no longer owns it and must leave the unit alone. Even on true the
// link may have been closed or replaced during the callback, so state read earlier has to be
// checked again. The between flag selects nothing but the trace layout.
bool Deliver(bool between, uint8_t event, uint16_t result, const void* data, uint16_t length) {
  HFP_UNIT_EVENT_NOTIFY_CB callback = g_unit.callback;
  // Callback and guard are copied while the mutex is still held, because another thread may lock
  // and change the unit as soon as it is released.
  BT_os_mutex_guard* lock = g_unit.lock_holder;
  // The callback may call this API, whose functions take the same mutex, so it must not run with
  // the mutex held.
  lock->unlock();
  if (between) {
    HFP_PRINT(
        BT_DEBUG_LEVEL_VERBOSE,
        "[HFP-Unit] Application CB: Instance = %02X,                      Event Type = 0x%02X\n",
        0u, event);
    HFP_PRINT(BT_DEBUG_LEVEL_VERBOSE,
              "[HFP-Unit] Application CB: Result = 0x%04X,                     Data Length = %u\n",
              result, static_cast<unsigned>(length));
  } else {
    HFP_PRINT(BT_DEBUG_LEVEL_VERBOSE,
              "[HFP-Unit] Application CB: Instance = %02X, Event Type = 0x%02X\n", 0u, event);
    HFP_PRINT(BT_DEBUG_LEVEL_VERBOSE,
              "[HFP-Unit] Application CB: Result = 0x%04X, Data Length = %u\n", result,
              static_cast<unsigned>(length));
  }
  if (callback != nullptr) callback(0, event, result, data, length);
  return lock->lock();
}

}  // namespace

// To be called with the mutex held through LockUnit, since Deliver unlocks whatever guard
// lock_holder names.
bool Notify(uint8_t event, uint16_t result, const void* data, uint16_t length) {
  return Deliver(false, event, result, data, length);
}

bool NotifyBetweenResponses(uint8_t event, uint16_t result, const void* data, uint16_t length) {
  return Deliver(true, event, result, data, length);
}

// Prepares the instance for a new link by wiping everything except three counters. The allocation
// number goes up here and in FreeInstance, so a value remembered before a callback no longer
// matches once the link has been freed or replaced.
void AllocateInstance(uint8_t state) {
  Instance& inst = g_unit.instance;
  // Has to come before the wipe: clearing the handle first would leave a running timer that can no
  // longer be deleted. It also renews the timer generation that is saved two lines below.
  StopTimer();
  uint32_t allocation = inst.allocation + 1;
  uint32_t timer_generation = inst.timer_generation;
  uint32_t request_serial = inst.request_serial;  // never reused for a later link
  std::memset(&inst, 0, sizeof(inst));
  inst.allocation = allocation;
  inst.timer_generation = timer_generation;
  inst.request_serial = request_serial;
  // Zeroed memory is not a reset parser context: the reset sets the indicator ranges to 0xFF.
  BT_at_parser_context_reset(&inst.parser);
  inst.state = state;
  inst.last_command = HFP_UNIT_AT_NONE;
  inst.dtmf_position = kDtmfIdle;
  inst.incoming = (state == kInstSetupIncoming);
}

// Ends the use of the instance without wiping it. The link data, the parser context and the
// request serial keep their old contents until the next AllocateInstance, so readers must look at
// the state first, as InstanceMatches does.
void FreeInstance() {
  Instance& inst = g_unit.instance;
  StopTimer();
  inst.state = kInstFree;
  inst.last_command = HFP_UNIT_AT_NONE;
  inst.dtmf_position = kDtmfIdle;
  inst.raw_pending = nullptr;
  inst.allocation++;
}

// Makes the unit listen again after a link has ended or failed to open. Outside kUnitStarted it
// does nothing, so a unit being stopped does not start to listen again. A refused accept is traced
// and not retried from here.
void RearmAccept() {
  if (g_unit.state.load() != kUnitStarted) return;
  HFP_UNIT_LINK_HANDLE handle{};
  handle.callback = BT_hfp_unit_link_event;
  handle.server_channel = g_unit.server_channel;
  uint16_t result = g_unit.ops->accept(&handle, g_unit.server_channel);
  if (result != 0) {
    HFP_PRINT(BT_DEBUG_LEVEL_ERROR, "[HFP-Unit] RFCOMM Accept FAILED. Reason = 0x%04X\n", result);
  }
}

// Both handlers receive four bytes: the generation of the timer that expired, in little-endian
// order.
void InstanceTimerExpiry(void* data, uint16_t length);
void AcceptRetryExpiry(void* data, uint16_t length);

// Replaces any running instance timer. The expiry carries its generation, which tells a current
// expiry from one queued before the timer was stopped: with the counter at 7, StopTimer moves it
// to 8 and the new timer gets 9, so an expiry still carrying 7 no longer matches. If the timer
// cannot be added, the failure is traced and the caller is not told.
void StartTimer(uint16_t seconds, const char* failure_message) {
  Instance& inst = g_unit.instance;
  StopTimer();
  inst.timer_generation = ++g_unit.generation_counter;
  uint8_t data[4];
  plat::bytes::StoreLe32(data, inst.timer_generation);
  uint16_t result = BT_timer_add(&inst.timer, seconds, InstanceTimerExpiry, data, sizeof(data));
  if (result != 0) {
    // Leaves no handle behind, so that StopTimer does not try to delete a timer that was never
    // added.
    inst.timer = nullptr;
    HFP_PRINT(BT_DEBUG_LEVEL_ERROR, "%s", failure_message);
    HFP_PRINT(BT_DEBUG_LEVEL_ERROR, "[HFP-Unit] Reason = 0x%04X\n", result);
  }
}

// May be called with no timer running; the delete is skipped and the generation still moves on.
// Both timers draw from the same counter, so they do not share a generation number.
void StopTimer() {
  Instance& inst = g_unit.instance;
  if (inst.timer != nullptr) {
    BT_timer_delete(inst.timer);
    inst.timer = nullptr;
  }
  // An expiry already queued on the write task is now stale.
  inst.timer_generation = ++g_unit.generation_counter;
}

// Works like StartTimer, but handle and generation live in the unit rather than in the instance,
// so wiping the instance for a new link does not lose them.
void StartAcceptRetryTimer() {
  StopAcceptRetryTimer();
  g_unit.accept_retry_generation = ++g_unit.generation_counter;
  uint8_t data[4];
  plat::bytes::StoreLe32(data, g_unit.accept_retry_generation);
  uint16_t result = BT_timer_add(&g_unit.accept_retry_timer, kAcceptRetrySeconds, AcceptRetryExpiry,
                                 data, sizeof(data));
  if (result != 0) {
    g_unit.accept_retry_timer = nullptr;
    HFP_PRINT(BT_DEBUG_LEVEL_ERROR,
              "[HFP-Unit] FAILED to Start Timer for Accept. Reason = 0x%04X\n", result);
  }
}

void StopAcceptRetryTimer() {
  if (g_unit.accept_retry_timer != nullptr) {
    BT_timer_delete(g_unit.accept_retry_timer);
    g_unit.accept_retry_timer = nullptr;
  }
  g_unit.accept_retry_generation = ++g_unit.generation_counter;
}

// Link access goes through the operations table, which lets the test hook replace RFCOMM. A result
// of 0 means the write was accepted, not that the gateway has answered.
uint16_t LinkWrite(const uint8_t* data, uint16_t length) {
  return g_unit.ops->write(&g_unit.instance.link, data, length);
}

uint16_t LinkClose() { return g_unit.ops->close(&g_unit.instance.link); }

// Tells whether a link event belongs to the current instance by server channel and the six address
// bytes. The state is tested first because a freed instance keeps its old link data and would
// otherwise still match.
bool InstanceMatches(const HFP_UNIT_LINK_HANDLE* link) {
  const Instance& inst = g_unit.instance;
  return inst.state != kInstFree && link != nullptr &&
         link->server_channel == inst.link.server_channel &&
         std::memcmp(link->remote_addr, inst.link.remote_addr, 6) == 0;
}

}  // namespace hfp_unit

using namespace hfp_unit;

namespace {

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
bool IsDtmf(uint8_t c) { return IsDigit(c) || c == '*' || c == '#' || (c >= 'A' && c <= 'D'); }

// Empty input is refused, so the callers' character checks also cover missing data. The plain
// function pointer accepts lambdas as long as they capture nothing.
bool AllOf(const uint8_t* data, uint8_t length, bool (*accept)(uint8_t)) {
  if (length == 0) return false;
  for (uint8_t i = 0; i < length; ++i) {
    if (!accept(data[i])) return false;
  }
  return true;
}

// A number for ATD: 0-9 * # + A-D, or '>' followed by digits (a memory
// location).
bool ValidDialNumber(const uint8_t* data, uint8_t length) {
  // A lone ">" leaves length 0, which AllOf refuses; ">12" passes and becomes "ATD>12;\r". A ">"
  // in any later position fails, as it is not in the character set below.
  if (length > 0 && data[0] == '>')
    return AllOf(data + 1, static_cast<uint8_t>(length - 1), IsDigit);
  return AllOf(data, length, [](uint8_t c) { return IsDtmf(c) || c == '+'; });
}

// Checks characters, not structure: "1,2" passes and so does a list with an empty element.
bool IsDigitOrComma(uint8_t c) { return IsDigit(c) || c == ','; }

// One line of printable ASCII; CR, LF or CR LF only as its end.
bool ValidRawLine(const uint8_t* data, uint8_t length) {
  // LF is removed before CR, so the ending CR LF goes completely, while LF CR leaves an LF in the
  // body and is refused. A CR inside the body would turn one request into two commands. A text of
  // line ends alone has an empty body and fails in AllOf.
  uint8_t body = length;
  if (body > 0 && data[body - 1] == '\n') --body;
  if (body > 0 && data[body - 1] == '\r') --body;
  return AllOf(data, body, [](uint8_t c) { return c >= 0x20 && c <= 0x7E; });
}

// Unlike AllOf it accepts an empty text, which the optional codec list needs; BT_hfp_unit_start
// checks the minimum length of the features itself.
bool ValidStartText(const char* text, uint16_t length, bool (*accept)(uint8_t)) {
  for (uint16_t i = 0; i < length; ++i) {
    if (!accept(static_cast<uint8_t>(text[i]))) return false;
  }
  return true;
}

// Common opening checks of the service requests, under the mutex. Returns 0
// or the refusal.
uint16_t CheckRequestState(uint8_t command, bool print_state_failure) {
  // One request may be under way at a time, and a raw string whose write has not finished counts
  // as one too. The pending check comes before the state check, so it decides the error code when
  // both apply.
  const Instance& inst = g_unit.instance;
  if (inst.last_command != HFP_UNIT_AT_NONE || inst.raw_pending != nullptr) {
    HFP_PRINT(BT_DEBUG_LEVEL_ERROR,
              "[HFP-Unit] FAILED to Service Request. Last AT Command Non-Empty!\n");
    return HFP_UNIT_ERR_COMMAND_PENDING;
  }
  if (inst.state != kInstConnected) {
    if (print_state_failure) {
      HFP_PRINT(BT_DEBUG_LEVEL_ERROR,
                "[HFP-Unit] Instance 0x%02X: State Check FAILED for Command 0x%02X\n", 0u, command);
    }
    return HFP_UNIT_ERR_INVALID_STATE;
  }
  return 0;
}

// Writes a command and, when the write is accepted, makes it the
// outstanding one. Under the mutex.
uint16_t WriteCommand(uint8_t command, const uint8_t* data, uint16_t length) {
  // Shared last step of the service requests. A raw string is tracked by its data pointer in
  // raw_pending and an AT command by its code in last_command; either one blocks further requests
  // through CheckRequestState. The raw bytes are not copied here: the caller's own buffer goes to
  // the link.
  Instance& inst = g_unit.instance;
  HFP_PRINT(BT_DEBUG_LEVEL_VERBOSE,
            "[HFP-Unit] Instance 0x%02X: Calling RFCOMM Write. Data Length = %u\n", 0u,
            static_cast<unsigned>(length));
  if (command == HFP_UNIT_SEND_STRING) {
    // Marked before the write: its WRITE event may arrive before the call
    // returns.
    inst.raw_pending = data;
    uint16_t result = LinkWrite(data, length);
    if (result != 0) inst.raw_pending = nullptr;
    return result;
  }
  inst.last_command = command;
  uint16_t result = LinkWrite(data, length);
  if (result != 0) {
    // A refused write must not leave the command outstanding, or later requests would be refused
    // while no answer can come. The DTMF position goes back to idle for the same reason.
    inst.last_command = HFP_UNIT_AT_NONE;
    inst.dtmf_position = kDtmfIdle;
  }
  return result;
}

// Builds row text + data (+ suffix) + CR in the command buffer. False when
// the total would not stay below 49 bytes.
bool BuildCommand(uint8_t command, const uint8_t* data, uint8_t length, std::string_view suffix,
                  uint16_t* total) {
  // Summed in 32 bits, so a data length of up to 255 cannot wrap. For "ATD" with the number
  // "5551234" it is 3 + 7 + 1 for the semicolon + 1 for CR = 12.
  uint32_t size = static_cast<uint32_t>(Row(command).length) + length + suffix.size() + 1;
  // Must be tested before building, because CommandLine cuts what does not fit and the command
  // would go out without its CR.
  if (size > HFP_UNIT_CMD_BUFFER_SIZE) {
    HFP_PRINT(BT_DEBUG_LEVEL_ERROR, "[HFP-Unit] User/Application Data exceeds Max Allowed (%ld)\n",
              static_cast<long>(HFP_UNIT_CMD_BUFFER_SIZE));
    return false;
  }
  // Overwrites the previous command's bytes, which is allowed because CheckRequestState has found
  // nothing outstanding.
  CommandLine line;
  line.Text(command).Bytes(data, length).Bytes(suffix.data(), suffix.size()).Byte('\r');
  *total = line.size();
  return true;
}

// A dial, gain or DTMF request: checks the caller's data and writes the
// command with it. Under the mutex.
uint16_t RequestWithUserData(uint8_t command, const uint8_t* data, uint8_t length) {
  HFP_PRINT(BT_DEBUG_LEVEL_VERBOSE, "[HFP-Unit] Processing AT Command with User Data = 0x%02X\n",
            command);
  if (data == nullptr || length == 0) {
    HFP_PRINT(BT_DEBUG_LEVEL_ERROR, "[HFP-Unit] FAILED to Service Request. User Data Expected\n");
    return HFP_UNIT_ERR_INVALID_PARAMETER;
  }
  bool valid = false;
  // The character set depends on the command because the data is copied into the command line as
  // it is; a CR or semicolon in it would end the command early. The default case is the DTMF
  // request, the one code left in the range that BT_hfp_unit_service_request passes on.
  switch (command) {
    case HFP_UNIT_AT_DIAL: valid = ValidDialNumber(data, length); break;
    case HFP_UNIT_AT_MEMORY_DIAL:
    case HFP_UNIT_AT_VGS:
    case HFP_UNIT_AT_VGM: valid = AllOf(data, length, IsDigit); break;
    default: valid = AllOf(data, length, IsDtmf); break;
  }
  if (!valid) {
    HFP_PRINT(BT_DEBUG_LEVEL_ERROR,
              "[HFP-Unit] FAILED to Service Request. Invalid User Data for Command 0x%02X\n",
              command);
    return HFP_UNIT_ERR_INVALID_PARAMETER;
  }
  uint16_t total = 0;
  if (command == HFP_UNIT_AT_VTS) {
    // The line for the first character, then every character and a zero.
    if (kVtsLineLength + static_cast<uint32_t>(length) + 1 > HFP_UNIT_CMD_BUFFER_SIZE) {
      HFP_PRINT(BT_DEBUG_LEVEL_ERROR,
                "[HFP-Unit] User/Application Data exceeds Max Allowed (%ld)\n",
                static_cast<long>(HFP_UNIT_CMD_BUFFER_SIZE));
      return HFP_UNIT_ERR_INVALID_PARAMETER;
    }
    CommandLine line;
    // For "12#" the buffer holds the row text, "1" and CR, followed by "12#" and a zero. The line
    // in front is what goes out now; the whole string stays behind it in the buffer, which is why
    // the size check above counts the data and the zero too.
    line.Text(command).Byte(data[0]).Byte('\r').Bytes(data, length).Byte(0);
    g_unit.instance.dtmf_position = kDtmfIdle;
    // Not line.size(), which would send the stored string along with the command.
    total = kVtsLineLength;
  } else {
    // The semicolon behind the number asks for a voice call; without it ATD would request a data
    // call.
    const char* suffix =
        (command == HFP_UNIT_AT_DIAL || command == HFP_UNIT_AT_MEMORY_DIAL) ? ";" : "";
    if (!BuildCommand(command, data, length, suffix, &total)) return HFP_UNIT_ERR_INVALID_PARAMETER;
  }
  return WriteCommand(command, g_unit.instance.cmd_buf, total);
}

// The frame of the service requests: the handle and module checks, then under
// the mutex the check that the command may go now (`print_state_failure` as
// CheckRequestState takes it), the entry trace (`entry_format` takes the
// instance and the command) and the request itself.
template <typename Request>
uint16_t RunServiceRequest(uint32_t instance, uint8_t command, bool print_state_failure,
                           const char* entry_format, Request request) {
  // Instance numbers exist for the interface's sake: the unit has one instance, so 0 is the one
  // valid handle.
  if (instance != 0) {
    HFP_PRINT(BT_DEBUG_LEVEL_ERROR, "[HFP-Unit] Invalid Handle 0x%02X for Service Request\n",
              instance);
    return HFP_UNIT_ERR_INVALID_PARAMETER;
  }
  // Tested before locking because the mutex exists only once the unit has been initialized.
  if (g_unit.state.load() == kUnitNotInit) return HFP_UNIT_ERR_INVALID_STATE;
  BT_os_mutex_guard lock = LockUnit();
  if (!lock.held()) return HFP_UNIT_ERR_LOCK_FAILED;
  const uint16_t refusal = CheckRequestState(command, print_state_failure);
  if (refusal != 0) return refusal;
  // The format is passed in by the caller and must take exactly two unsigned values, the instance
  // and the command.
  HFP_PRINT(BT_DEBUG_LEVEL_INFO, entry_format, 0u, command);
  const uint16_t result = request();
  if (result == 0) {
    Instance& inst = g_unit.instance;
    // The serial moves for accepted requests only. On wrap-around from 0xFFFFFFFF it skips 0,
    // because BT_hfp_unit_last_request returns 0 for "no request" and BT_hfp_unit_abandon_request
    // refuses it.
    if (++inst.request_serial == 0) inst.request_serial = 1;
  }
  return result;
}

}  // namespace

// Creates the mutex and therefore runs without it. A second call is refused until the unit is back
// in kUnitNotInit.
uint16_t BT_hfp_unit_init(HFP_UNIT_EVENT_NOTIFY_CB callback) {
  if (callback == nullptr) {
    HFP_PRINT(BT_DEBUG_LEVEL_ERROR,
              "[HFP-Unit] NULL Parameter Unacceptable for Event Notify Callback\n");
    return HFP_UNIT_ERR_INVALID_PARAMETER;
  }
  if (g_unit.state.load() != kUnitNotInit) return HFP_UNIT_ERR_INVALID_STATE;
  if (BT_os_mutex_init(&g_unit.mutex) != 0) {
    BT_debug_print(BT_DEBUG_LEVEL_ERROR, BT_DEBUG_FLAG_OS,
                   "FAILED to Initialize Mutex in HFP_UNIT.\n");
    return HFP_UNIT_ERR_MUTEX_INIT_FAILED;
  }
  // Operations set earlier by the test hook are kept; otherwise the RFCOMM ones are used.
  if (g_unit.ops == nullptr) g_unit.ops = BT_hfp_unit_rfcomm_link_ops();
  g_unit.callback = callback;
  g_unit.server_channel = 0;
  g_unit.links_to_close = 0;
  g_unit.instance.state = kInstFree;
  g_unit.instance.last_command = HFP_UNIT_AT_NONE;
  g_unit.instance.dtmf_position = kDtmfIdle;
  // Stored last: the other functions take any state but kUnitNotInit as proof that the mutex and
  // the operations are in place.
  g_unit.state.store(kUnitInit);
  HFP_PRINT(BT_DEBUG_LEVEL_INFO, "[HFP-Unit] Initialized Successfully\n");
  return 0;
}

uint16_t BT_hfp_unit_start(const HFP_UNIT_START_PARAMS* params) {
  // The codec list is optional, but its length is checked even when the pointer is null. The
  // features must hold at least one digit, and the maxima protect the fixed arrays the texts are
  // copied into.
  if (params == nullptr || params->supported_features == nullptr ||
      params->supported_features_len < 1 || params->supported_features_len > kFeaturesMax ||
      params->codec_list_len > kCodecListMax ||
      !ValidStartText(params->supported_features, params->supported_features_len, IsDigit) ||
      (params->codec_list != nullptr &&
       !ValidStartText(params->codec_list, params->codec_list_len, IsDigitOrComma))) {
    HFP_PRINT(BT_DEBUG_LEVEL_ERROR, "[HFP-Unit] Invalid Parameters with HFP Unit Start\n");
    return HFP_UNIT_ERR_INVALID_PARAMETER;
  }
  if (g_unit.state.load() == kUnitNotInit) return HFP_UNIT_ERR_INVALID_STATE;
  BT_os_mutex_guard lock = LockUnit();
  if (!lock.held()) return HFP_UNIT_ERR_LOCK_FAILED;
  // The check before the lock only showed that the mutex exists. The state may have changed while
  // waiting for it, so the one that decides is this one.
  if (g_unit.state.load() != kUnitInit) return HFP_UNIT_ERR_INVALID_STATE;
  // Both texts are copied, so the caller's parameters need to last no longer than this call. They
  // are kept with a length, not with a terminating zero.
  std::memcpy(g_unit.features, params->supported_features, params->supported_features_len);
  g_unit.features_len = params->supported_features_len;
  g_unit.codecs_len = 0;
  if (params->codec_list != nullptr && params->codec_list_len != 0) {
    std::memcpy(g_unit.codecs, params->codec_list, params->codec_list_len);
    g_unit.codecs_len = params->codec_list_len;
  }
  g_unit.server_channel = params->rfcomm_server_channel;
  HFP_UNIT_LINK_HANDLE handle{};
  handle.callback = BT_hfp_unit_link_event;
  handle.server_channel = g_unit.server_channel;
  // When the accept is refused the state remains kUnitInit, so start can simply be called again.
  if (g_unit.ops->accept(&handle, g_unit.server_channel) != 0) {
    return HFP_UNIT_ERR_ACCEPT_FAILED;
  }
  g_unit.state.store(kUnitStarted);
  HFP_PRINT(BT_DEBUG_LEVEL_VERBOSE, "[HFP-Unit] State Changed to 0x%02X\n", kUnitStarted);
  return 0;
}

// Has two outcomes. With no link it cancels the accept, returns 0 and the unit can be started
// again. With a link it requests the close and returns HFP_UNIT_ERR_STOP_PENDING, and the unit is
// still in kUnitStopping when the call returns.
uint16_t BT_hfp_unit_stop(void) {
  if (g_unit.state.load() == kUnitNotInit) return HFP_UNIT_ERR_INVALID_STATE;
  BT_os_mutex_guard lock = LockUnit();
  if (!lock.held()) return HFP_UNIT_ERR_LOCK_FAILED;
  if (g_unit.state.load() != kUnitStarted) return HFP_UNIT_ERR_INVALID_STATE;
  // Comes first on both paths, so that a retry cannot bring the accept back while the unit is
  // stopping.
  StopAcceptRetryTimer();
  if (g_unit.instance.state != kInstFree) {
    g_unit.state.store(kUnitStopping);
    g_unit.links_to_close = 1;
    StopTimer();
    HFP_PRINT(BT_DEBUG_LEVEL_INFO, "[HFP-Unit] Instance 0x%02X: Closing RFCOMM Channel\n", 0u);
    LinkClose();
    return HFP_UNIT_ERR_STOP_PENDING;
  }
  HFP_PRINT(BT_DEBUG_LEVEL_INFO, "[HFP-Unit] Instance 0x%02X: Cancelling RFCOMM Accept\n", 0u);
  g_unit.ops->accept_cancel(g_unit.server_channel);
  g_unit.state.store(kUnitInit);
  return 0;
}

// Opens a link to the gateway. Incoming and outgoing links share the single instance, so the call
// is refused while the instance is in use, and listening is suspended for the attempt.
uint16_t BT_hfp_unit_connect(const uint8_t* address, uint8_t rfcomm_channel) {
  if (address == nullptr) return HFP_UNIT_ERR_INVALID_PARAMETER;
  if (g_unit.state.load() == kUnitNotInit) return HFP_UNIT_ERR_INVALID_STATE;
  BT_os_mutex_guard lock = LockUnit();
  if (!lock.held()) return HFP_UNIT_ERR_LOCK_FAILED;
  if (g_unit.state.load() != kUnitStarted) return HFP_UNIT_ERR_INVALID_STATE;
  if (g_unit.instance.state != kInstFree) {
    HFP_PRINT(BT_DEBUG_LEVEL_ERROR, "[HFP-Unit] Instance 0x%02X: Instance in use, state 0x%02X\n",
              0u, g_unit.instance.state);
    return HFP_UNIT_ERR_INVALID_STATE;
  }
  StopAcceptRetryTimer();
  // The instance is claimed and its link data filled in before the open, because link events are
  // matched against these fields.
  AllocateInstance(kInstSetupOutgoing);
  g_unit.ops->accept_cancel(g_unit.server_channel);
  Instance& inst = g_unit.instance;
  inst.link.callback = BT_hfp_unit_link_event;
  // This is the peer's channel, not the unit's own g_unit.server_channel, which is used for
  // accepting.
  inst.link.server_channel = rfcomm_channel;
  std::memcpy(inst.link.remote_addr, address, 6);
  HFP_PRINT(BT_DEBUG_LEVEL_INFO, "[HFP-Unit] Instance 0x%02X: Initiating RFCOMM Open\n", 0u);
  uint16_t result = g_unit.ops->open(address, rfcomm_channel, &inst.link);
  if (result != 0) {
    HFP_PRINT(BT_DEBUG_LEVEL_ERROR, "[HFP-Unit] Instance 0x%02X: RFCOMM Open FAILED: 0x%04X\n", 0u,
              result);
    // Undoes the steps above: the instance becomes free, and the accept cancelled before the open
    // is set up again so that the gateway can still connect.
    FreeInstance();
    RearmAccept();
    return result;
  }
  return 0;
}

// Works on a connected link only; one that is still being set up is refused with
// HFP_UNIT_ERR_INVALID_STATE.
uint16_t BT_hfp_unit_disconnect(uint32_t instance) {
  if (instance != 0) {
    HFP_PRINT(BT_DEBUG_LEVEL_ERROR, "[HFP-Unit] FAILED to Validate Handle for Disconnect\n");
    return HFP_UNIT_ERR_INVALID_PARAMETER;
  }
  if (g_unit.state.load() == kUnitNotInit) return HFP_UNIT_ERR_INVALID_STATE;
  BT_os_mutex_guard lock = LockUnit();
  if (!lock.held()) return HFP_UNIT_ERR_LOCK_FAILED;
  if (g_unit.instance.state != kInstConnected) return HFP_UNIT_ERR_INVALID_STATE;
  HFP_PRINT(BT_DEBUG_LEVEL_INFO, "[HFP-Unit] Instance 0x%02X: Initiating RFCOMM Close\n", 0u);
  uint16_t result = LinkClose();
  if (result != 0) {
    HFP_PRINT(BT_DEBUG_LEVEL_ERROR, "[HFP-Unit] RFCOMM Close FAILED. Reason = 0x%04X\n", result);
    return result;
  }
  // Changed only after the close was accepted. If it is refused, the link stays connected and
  // further requests remain possible.
  g_unit.instance.state = kInstDisconnecting;
  return 0;
}

// Returns the serial of the latest accepted request, for a later BT_hfp_unit_abandon_request. It
// is 0 before the first request, before init and when the mutex cannot be taken. AllocateInstance
// carries the serial over, so a number from an earlier link does not soon come back on a new one.
uint32_t BT_hfp_unit_last_request(void) {
  if (g_unit.state.load() == kUnitNotInit) return 0;
  BT_os_mutex_guard lock = LockUnit();
  if (!lock.held()) return 0;
  return g_unit.instance.request_serial;
}

// Gives up waiting for the gateway's answer so that the next request can go. No event is sent to
// the application; the return value is its only notice.
uint16_t BT_hfp_unit_abandon_request(uint32_t serial) {
  if (g_unit.state.load() == kUnitNotInit) return HFP_UNIT_ERR_INVALID_STATE;
  BT_os_mutex_guard lock = LockUnit();
  if (!lock.held()) return HFP_UNIT_ERR_LOCK_FAILED;
  Instance& inst = g_unit.instance;
  // The serial must be that of the latest request: a late timeout for request 5 must not drop the
  // command of request 6. Raw strings cannot be abandoned here, since they leave last_command at
  // HFP_UNIT_AT_NONE.
  if (serial == 0 || serial != inst.request_serial || inst.state != kInstConnected ||
      inst.last_command == HFP_UNIT_AT_NONE) {
    return HFP_UNIT_ERR_INVALID_STATE;
  }
  HFP_PRINT(BT_DEBUG_LEVEL_ERROR,
            "[HFP-Unit] Instance 0x%02X: Gateway did not answer AT Command 0x%02X; abandoned\n", 0u,
            inst.last_command);
  inst.last_command = HFP_UNIT_AT_NONE;
  inst.dtmf_position = kDtmfIdle;
  return 0;
}

// Sorts commands by code range, so the order of the command codes matters: the first range is sent
// straight from the table and ignores data and length, the second needs user data. A code that
// fits neither range nor the raw string gives HFP_UNIT_ERR_INVALID_STATE.
uint16_t BT_hfp_unit_service_request(uint32_t instance, uint8_t command, const uint8_t* data,
                                     uint8_t length) {
  return RunServiceRequest(
      instance, command, false, "[HFP-Unit] Instance 0x%02X: Handling Service Request for 0x%02X\n",
      [&]() -> uint16_t {
        if (command >= HFP_UNIT_AT_CIND_TEST && command <= HFP_UNIT_AT_REDIAL) {
          HFP_PRINT(BT_DEBUG_LEVEL_VERBOSE,
                    "[HFP-Unit] Processing AT Command with No User Data = 0x%02X\n", command);
          const CommandRow& row = Row(command);
          // The row's text has static storage and ends with its CR, so it needs no copy in the
          // command buffer.
          return WriteCommand(command, reinterpret_cast<const uint8_t*>(row.text), row.length);
        }
        if (command >= HFP_UNIT_AT_DIAL && command <= HFP_UNIT_AT_VTS) {
          return RequestWithUserData(command, data, length);
        }
        if (command == HFP_UNIT_SEND_STRING) {
          HFP_PRINT(BT_DEBUG_LEVEL_VERBOSE, "[HFP-Unit] Processing Send String Request\n");
          if (data == nullptr || length == 0) {
            HFP_PRINT(BT_DEBUG_LEVEL_ERROR,
                      "[HFP-Unit] FAILED to Send String - User Data is NULL \n");
            return HFP_UNIT_ERR_INVALID_PARAMETER;
          }
          if (!ValidRawLine(data, length)) {
            HFP_PRINT(BT_DEBUG_LEVEL_ERROR,
                      "[HFP-Unit] FAILED to Send String - not one printable line\n");
            return HFP_UNIT_ERR_INVALID_PARAMETER;
          }
          // Sent exactly as given. ValidRawLine allows a line end but does not demand one, and
          // none is added.
          return WriteCommand(command, data, length);
        }
        return HFP_UNIT_ERR_INVALID_STATE;
      });
}

uint16_t BT_hfp_unit_service_request_1_5(uint32_t instance, uint8_t command, const uint8_t* data,
                                         uint8_t length) {
  return RunServiceRequest(
      instance, command, true,
      "[HFP-Unit] Instance 0x%02X: Handling Service Request (1.5) for 0x%02X\n", [&]() -> uint16_t {
        if (command < HFP_UNIT_AT_CNUM || command > ADV_CHLDV) return HFP_UNIT_ERR_INVALID_STATE;
        const CommandRow& row = Row(command);
        if (command == ADV_CHLDV) {
          HFP_PRINT(BT_DEBUG_LEVEL_VERBOSE, "[HFP-Unit] Processing ADV_CHLDV with User Data\n");
          // Two digits are needed and only the first two bytes are used, so anything behind them
          // is ignored: "21" gives "AT+CHLD=21\r", 11 bytes.
          if (data == nullptr || length < 2 || !IsDigit(data[0]) || !IsDigit(data[1])) {
            HFP_PRINT(BT_DEBUG_LEVEL_ERROR,
                      "[HFP-Unit] FAILED to Service Request. User Data Expected\n");
            return HFP_UNIT_ERR_INVALID_PARAMETER;
          }
          CommandLine line;
          line.Text(command).Bytes(data, 2).Byte('\r');
          return WriteCommand(command, line.data(), line.size());
        }
        HFP_PRINT(BT_DEBUG_LEVEL_VERBOSE,
                  "[HFP-Unit] Processing AT Command (1.5) with No User Data = 0x%02X\n", command);
        return WriteCommand(command, reinterpret_cast<const uint8_t*>(row.text), row.length);
      });
}

uint16_t BT_hfp_unit_service_request_1_6(uint32_t instance, uint8_t command, const uint8_t* data,
                                         uint8_t length) {
  return RunServiceRequest(
      instance, command, true,
      "[HFP-Unit] Instance 0x%02X: Handling Service Request (1.6) for 0x%02X\n", [&]() -> uint16_t {
        if (command < HFP_UNIT_AT_BIA || command > HFP_UNIT_AT_BCS)
          return HFP_UNIT_ERR_INVALID_STATE;
        const bool takes_data = command != HFP_UNIT_AT_BCC;
        const bool has_data = data != nullptr && length != 0;
        // The inequality refuses both mismatches: HFP_UNIT_AT_BCC with data, whose row already
        // ends in CR, and the other three commands without data, whose rows would go out
        // unfinished.
        if (has_data != takes_data || (has_data && !AllOf(data, length, IsDigitOrComma))) {
          HFP_PRINT(BT_DEBUG_LEVEL_ERROR,
                    "[HFP-Unit] FAILED to Service Request. Invalid User Data for Command 0x%02X\n",
                    command);
          return HFP_UNIT_ERR_INVALID_PARAMETER;
        }
        if (has_data) {
          HFP_PRINT(BT_DEBUG_LEVEL_VERBOSE,
                    "[HFP-Unit] Processing AT Command (1.6) with User Data = 0x%02X\n", command);
          uint16_t total = 0;
          if (!BuildCommand(command, data, length, "", &total))
            return HFP_UNIT_ERR_INVALID_PARAMETER;
          return WriteCommand(command, g_unit.instance.cmd_buf, total);
        }
        HFP_PRINT(BT_DEBUG_LEVEL_VERBOSE,
                  "[HFP-Unit] Processing AT Command (1.6) with No User Data = 0x%02X\n", command);
        const CommandRow& row = Row(command);
        return WriteCommand(command, reinterpret_cast<const uint8_t*>(row.text), row.length);
      });
}

uint16_t BT_hfp_unit_codec_confirm(uint32_t instance, uint8_t codec_id) {
  if (instance != 0) {
    HFP_PRINT(BT_DEBUG_LEVEL_ERROR,
              "[HFP-Unit] FAILED to Validate Handle for Codec Confirmation\n");
    return HFP_UNIT_ERR_INVALID_PARAMETER;
  }
  HFP_PRINT(BT_DEBUG_LEVEL_INFO, "[HFP-Unit] Instance 0x%02X: Set Codec Id = 0x%02X\n", 0u,
            codec_id);
  uint8_t digits[3];
  uint8_t count = 0;
  // Writes the number without leading zeros: 105 gives "1", "0", "5", where the tens digit is 105
  // / 10 = 10, then 10 % 10 = 0; 2 gives the single digit "2", and 0 still gives "0". Three places
  // are enough for the largest value, 255.
  if (codec_id >= 100) digits[count++] = static_cast<uint8_t>('0' + codec_id / 100);
  if (codec_id >= 10) digits[count++] = static_cast<uint8_t>('0' + (codec_id / 10) % 10);
  digits[count++] = static_cast<uint8_t>('0' + codec_id % 10);
  // The local digits may go out of scope after the call, because BuildCommand copies them into the
  // command buffer before the write.
  return BT_hfp_unit_service_request_1_6(0, HFP_UNIT_AT_BCS, digits, count);
}

// --- Test hooks ------------------------------------------------------------

void BT_hfp_unit_testing_set_link_ops(const HFP_UNIT_LINK_OPS* ops) {
  // Null brings the RFCOMM operations back. BT_hfp_unit_testing_reset does so too, so a test has
  // to set its own operations after the reset.
  g_unit.ops = ops != nullptr ? ops : BT_hfp_unit_rfcomm_link_ops();
}

void BT_hfp_unit_testing_reset(void) {
  // Timers and mutex exist only after an init, so a reset of an unused unit skips their release.
  if (g_unit.state.load() != kUnitNotInit) {
    if (g_unit.instance.timer != nullptr) BT_timer_delete(g_unit.instance.timer);
    if (g_unit.accept_retry_timer != nullptr) BT_timer_delete(g_unit.accept_retry_timer);
    BT_os_mutex_destroy(&g_unit.mutex);
  }
  uint32_t generation = g_unit.generation_counter;
  g_unit.callback = nullptr;
  g_unit.links_to_close = 0;
  g_unit.features_len = 0;
  g_unit.codecs_len = 0;
  g_unit.server_channel = 0;
  g_unit.mutex = nullptr;
  g_unit.accept_retry_timer = nullptr;
  g_unit.accept_retry_generation = 0;
  // Generations keep counting so that an expiry of an earlier test stays stale.
  g_unit.generation_counter = generation + 1;
  g_unit.ops = BT_hfp_unit_rfcomm_link_ops();
  // Also clears the allocation number and the request serial, which AllocateInstance would carry
  // over from link to link.
  std::memset(&g_unit.instance, 0, sizeof(g_unit.instance));
  g_unit.instance.last_command = HFP_UNIT_AT_NONE;
  g_unit.instance.dtmf_position = kDtmfIdle;
  g_unit.state.store(kUnitNotInit);
}

// Copies the values out under the mutex, so a test sees one consistent moment instead of reading
// the unit while another thread changes it.
HFP_UNIT_TESTING_STATE BT_hfp_unit_testing_state(void) {
  HFP_UNIT_TESTING_STATE s{};
  BT_os_mutex_guard lock = LockUnit();
  const Instance& inst = g_unit.instance;
  s.unit_state = g_unit.state.load();
  s.instance_state = inst.state;
  s.last_command = inst.last_command;
  s.dtmf_position = inst.dtmf_position;
  s.ag_features = inst.ag_features;
  s.chld_len = inst.chld_len;
  std::memcpy(s.chld_list, inst.chld_list, sizeof(s.chld_list));
  s.timer_pending = inst.timer != nullptr;
  s.timer_generation = inst.timer_generation;
  return s;
}

// Calls the expiry handler directly with the same four bytes StartTimer would attach. A test can
// pass the current generation to act out a timeout without waiting, or an older one to act out a
// stale expiry.
void BT_hfp_unit_testing_timer_expiry(uint32_t generation) {
  uint8_t data[4];
  plat::bytes::StoreLe32(data, generation);
  InstanceTimerExpiry(data, sizeof(data));
}
