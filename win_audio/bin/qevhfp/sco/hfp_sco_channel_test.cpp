/*
 * Drives the SCO channel functions against a simulated Bluetooth lower device, then checks the
 * answers they give, the channel's own state and the request blocks (BRBs) the device received.
 * The base fixture stacks a device object on the simulated node, binds an L2CAP context to it and
 * gives the channel two hooks that only write to a log. Since the logging hook never runs an
 * accept, the helper that raises an incoming connect also makes the response call. The second
 * fixture starts the transfer loop, plays the audio stream's part on the render and capture pools,
 * and compares the bytes with what the simulated air sent or was fed.
 */
#include "win_audio/bin/qevhfp/sco/hfp_sco_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/bt/bt.h"
#include "platform/interfaces/qevhfp.h"
#include "platform/kernel/kernel_test_support.h"
#include "platform/os/thread_priority.h"
#include "platform/sim/bt_lower_device.h"
#include "win_audio/bin/qevhfp/codec/sbc_test_signals.h"

namespace qev::hfp {
namespace {

using namespace plat;  // NTSTATUS values
using plat::bt_lower::LowerDevice;
using plat::bt_lower::RequestKind;
using plat::bt_lower::Script;
using plat::bt_lower::ScriptStep;
using Bytes = std::vector<uint8_t>;

// The channel under test belongs to kPhone. SetUp never adds kStranger to the simulated world, so
// it stands for a device the channel has no business with.
constexpr plat::bt::Address kRadio = 0x0011223344AA;
constexpr plat::bt::Address kPhone = 0x00A1B2C3D4E5;
constexpr plat::bt::Address kStranger = 0x00BEEFBEEF01;

// What the SCO manager's side of the hooks saw.
struct HookLog {
  // Both hooks hold this while they touch the log. A test that reads the log under it must first
  // let the call that triggers the hook return, or the hook would wait on the same mutex.
  std::mutex mutex;
  std::vector<uint64_t> accepts;
  std::vector<ScoAnswer> indications;
  bool accept_free = true;  // a work item is free
};

// Returning false tells the channel that the accept could not be queued, and the address is then
// left out of the log. Returning true only records it: the accept itself runs when the test calls
// ScoOpenChannelResponse.
bool QueueAccept(void* owner, uint64_t address) {
  auto* log = static_cast<HookLog*>(owner);
  std::lock_guard<std::mutex> held(log->mutex);
  if (!log->accept_free) return false;
  log->accepts.push_back(address);
  return true;
}

void Indicate(void* owner, const ScoAnswer& answer) {
  auto* log = static_cast<HookLog*>(owner);
  std::lock_guard<std::mutex> held(log->mutex);
  log->indications.push_back(answer);
}

// SetUp builds from the bottom up: the simulated node, the device attached above it, the L2CAP
// context, then the channel. TearDown undoes this in reverse, so that nothing is freed while a
// higher layer still refers to it.
class ScoChannelTest : public plat::kernel::testing::PoolAccountTest {
 protected:
  void SetUp() override {
    plat::bt::ResetWorld();
    ASSERT_TRUE(plat::bt::AddRadio(kRadio, L"Desk PC"));
    plat::bt::AddDevice({kPhone, L"Phone", true, true, false}, {});
    node_ = LowerDevice::Create(kPhone, {u"BTHENUM\\{0000111e-0000-1000-8000-00805f9b34fb}"},
                                u"Bluetooth Hands-free");
    ASSERT_EQ(kern::CreateDevice(&driver_, 0, &device_), STATUS_SUCCESS);
    kern::AttachDeviceToStack(device_, node_->device());
    ASSERT_EQ(lower_stack::L2CAPInitialize(&l2cap_, device_, 0), STATUS_SUCCESS);
    channel_ = std::make_unique<ScoChannel>();
    // The address of log_ comes back as the owner argument of both hooks, so the log has to
    // outlive the channel.
    ScoChannelInitialize(channel_.get(), &l2cap_, {&log_, &QueueAccept, &Indicate});
  }
  void TearDown() override {
    // This runs for every test, also those that never started the transfers and those that already
    // stopped them, so the call has to accept both states.
    ScoMgrStopTransfers(channel_.get());
    channel_.reset();
    lower_stack::L2CAPUninitialize(&l2cap_);
    kern::DetachDevice(node_->device());
    kern::DeleteDevice(device_);
    node_.reset();
    plat::bt::ResetWorld();
    PoolAccountTest::TearDown();
  }

  using Operation = kern::Status (*)(ScoChannel*, uint32_t, ScoAnswer*, bool*);
  // Works for open, close, flush and unregister, which share one signature. Registering takes an
  // extra stopping flag and so has its own helper. The checks are EXPECT because gtest's ASSERT
  // macros cannot be used in a function that returns a value.
  ScoAnswer Run(Operation operation) {
    ScoAnswer answer;
    bool answered = false;
    EXPECT_EQ(operation(channel_.get(), 0, &answer, &answered), STATUS_SUCCESS);
    EXPECT_TRUE(answered);
    return answer;
  }
  ScoAnswer Register() {
    ScoAnswer answer;
    bool answered = false;
    // The null third argument means that no work item stands behind the call, so there is no
    // stopping flag to look at.
    EXPECT_EQ(ScoRegisterSvr(channel_.get(), 0, nullptr, &answer, &answered), STATUS_SUCCESS);
    EXPECT_TRUE(answered);
    return answer;
  }
  // The phone connects; the accept runs as the SCO manager's work item would.
  ScoAnswer AcceptIncoming(uint32_t link_type) {
    // Raising the indication makes the channel call QueueAccept, which only logs the address. The
    // response call below is what opens the channel. Tests register the server before they come
    // here.
    EXPECT_TRUE(node_->RaiseScoIndication(bth::kScoIndicationRemoteConnect, kPhone, link_type));
    ScoAnswer answer;
    bool answered = false;
    EXPECT_EQ(ScoOpenChannelResponse(channel_.get(), kPhone, nullptr, &answer, &answered),
              STATUS_SUCCESS);
    EXPECT_TRUE(answered);
    return answer;
  }
  bth::Brb LastBrb(uint16_t type) {
    // The scan keeps overwriting its result, so the latest block of the type wins. Without a match
    // the caller gets a block of zeros, which is why checks on non-zero fields such as the address
    // carry the proof that a request was sent.
    bth::Brb found{};
    for (const auto& b : node_->Brbs()) {
      if (b.type == type) found = b.brb;
    }
    return found;
  }

  kern::DriverObject driver_{L"\\Driver\\test"};
  kern::DeviceObject* device_ = nullptr;
  std::unique_ptr<LowerDevice> node_;
  lower_stack::L2CAP_CONTEXT l2cap_;
  HookLog log_;
  std::unique_ptr<ScoChannel> channel_;
};

TEST_F(ScoChannelTest, DefaultParameterSetsAreTheHfpSets) {
  // The order of the sets matters as well as their content, because the whole array is compared.
  // Each row reads packet type, bandwidth, latency, voice setting, retransmission effort, the same
  // order as the expected columns of AcceptCase.
  const std::array<ScoParameterSet, kScoParameterSets> want = {{
      {0x03C1, 8000, 0, 0, 0},
      {0x03C4, 8000, 0, 0, 0},
      {0x03C8, 8000, 7, 0, 1},
      {0x0380, 8000, 7, 0, 1},
      {0x0380, 8000, 10, 0, 1},
      {0x03C8, 8000, 8, 3, 2},
      {0x0380, 8000, 13, 3, 2},
  }};
  EXPECT_EQ(channel_->parameter_sets, want);
}

// Walks one server and one channel through their whole life. Each step relies on the one before:
// the flush needs the open channel, the second flush needs it closed, and the handles checked for
// null at the end were set at the start.
TEST_F(ScoChannelTest, RegisterOpenFlushCloseUnregister) {
  const ScoAnswer reg = Register();
  EXPECT_EQ(reg.code, HFP_SCO_ACCEPT_CONNECT_CNF);
  EXPECT_EQ(reg.address, kPhone);
  EXPECT_EQ(reg.status, 0);
  EXPECT_NE(channel_->server_handle.load(), nullptr);
  EXPECT_TRUE(node_->ScoServerRegistered());
  const bth::Brb r = LastBrb(bth::kBrbScoRegisterServer);
  EXPECT_EQ(r.sco_register.address, kPhone);
  EXPECT_EQ(r.sco_register.indication_flags, 3u);
  EXPECT_EQ(r.sco_register.indication_callback, &ScoSvrIndicationCallback);

  const ScoAnswer open = Run(&ScoOpenChannel);
  EXPECT_EQ(open.code, HFP_SCO_CONNECT_CNF);
  EXPECT_EQ(open.status, 0);
  void* handle = channel_->channel_handle.load();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle, node_->ScoOpenChannel());
  // An outgoing open does not use the parameter sets: its latency of 50 and packet type 0x000D
  // appear in none of them.
  const bth::Brb o = LastBrb(bth::kBrbScoOpenChannel);
  EXPECT_EQ(o.sco_open.transmit_bandwidth, 8000u);
  EXPECT_EQ(o.sco_open.receive_bandwidth, 8000u);
  EXPECT_EQ(o.sco_open.max_latency, 50);
  EXPECT_EQ(o.sco_open.packet_type, 0x000D);
  EXPECT_EQ(o.sco_open.content_format, 0x0020);
  EXPECT_EQ(o.sco_open.channel_flags, 0x80000u);

  const ScoAnswer flush = Run(&ScoFlushChannel);
  EXPECT_EQ(flush.code, HFP_SCO_FLUSH_CNF);
  EXPECT_EQ(flush.status, 0);
  EXPECT_EQ(LastBrb(bth::kBrbScoFlushChannel).sco_flush.flush_flags, 3u);

  const ScoAnswer close = Run(&ScoCloseChannel);
  EXPECT_EQ(close.code, HFP_SCO_CLOSE_CHANNEL_CNF);
  EXPECT_EQ(close.status, 0);
  // Compared with the handle saved after the open, because the channel's own field is already
  // cleared when the close returns.
  EXPECT_EQ(LastBrb(bth::kBrbScoCloseChannel).sco_close.channel_handle, handle);
  EXPECT_EQ(channel_->channel_handle.load(), nullptr);

  // Flushing a closed channel: the stack says not connected.
  EXPECT_EQ(Run(&ScoFlushChannel).status, kScoStatusFlushNotConnected);

  const ScoAnswer unreg = Run(&ScoUnRegisterSvr);
  EXPECT_EQ(unreg.code, HFP_SCO_REFUSE_CONNECT_CNF);
  EXPECT_EQ(unreg.status, 0);
  EXPECT_EQ(channel_->server_handle.load(), nullptr);
  EXPECT_FALSE(node_->ScoServerRegistered());
}

// The link type and codec are the inputs. The fields after them are what the response block must
// carry.
struct AcceptCase {
  const char* name;
  uint32_t link_type;
  uint16_t codec;
  uint16_t packet_type;
  uint32_t bandwidth;
  uint16_t latency;
  uint16_t voice;
  uint32_t effort;
};

// The expected rows follow from the default sets. For SCO with CVSD, 0x03C5 is the bitwise OR of
// the first two packet types, 0x03C1 and 0x03C4. eSCO with CVSD matches the third set (latency 7,
// effort 1), and eSCO with mSBC the sixth (latency 8, voice 3, effort 2). The last two cases have
// no set: the channel is still accepted with status 0, but each parameter is zero.
TEST_F(ScoChannelTest, AcceptTakesTheParameterSetOfLinkAndCodec) {
  const AcceptCase cases[] = {
      {"SCO CVSD", bth::kScoLinkSco, kScoCodecCvsd, 0x03C5, 8000, 0, 0, 0},
      {"eSCO CVSD", bth::kScoLinkEsco, kScoCodecCvsd, 0x03C8, 8000, 7, 0, 1},
      {"eSCO mSBC", bth::kScoLinkEsco, kScoCodecMsbc, 0x03C8, 8000, 8, 3, 2},
      {"codec not known", bth::kScoLinkSco, kScoCodecUnknown, 0, 0, 0, 0, 0},
      {"SCO mSBC", bth::kScoLinkSco, kScoCodecMsbc, 0, 0, 0, 0, 0},
  };
  Register();
  for (const AcceptCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Must be set before the accept, which chooses the parameters by the codec held at that
    // moment.
    channel_->codec = c.codec;
    const ScoAnswer answer = AcceptIncoming(c.link_type);
    EXPECT_EQ(answer.code, HFP_SCO_REMOTE_CONNECT_IND);
    EXPECT_EQ(answer.address, kPhone);
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(channel_->channel_handle.load(), node_->ScoOpenChannel());
    const bth::BrbScoOpenChannel b = LastBrb(bth::kBrbScoOpenChannelResponse).sco_open;
    EXPECT_EQ(b.address, kPhone);
    EXPECT_EQ(b.response, bth::kScoResponseAccept);
    EXPECT_EQ(b.channel_flags, 0x80000u);
    EXPECT_EQ(b.callback_flags, 1u);
    EXPECT_EQ(b.packet_type, c.packet_type);
    EXPECT_EQ(b.transmit_bandwidth, c.bandwidth);
    EXPECT_EQ(b.receive_bandwidth, c.bandwidth);
    EXPECT_EQ(b.max_latency, c.latency);
    EXPECT_EQ(b.content_format, c.voice);
    EXPECT_EQ(b.retransmission_effort, c.effort);
    // Each case closes its channel so that the next accept starts with none open. The server stays
    // registered across all cases.
    EXPECT_EQ(Run(&ScoCloseChannel).status, 0);
  }
  std::lock_guard<std::mutex> held(log_.mutex);
  // The vector holds kPhone once per case, so this proves that each indication queued exactly one
  // accept.
  EXPECT_EQ(log_.accepts, std::vector<uint64_t>(std::size(cases), kPhone));
}

TEST_F(ScoChannelTest, IncomingChannelsThatCannotBeTakenAreRefusedAtOnce) {
  Register();
  // Another device's channel.
  ASSERT_TRUE(node_->RaiseScoIndication(bth::kScoIndicationRemoteConnect, kStranger, 2));
  // The test makes no response call here, so the reject block can only have come from the
  // indication callback itself.
  EXPECT_EQ(LastBrb(bth::kBrbScoOpenChannelResponse).sco_open.response, bth::kScoResponseReject);
  // The reject carries the address of the device that called, not the address the channel is set
  // up for.
  EXPECT_EQ(LastBrb(bth::kBrbScoOpenChannelResponse).sco_open.address, kStranger);
  // No work item free.
  log_.accept_free = false;
  ASSERT_TRUE(node_->RaiseScoIndication(bth::kScoIndicationRemoteConnect, kPhone, 2));
  EXPECT_EQ(LastBrb(bth::kBrbScoOpenChannelResponse).sco_open.response, bth::kScoResponseReject);
  EXPECT_EQ(node_->ScoOpenChannel(), nullptr);
  // A work item was still free when the stranger called, so an empty log also shows that its
  // address was turned down before the hook was asked. The phone's call did reach the hook, which
  // returns false without logging.
  EXPECT_TRUE(log_.accepts.empty());
}

// The open channel is eSCO while both refused indications say SCO. A callback that stored the new
// link type before deciding to refuse would therefore show up in the link type checks.
TEST_F(ScoChannelTest, ARefusedIncomingChannelLeavesTheOpenChannelAsItIs) {
  Register();
  channel_->codec = kScoCodecCvsd;
  AcceptIncoming(bth::kScoLinkEsco);
  void* const open = channel_->channel_handle.load();
  ASSERT_NE(open, nullptr);
  // A stranger's channel, then our phone's while no work item is free.
  ASSERT_TRUE(
      node_->RaiseScoIndication(bth::kScoIndicationRemoteConnect, kStranger, bth::kScoLinkSco));
  EXPECT_EQ(channel_->channel_handle.load(), open);
  EXPECT_EQ(channel_->link_type.load(), bth::kScoLinkEsco);
  log_.accept_free = false;
  ASSERT_TRUE(
      node_->RaiseScoIndication(bth::kScoIndicationRemoteConnect, kPhone, bth::kScoLinkSco));
  EXPECT_EQ(LastBrb(bth::kBrbScoOpenChannelResponse).sco_open.response, bth::kScoResponseReject);
  EXPECT_EQ(channel_->channel_handle.load(), open);
  EXPECT_EQ(channel_->link_type.load(), bth::kScoLinkEsco);
}

TEST_F(ScoChannelTest, RemoteDisconnectClearsTheChannelAndTellsTheService) {
  Register();
  channel_->codec = kScoCodecCvsd;
  AcceptIncoming(bth::kScoLinkEsco);
  ASSERT_NE(channel_->channel_handle.load(), nullptr);
  ASSERT_TRUE(node_->RaiseScoIndication(bth::kScoIndicationRemoteDisconnect, kPhone, 2));
  // The callback clears the handle and suspends the capture pool before it returns, so both can be
  // checked directly after the indication.
  EXPECT_EQ(channel_->channel_handle.load(), nullptr);
  EXPECT_EQ(channel_->capture_pool.suspend.load(), 1u);
  std::lock_guard<std::mutex> held(log_.mutex);
  // Exactly one indication is expected, since a second would report the same disconnect twice.
  ASSERT_EQ(log_.indications.size(), 1u);
  EXPECT_EQ(log_.indications[0].code, HFP_SCO_REMOTE_DISCONNECT_IND);
  EXPECT_EQ(log_.indications[0].address, kPhone);
}

// A request refused by the stack is not an error of the call: Register still expects
// STATUS_SUCCESS and an answer, and the refusal shows only in the answer's status. The server
// handle must stay null each time, so that the next round starts unregistered.
TEST_F(ScoChannelTest, RefusedRequestsAnswerWithTheMappedStatus) {
  const std::pair<kern::Status, uint16_t> cases[] = {
      {STATUS_INSUFFICIENT_RESOURCES, kScoStatusRefused},
      {STATUS_UNSUCCESSFUL, kScoStatusFailed},
      {bth::STATUS_CONFLICTING_ADDRESSES, kScoStatusRegisterConflict},
  };
  for (auto [stack_result, status] : cases) {
    node_->SetScript(RequestKind::SubmitBrb, {Script::CompleteNow, stack_result});
    const ScoAnswer answer = Register();
    EXPECT_EQ(answer.code, HFP_SCO_ACCEPT_CONNECT_CNF);
    EXPECT_EQ(answer.status, status) << std::hex << stack_result;
    EXPECT_EQ(channel_->server_handle.load(), nullptr);
  }
}

// The mapping depends on the operation as well as the result, so a row cannot be moved from one
// operation to another. STATUS_PENDING counts as refused for open and close but as failed for
// flush, and STATUS_INVALID_PARAMETER is failed for register but refused for unregister.
TEST(ScoAnswerStatusTable, RefusalsFailuresAndOwnCodes) {
  struct Case {
    ScoOperation operation;
    kern::Status result;
    uint16_t status;
  };
  const Case cases[] = {
      {ScoOperation::Open, STATUS_SUCCESS, 0},
      {ScoOperation::Open, STATUS_PENDING, kScoStatusRefused},
      {ScoOperation::Accept, bth::STATUS_INVALID_BUFFER_SIZE, kScoStatusRefused},
      {ScoOperation::Accept, STATUS_UNSUCCESSFUL, kScoStatusFailed},
      {ScoOperation::Register, STATUS_INVALID_PARAMETER, kScoStatusFailed},
      {ScoOperation::Register, bth::STATUS_CONFLICTING_ADDRESSES, kScoStatusRegisterConflict},
      {ScoOperation::Unregister, STATUS_INVALID_PARAMETER, kScoStatusRefused},
      {ScoOperation::Unregister, STATUS_INSUFFICIENT_RESOURCES, kScoStatusFailed},
      {ScoOperation::Close, STATUS_PENDING, kScoStatusRefused},
      {ScoOperation::Close, bth::STATUS_IO_TIMEOUT, kScoStatusCloseTimeout},
      {ScoOperation::Close, STATUS_NOT_SUPPORTED, kScoStatusFailed},
      {ScoOperation::Flush, STATUS_DEVICE_NOT_CONNECTED, kScoStatusFlushNotConnected},
      {ScoOperation::Flush, STATUS_NOT_SUPPORTED, kScoStatusRefused},
      {ScoOperation::Flush, STATUS_PENDING, kScoStatusFailed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScoAnswerStatus(c.operation, c.result), c.status)
        << static_cast<int>(c.operation) << " 0x" << std::hex << c.result;
  }
}

TEST_F(ScoChannelTest, RefusedArgumentsSendNothing) {
  ScoAnswer answer;
  // Starts as true so that the check after the three refused calls proves that the flag was
  // cleared and not merely left alone.
  bool answered = true;
  // Slot index 2 is out of range. The other tests use index 0.
  EXPECT_EQ(ScoOpenChannel(channel_.get(), 2, &answer, &answered), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ScoOpenChannel(channel_.get(), 0, nullptr, &answered), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ScoCloseChannel(nullptr, 0, &answer, &answered), STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(answered);
  // A work item that is being stopped: register and accept do nothing.
  std::atomic<uint32_t> stopping{1};
  // A stopped work item gives STATUS_SUCCESS with no answer, so callers have to look at the
  // answered flag and not at the status alone. ScoChannelJoin::Deliver depends on this
  // distinction.
  EXPECT_EQ(ScoRegisterSvr(channel_.get(), 0, &stopping, &answer, &answered), STATUS_SUCCESS);
  EXPECT_FALSE(answered);
  EXPECT_EQ(ScoOpenChannelResponse(channel_.get(), kPhone, &stopping, &answer, &answered),
            STATUS_SUCCESS);
  EXPECT_FALSE(answered);
  // Covers everything above: neither the refused arguments nor the stopped work items let a single
  // block reach the device.
  EXPECT_TRUE(node_->Brbs().empty());
  // No memory for the block: no answer at all.
  {
    kern::ScopedPoolFailure no_blocks(kScoManagerTag);
    EXPECT_EQ(ScoRegisterSvr(channel_.get(), 0, nullptr, &answer, &answered),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(answered);
  }
}

// ---- The transfer loop -------------------------------------------------------

class ScoTransferTest : public ScoChannelTest {
 protected:
  // Opens an incoming channel with the codec and starts the transfers.
  void Connect(uint16_t codec) {
    // Registering comes first so that the incoming connect is received, and the codec is set
    // before the accept reads it.
    Register();
    channel_->codec = codec;
    ASSERT_EQ(AcceptIncoming(bth::kScoLinkEsco).status, 0);
    // Here the transfers start after the channel is open, while ScoChannelJoin starts them before
    // any channel exists. Both orders have to work.
    ASSERT_EQ(ScoMgrStartTransfers(channel_.get()), STATUS_SUCCESS);
  }
  // The stream's side: audio for the phone, in buffers of up to 64 bytes.
  void Render(const Bytes& bytes) {
    ScoMgrBufferPool* pool = &channel_->render_pool;
    // Cuts the audio into full buffers and a shorter last one. Ten frames of 240 bytes, for
    // example, make 2400 bytes: 37 buffers of 64 and one of 32.
    for (size_t at = 0; at < bytes.size(); at += kScoBufferBytes) {
      const size_t n = std::min<size_t>(kScoBufferBytes, bytes.size() - at);
      // The lock is taken anew for each buffer, which lets the render transfer take finished
      // buffers in between.
      ASSERT_EQ(ScoMgrPoolLockForStream(pool), STATUS_SUCCESS);
      ScoMgrBuffer* buffer = ScoMgrPoolTakeFree(pool);
      ASSERT_NE(buffer, nullptr);
      std::memcpy(buffer->data.data(), bytes.data() + at, n);
      buffer->length = static_cast<uint16_t>(n);
      ScoMgrPoolAppendReady(pool, buffer);
      ScoMgrPoolUnlock(pool);
    }
  }
  // The stream's side: `n` bytes of audio from the phone (bounded wait).
  Bytes Capture(size_t n) {
    // Takes whole buffers and empties the ready list on each pass, so the result can be longer
    // than asked if more audio was queued. Callers therefore queue exactly the amount they ask
    // for.
    ScoMgrBufferPool* pool = &channel_->capture_pool;
    Bytes out;
    while (out.size() < n) {
      ScoMgrPoolLockForStream(pool);
      while (ScoMgrBuffer* buffer = ScoMgrPoolTakeReady(pool)) {
        out.insert(out.end(), buffer->data.begin(), buffer->data.begin() + buffer->length);
        ScoMgrPoolReturnFree(pool, buffer);
      }
      ScoMgrPoolUnlock(pool);
      // Checked before the wait, because once the last buffer is taken no more audio may come, and
      // the wait would run into its timeout.
      if (out.size() >= n) break;
      // The pool is unlocked by now, so the capture transfer can add buffers during the wait. On a
      // timeout the short result is still returned, and the failure names how far it got.
      if (kern::WaitForSingleObject(pool->ready, std::chrono::seconds(10)) == STATUS_TIMEOUT) {
        ADD_FAILURE() << "capture stalled at " << out.size() << " of " << n << " bytes";
        break;
      }
    }
    return out;
  }
};

// Bytes rise by 7 modulo 256, so seed 1 gives 1, 8, 15. As 7 is odd, no value repeats within 256
// bytes, and a lost, doubled or shifted byte changes the comparison. A different seed for each
// buffer makes swapped buffers visible too.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

TEST_F(ScoTransferTest, CvsdBuffersCrossInOrderBothWays) {
  Connect(kScoCodecCvsd);
  Bytes render;
  for (int k = 0; k < 24; ++k) {
    const Bytes b = Pattern(kScoBufferBytes, static_cast<uint8_t>(k));
    render.insert(render.end(), b.begin(), b.end());
  }
  Render(render);
  ASSERT_TRUE(node_->WaitScoSent(24));
  // Sent packets are joined before comparing, so this checks order and content over 24 * 64 = 1536
  // bytes and not where the packets were cut.
  Bytes sent;
  for (const Bytes& packet : node_->ScoSent())
    sent.insert(sent.end(), packet.begin(), packet.end());
  EXPECT_EQ(sent, render);

  Bytes received;
  for (int k = 0; k < 30; ++k) {
    // 60-byte packets do not fill a 64-byte buffer, so this direction also covers buffers whose
    // length is below their capacity.
    const Bytes packet = Pattern(60, static_cast<uint8_t>(100 + k));
    received.insert(received.end(), packet.begin(), packet.end());
    node_->QueueScoReceive(packet);
  }
  EXPECT_EQ(Capture(received.size()), received);
}

// The transfers keep the air's pace: their threads run above the passive
// threads where the system allows, as the streams' timers do (at normal
// priority beside a loaded machine a capture transfer waited so long for the
// processor that the radio's backlog dropped the phone's packets).
TEST_F(ScoTransferTest, TransfersRunAboveOrdinaryThreadsWhereTheSystemAllows) {
  bool may_raise = false;
  // The probe runs on a thread of its own because it changes the priority of the thread it runs
  // on. The test's thread must keep its ordinary value, which is the baseline of the comparison
  // below.
  std::thread probe([&] { may_raise = SetCurrentThreadPriority(ThreadPriority::AboveNormal); });
  probe.join();
  if (!may_raise) GTEST_SKIP() << "this process may not raise a thread's priority";
  // 100 is outside the nice range of -20 to 19, so a value that was never stored cannot pass the
  // check.
  std::atomic<int> nice{100};
  kern::Event sent(kern::EventType::Notification);
  // Set before Connect, so that the hook is in place when the first render packet goes out.
  node_->SetScoPhone(
      [&](Bytes) {
        nice = CurrentThreadNiceValue();  // on the render transfer's thread
        sent.Set();
      },
      {});
  Connect(kScoCodecCvsd);
  Render(Pattern(kScoBufferBytes, 1));
  ASSERT_EQ(kern::WaitForSingleObject(sent, std::chrono::seconds(10)), kern::STATUS_WAIT_0);
  // A lower nice value means a higher priority, hence the subtraction and the "less or equal".
  EXPECT_LE(nice.load(), CurrentThreadNiceValue() - NiceOffsetOf(ThreadPriority::Highest));
  // The hook refers to the locals nice and sent. The transfers must stop and the hook be removed
  // before these go out of scope, which happens before TearDown runs.
  ScoMgrStopTransfers(channel_.get());
  node_->SetScoPhone({}, {});
}

TEST_F(ScoTransferTest, CloseWithTransfersPendingThenReopen) {
  Connect(kScoCodecCvsd);
  ASSERT_TRUE(node_->WaitScoInHeld(3));  // three in-transfers wait for the air
  const ScoAnswer close = Run(&ScoCloseChannel);
  EXPECT_EQ(close.code, HFP_SCO_CLOSE_CHANNEL_CNF);
  EXPECT_EQ(close.status, 0);
  // The close has to take back the transfers that the device still holds, or they would refer to a
  // channel that is gone.
  EXPECT_EQ(node_->ScoInHeld(), 0u);
  EXPECT_EQ(channel_->capture_pool.suspend.load(), 1u);

  // The transfers are not started again: closing only suspends them, and opening a channel must
  // set them moving by itself.
  ASSERT_EQ(Run(&ScoOpenChannel).status, 0);
  const Bytes packet = Pattern(60, 9);
  node_->QueueScoReceive(packet);
  EXPECT_EQ(Capture(packet.size()), packet);
  ScoMgrStopTransfers(channel_.get());  // with in-transfers held again
  EXPECT_EQ(node_->ScoInHeld(), 0u);
}

TEST_F(ScoTransferTest, AFailedCloseKeepsTheAudioMoving) {
  Connect(kScoCodecCvsd);
  // Set only after Connect, because its register and accept requests are BRBs too and would fail
  // with this script.
  node_->SetScript(RequestKind::SubmitBrb, {Script::CompleteNow, STATUS_INSUFFICIENT_RESOURCES});
  const ScoAnswer close = Run(&ScoCloseChannel);
  EXPECT_EQ(close.code, HFP_SCO_CLOSE_CHANNEL_CNF);
  EXPECT_EQ(close.status, kScoStatusRefused);
  // The handle must survive a refused close. The channel is still open at the device, and a later
  // close needs the handle.
  EXPECT_NE(channel_->channel_handle.load(), nullptr);
  node_->SetScript(RequestKind::SubmitBrb, {});
  const Bytes packet = Pattern(60, 3);
  node_->QueueScoReceive(packet);
  EXPECT_EQ(Capture(packet.size()), packet);
}

// One frame is 120 samples, which is 7.5 ms at 16 kHz and 240 bytes of 16-bit audio.
std::vector<int16_t> Speech16k(int frames) {
  return qevhfp::test_signals::SpeechLike(frames * 120, 1, 16000.0);
}

Bytes AsBytes(const std::vector<int16_t>& pcm) {
  Bytes b(pcm.size() * 2);
  std::memcpy(b.data(), pcm.data(), b.size());
  return b;
}

TEST_F(ScoTransferTest, MsbcFramesGoOutAndComeBackDecoded) {
  Connect(kScoCodecMsbc);
  const int frames = 10;
  const std::vector<int16_t> pcm = Speech16k(frames);
  Render(AsBytes(pcm));
  ASSERT_TRUE(node_->WaitScoSent(frames));

  // The same frames from a packet path alone.
  HfpScoPacketPath reference;
  // The reference path uses the same band settings for each frame and encodes all frames in order,
  // because the codec carries state from one frame to the next.
  HfpSetBand(&reference, true, 1, true);
  std::vector<Bytes> want;
  for (int k = 0; k < frames; ++k) {
    uint8_t packet[kHfpSendPacketBytes];
    bool used = false;
    ASSERT_EQ(HfpBuildSendPacketFromPcm(&reference, pcm.data() + k * 120, packet, &used),
              STATUS_SUCCESS);
    // A packet holds its payload length in the byte at kPacketLength and the payload from
    // kPacketPayload on. Only the payload goes over the air.
    want.emplace_back(packet + kPacketPayload, packet + kPacketPayload + packet[kPacketLength]);
  }
  // Compares lists of packets, so here the packet boundaries must match as well, one packet for
  // each frame.
  EXPECT_EQ(node_->ScoSent(), want);

  // Back from the phone: decoded as a receiving packet path alone decodes them.
  HfpScoPacketPath receiver;
  HfpSetBand(&receiver, true, 1, true);
  Bytes decoded;
  for (const Bytes& frame : want) {
    node_->QueueScoReceive(frame);
    uint8_t record[kHfpReceivedPacketBytes] = {};
    record[kPacketLength] = static_cast<uint8_t>(frame.size());
    std::memcpy(record + kPacketPayload, frame.data(), frame.size());
    int16_t out[120];
    const uint32_t n = HfpReceivePacketToPcm(&receiver, record, out);
    // The returned count is in bytes, not samples, hence the byte pointers: a full frame of 120
    // samples gives 240.
    decoded.insert(decoded.end(), reinterpret_cast<uint8_t*>(out),
                   reinterpret_cast<uint8_t*>(out) + n);
  }
  // Makes sure the reference gave full audio for all ten frames, 2400 bytes, since its size is
  // also the amount Capture waits for.
  ASSERT_EQ(decoded.size(), frames * 240u);
  EXPECT_EQ(Capture(decoded.size()), decoded);
}

// One packet in ten arrives damaged: every packet still gives one frame of
// audio (decoded or concealed), so the capture stream never runs dry. The
// packets come ten at a time, as the stream takes them: the capture pool
// holds about 30 frames, and what it cannot hold is dropped.
TEST_F(ScoTransferTest, TenPercentDamagedPacketsKeepTheCaptureContinuous) {
  Connect(kScoCodecMsbc);
  const int frames = 200, burst = 10;
  Bytes out;
  const std::vector<int16_t> pcm = Speech16k(frames);
  HfpScoPacketPath sender;
  HfpSetBand(&sender, true, 1, true);
  // A fixed seed damages the same packets on each run, so a failure can be repeated.
  uint32_t seed = 7;
  for (int k = 0; k < frames; ++k) {
    uint8_t packet[kHfpSendPacketBytes];
    bool used = false;
    ASSERT_EQ(HfpBuildSendPacketFromPcm(&sender, pcm.data() + k * 120, packet, &used),
              STATUS_SUCCESS);
    Bytes payload(packet + kPacketPayload, packet + kPacketPayload + packet[kPacketLength]);
    // A linear congruential generator that wraps modulo 2^32. The test below uses its upper half,
    // because the low bits of such a generator repeat after short periods.
    seed = seed * 1664525u + 1013904223u;
    // The first four packets are left whole, so the decoder has real audio behind it before the
    // first damage.
    if (k >= 4 && (seed >> 16) % 10 == 0) {
      // Flips bits in every third byte, starting with the first, and keeps the packet's length as
      // it was.
      for (size_t i = 0; i < payload.size(); i += 3) payload[i] ^= 0x5A;  // damaged on the air
    }
    node_->QueueScoReceive(payload);
    if ((k + 1) % burst == 0) {
      const Bytes captured = Capture(burst * 240u);
      out.insert(out.end(), captured.begin(), captured.end());
    }
  }
  // Only the amount is checked, 200 * 240 = 48000 bytes, because concealed frames cannot equal the
  // sender's audio.
  EXPECT_EQ(out.size(), frames * 240u);
}

// A test loss interval asked while the call runs reaches the decoder of the
// phone's voice before its next packet; 0 ends it.
TEST_F(ScoTransferTest, ALossIntervalAskedDuringTheCallConcealsEveryNthPacket) {
  Connect(kScoCodecMsbc);
  const std::vector<int16_t> pcm = Speech16k(40);
  HfpScoPacketPath sender;
  HfpSetBand(&sender, true, 1, true);
  // Counts on across the calls of send, so the sender encodes 8 + 16 + 16 = 40 frames as one
  // unbroken stream, exactly the speech prepared above.
  int next = 0;
  // Waits for all the audio of its packets before it returns, so the transfer thread has decoded
  // them by the time the counter is read or the next interval is asked.
  auto send = [&](int frames) {
    for (int k = 0; k < frames; ++k, ++next) {
      uint8_t packet[kHfpSendPacketBytes];
      bool used = false;
      ASSERT_EQ(HfpBuildSendPacketFromPcm(&sender, pcm.data() + next * 120, packet, &used),
                STATUS_SUCCESS);
      node_->QueueScoReceive(
          Bytes(packet + kPacketPayload, packet + kPacketPayload + packet[kPacketLength]));
    }
    // Every packet still gives a frame, decoded or concealed.
    EXPECT_EQ(Capture(frames * 240u).size(), frames * 240u);
  };
  send(8);
  EXPECT_EQ(channel_->capture.path.plc.simulatedLosses, 0u);
  HfpRequestTuning(&channel_->capture.tuning, kTuneLossInterval, 4);
  send(16);
  // Sixteen packets with every fourth one dropped give four losses.
  EXPECT_EQ(channel_->capture.path.plc.simulatedLosses, 4u);
  HfpRequestTuning(&channel_->capture.tuning, kTuneLossInterval, 0);
  send(16);
  // Ending the interval also sets the counter back to 0; it does not stay at 4.
  EXPECT_EQ(channel_->capture.path.plc.simulatedLosses, 0u);
}

}  // namespace
}  // namespace qev::hfp
