/*
 * Drives a started device with read and write requests and checks the answers its manager queues,
 * with the channel half replaced by a scripted one. A write is encoded, sent down by Send and run
 * by the manager; the scripted channel records the call and queues an answer, which the next read
 * brings back. The test thread and the manager's work items share one ChannelScript, which is why
 * its fields are touched under its mutex. The channel factory has to be set before the device
 * starts. At the end the gate must be open before the device is stopped, and the requests may be
 * freed only after that.
 */
#include "win_audio/bin/qevhfp/sco/hfp_sco_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/interfaces/qevhfp.h"
#include "platform/os/bytes.h"
#include "win_audio/bin/qevhfp/hfp_device_test_support.h"

namespace qev::hfp {
namespace {

using namespace plat;  // NTSTATUS values
using namespace std::chrono_literals;

// A wait ends as soon as its event is set, so the ten seconds are spent only when a completion
// never comes.
constexpr auto kBound = 10s;

// What the channel half did, and how it behaves: each operation answers with
// its own code and the status its result maps to, unless told to fail
// without answering.
struct ChannelScript {
  // Guards the fields below. Work items write them while the test thread reads them or changes the
  // script for the next request.
  std::mutex mutex;
  std::condition_variable changed;
  struct Call {
    ScoMgrAction action;
    uint32_t slot_index;
    uint64_t remote;
  };
  // Calls in the order they ran, including those that then fail or find the manager stopping. A
  // register is recorded only after it has passed the gate.
  std::vector<Call> calls;
  kern::Status result = STATUS_SUCCESS;
  // When true, the manager gets STATUS_SUCCESS even if `result` is a failure, because the failure
  // already travels in the answer. When false, `result` itself is returned to the manager and
  // nothing is queued.
  bool answer = true;
  // While closed, register waits in the work item.
  bool gate_open = true;
  bool at_gate = false;  // a register waits at the closed gate
  // Set after Run has returned, with or without an answer, so a test can tell that a removal
  // waited the operation out.
  bool register_finished = false;
  bool saw_stopping = false;

  // The arrival is published under the same lock that the wait then releases, so WaitAtGate cannot
  // miss it. With the gate open, at_gate becomes false and the call returns at once.
  void WaitForGate() {
    std::unique_lock<std::mutex> held(mutex);
    at_gate = !gate_open;
    changed.notify_all();
    changed.wait(held, [&] { return gate_open; });
  }
  // Returns false if no register has reached the closed gate within ten seconds.
  bool WaitAtGate() {
    std::unique_lock<std::mutex> held(mutex);
    return changed.wait_for(held, std::chrono::seconds(10), [&] { return at_gate; });
  }
  // May be called when the gate is open already, as TearDown does in tests that never closed it.
  void OpenGate() {
    std::lock_guard<std::mutex> held(mutex);
    gate_open = true;
    changed.notify_all();
  }
};

// Each override only picks the action and the answer code; Run does the work. The manager owns the
// channel object and a restarted device gets a new one, while the script is shared and outlives
// them.
class ScriptedChannel final : public ScoChannelOperations {
 public:
  explicit ScriptedChannel(std::shared_ptr<ChannelScript> script) : script_(std::move(script)) {}

  kern::Status RegisterServer(ScoMgrContext* m, uint32_t slot, ScoMgrWorkItemSlot* item,
                              ScoMgrMessage** answer) override {
    // The status is kept until the flag is raised, so register_finished becomes true only after
    // the gate has been passed and the answer, if there is one, has been queued.
    kern::Status status =
        Run(m, ScoMgrAction::RegisterServer, slot, 0, HFP_SCO_ACCEPT_CONNECT_CNF, answer, item);
    std::lock_guard<std::mutex> held(script_->mutex);
    script_->register_finished = true;
    return status;
  }
  kern::Status UnregisterServer(ScoMgrContext* m, uint32_t slot, ScoMgrMessage** answer) override {
    return Run(m, ScoMgrAction::UnregisterServer, slot, 0, HFP_SCO_REFUSE_CONNECT_CNF, answer);
  }
  kern::Status OpenChannel(ScoMgrContext* m, uint32_t slot, ScoMgrMessage** answer) override {
    return Run(m, ScoMgrAction::OpenChannel, slot, 0, HFP_SCO_CONNECT_CNF, answer);
  }
  kern::Status CloseChannel(ScoMgrContext* m, uint32_t slot, ScoMgrMessage** answer) override {
    return Run(m, ScoMgrAction::CloseChannel, slot, 0, HFP_SCO_CLOSE_CHANNEL_CNF, answer);
  }
  kern::Status FlushChannel(ScoMgrContext* m, uint32_t slot, ScoMgrMessage** answer) override {
    return Run(m, ScoMgrAction::FlushChannel, slot, 0, HFP_SCO_FLUSH_CNF, answer);
  }
  kern::Status AcceptChannel(ScoMgrContext* m, uint64_t remote, ScoMgrWorkItemSlot* item,
                             ScoMgrMessage** answer) override {
    // An accept is known by the remote address and not by a request slot, so the slot is recorded
    // as 0.
    return Run(m, ScoMgrAction::AcceptChannel, 0, remote, HFP_SCO_REMOTE_CONNECT_IND, answer, item);
  }

 private:
  kern::Status Run(ScoMgrContext* m, ScoMgrAction action, uint32_t slot, uint64_t remote,
                   uint32_t code, ScoMgrMessage** answer, ScoMgrWorkItemSlot* item = nullptr) {
    // WaitForGate locks the script's mutex itself, so it has to run before the block below takes
    // it; the mutex is not recursive.
    if (action == ScoMgrAction::RegisterServer) script_->WaitForGate();
    kern::Status result;
    bool answer_it;
    {
      // The script's settings are copied under the lock and the answer is queued after it is
      // released, so the mutex is not held during the call into the manager.
      std::lock_guard<std::mutex> held(script_->mutex);
      script_->calls.push_back({action, slot, remote});
      script_->changed.notify_all();
      result = script_->result;
      answer_it = script_->answer;
      // Only register and accept get a work item, so only they can notice the stop. The flag is
      // read after the gate, so a register held there also sees a stop that began while it waited.
      if (item != nullptr && item->stopping.load() == 1) {
        script_->saw_stopping = true;
        return STATUS_SUCCESS;  // shutting down: nothing sent
      }
    }
    if (!answer_it) return result;
    // An accept names the remote device it was given; the other operations answer with the address
    // the manager holds for its channel.
    const uint64_t address =
        action == ScoMgrAction::AcceptChannel ? remote : m->channel_address.load();
    // The mapping depends on the action as well as the result: STATUS_INVALID_PARAMETER is
    // answered as refused for an open but as failed for a register.
    ScoMgrQueueAnswer(m, code, address, ScoMgrAnswerStatus(action, result), answer);
    return STATUS_SUCCESS;
  }
  std::shared_ptr<ChannelScript> script_;
};

// A read or write sent to the device; kept by the test until it completes.
struct Call {
  explicit Call(std::vector<uint8_t> bytes) : buffer(std::move(bytes)) {}
  ~Call() {
    if (irp != nullptr) irp->system_buffer = nullptr;  // the test's own buffer
    kern::FreeRequest(irp);
  }
  // The results are copied before the event is set, because a waiter may read them the moment it
  // wakes. STATUS_MORE_PROCESSING_REQUIRED ends the completion here, which leaves the request with
  // the Call, and the destructor frees it.
  static kern::Status OnDone(kern::DeviceObject*, kern::Request* request, void* context) {
    auto* call = static_cast<Call*>(context);
    call->status = request->io_status.status;
    call->bytes = request->io_status.information;
    call->done.Set();
    return kern::STATUS_MORE_PROCESSING_REQUIRED;
  }
  bool Wait() { return kern::WaitForSingleObject(done, kBound) == kern::STATUS_WAIT_0; }
  // A snapshot without a wait: it shows that the request has not completed so far, not that it
  // never will.
  bool Pending() { return !done.IsSignalled(); }
  // Use it only on a read that completed with an answer, since the decoded result is dereferenced
  // directly.
  HfpScoIndication Indication() const {
    return *DecodeHfpScoIndication(buffer.data(), static_cast<uint32_t>(buffer.size()));
  }

  kern::Request* irp = nullptr;
  std::vector<uint8_t> buffer;
  kern::Event done;
  // Stays STATUS_PENDING until OnDone stores the final status.
  kern::Status status = STATUS_PENDING;
  uintptr_t bytes = 0;
  // What CallDriver returned, kept apart from the final status: an accepted write gives
  // STATUS_PENDING here and STATUS_SUCCESS in `status`.
  kern::Status dispatched = STATUS_SUCCESS;
};

class ScoManagerTest : public testing::HfpDeviceTest {
 protected:
  void SetUp() override {
    script_ = std::make_shared<ChannelScript>();
    // The lambda captures this copy and not the fixture, so the factory itself keeps the script
    // alive.
    auto script = script_;
    ScoMgrSetChannelFactory(
        [script](ScoMgrContext*) { return std::make_unique<ScriptedChannel>(script); });
    StartDevice(kAudioGatewayServiceId);
    clock_.reset();  // the manager's waits are bounded by events, not kernel time
    ASSERT_NE(Manager(), nullptr);
  }
  // A register held at the gate would keep the removal waiting, so the gate is opened first. The
  // calls go only after the device has stopped, because a pending request still points to its Call
  // as completion context and to that Call's buffer.
  void TearDown() override {
    script_->OpenGate();
    if (device_ != nullptr) StopDevice();
    calls_.clear();  // completed by the removal
    ScoMgrSetChannelFactory(nullptr);
    HfpDeviceTest::TearDown();
  }
  // Loaded anew on each use, because a test that restarts the device gets another manager and one
  // test sets the pointer to null.
  ScoMgrContext* Manager() { return ExtensionOf(device_)->sco_manager.load(); }

  // The Call owns the bytes and the request, and calls_ owns the Call until TearDown. The vector
  // holds pointers, so the returned Call stays valid when later sends make the vector grow.
  Call* Send(kern::Major major, std::vector<uint8_t> bytes) {
    auto call = std::make_unique<Call>(std::move(bytes));
    call->irp = kern::AllocateRequest(device_->stack_size);
    kern::StackLocation* next = kern::NextLocation(call->irp);
    next->major = major;
    next->read_write.length = static_cast<uint32_t>(call->buffer.size());
    // An empty vector gives a null buffer with length 0, which is what the case of a read without
    // a buffer needs.
    call->irp->system_buffer = call->buffer.empty() ? nullptr : call->buffer.data();
    // OnDone has to run on success, failure and cancellation alike, since the tests wait for
    // `done` in all three. It is set before the dispatch because the request may complete before
    // CallDriver returns.
    kern::SetCompletionRoutine(call->irp, &Call::OnDone, call.get(), true, true, true);
    call->dispatched = kern::CallDriver(device_, call->irp);
    calls_.push_back(std::move(call));
    return calls_.back().get();
  }
  // The 0xAA filling lets NextAnswer see whether the driver wrote beyond the answer.
  Call* Read(size_t length = HFP_SCO_READ_BUFFER_SIZE) {
    return Send(kern::Major::Read, std::vector<uint8_t>(length, 0xAA));
  }
  Call* Write(uint32_t code, uint64_t address = kRemote, uint32_t payload_length = 0,
              uint8_t codec = 0, size_t length = 0) {
    // A length of 0 keeps the encoded size. Any other length cuts or extends the bytes without
    // touching the header, so payload_length 1 with length 16 announces a codec byte that is not
    // there.
    HfpScoRequest request{code, address, payload_length, codec};
    std::vector<uint8_t> bytes(HfpScoRequestSize(request));
    EncodeHfpScoRequest(request, bytes.data(), static_cast<uint32_t>(bytes.size()));
    if (length != 0) bytes.resize(length);  // exactly this long: no byte beyond it exists
    return Send(kern::Major::Write, std::move(bytes));
  }
  // Writes and waits for the write to complete.
  Call* WriteDone(uint32_t code, uint64_t address = kRemote, uint32_t payload_length = 0,
                  uint8_t codec = 0, size_t length = 0) {
    // A completed write says only that the request was taken; the outcome of its action comes
    // later, through a read. A wait that runs out is reported but does not end the test.
    Call* call = Write(code, address, payload_length, codec, length);
    EXPECT_TRUE(call->Wait()) << "write 0x" << std::hex << code;
    return call;
  }
  // Reads the next answer (waiting for it).
  HfpScoIndication NextAnswer() {
    // The read parks if nothing is queued yet, so this may be called before the work item has
    // produced its answer.
    Call* read = Read();
    EXPECT_TRUE(read->Wait());
    EXPECT_EQ(read->status, STATUS_SUCCESS);
    EXPECT_EQ(read->bytes, HFP_SCO_INDICATION_SIZE);
    // Nothing beyond the 14 bytes of the answer is written.
    EXPECT_EQ(read->buffer[HFP_SCO_INDICATION_SIZE], 0xAA);
    return read->Indication();
  }

  std::shared_ptr<ChannelScript> script_;
  std::vector<std::unique_ptr<Call>> calls_;
};

// Sends each request code in turn and reads its answer before the next one, so at most one action
// runs at a time and the last recorded call belongs to the current row.
TEST_F(ScoManagerTest, EachRequestRunsItsActionAndIsAnswered) {
  struct Case {
    uint32_t code;
    ScoMgrAction action;
    uint32_t answer;
  };
  const Case cases[] = {
      {HFP_SCO_ACCEPT_CONNECT_REQ, ScoMgrAction::RegisterServer, HFP_SCO_ACCEPT_CONNECT_CNF},
      {HFP_SCO_CONNECT_REQ, ScoMgrAction::OpenChannel, HFP_SCO_CONNECT_CNF},
      {HFP_SCO_FLUSH_REQ, ScoMgrAction::FlushChannel, HFP_SCO_FLUSH_CNF},
      {HFP_SCO_CLOSE_CHANNEL_REQ, ScoMgrAction::CloseChannel, HFP_SCO_CLOSE_CHANNEL_CNF},
      {HFP_SCO_REFUSE_CONNECT_REQ, ScoMgrAction::UnregisterServer, HFP_SCO_REFUSE_CONNECT_CNF},
      {HFP_SLC_CONNECT_IND, ScoMgrAction::SlcUp, HFP_SLC_CONNECT_RSP},
      {HFP_SLC_DISCONNECT_IND, ScoMgrAction::SlcDown, HFP_SLC_DISCONNECT_RSP},
  };
  // Counts only the rows that reach the channel half. The two service-level rows change the
  // engine's flag instead and leave the count at 5.
  size_t channel_calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Call* write = WriteDone(c.code);
    EXPECT_EQ(write->dispatched, STATUS_PENDING);
    EXPECT_EQ(write->status, STATUS_SUCCESS);
    // 16 bytes is the size of a request without payload.
    EXPECT_EQ(write->bytes, 16u);
    const HfpScoIndication answer = NextAnswer();
    EXPECT_EQ(answer.code, c.answer);
    EXPECT_EQ(answer.address, kRemote);
    EXPECT_EQ(answer.status, kScoAnswerSuccess);
    if (c.action == ScoMgrAction::SlcUp || c.action == ScoMgrAction::SlcDown) {
      // The up row comes before the down row, so the flag is seen going to 1 and then back to 0;
      // the other way round, the 0 would prove nothing.
      EXPECT_EQ(Engine()->hands_free_connected.load(), c.action == ScoMgrAction::SlcUp ? 1u : 0u);
      continue;
    }
    // Run records the call before it queues the answer, so once the answer has been read the call
    // is in the list.
    std::lock_guard<std::mutex> held(script_->mutex);
    ASSERT_EQ(script_->calls.size(), ++channel_calls);
    EXPECT_EQ(script_->calls.back().action, c.action);
    EXPECT_LT(script_->calls.back().slot_index, kScoMgrRequestSlots);
  }
  EXPECT_EQ(Manager()->channel_address.load(), kRemote);
}

// The rows run on one manager and build on each other: codec id 7 must leave the mSBC set by the
// row before it, and the last three rows must leave CVSD in place.
TEST_F(ScoManagerTest, TheCodecIndicationIsAnsweredAtOnce) {
  struct Case {
    const char* name;
    uint32_t payload_length;
    uint8_t codec;
    size_t length;
    uint16_t codec_after;
    // The completed count follows the announced payload and not the bytes sent: 16 bytes with
    // payload_length 1 complete with 20. A length of 0x80000000 is negative as a signed number and
    // counts as no payload, which gives 16.
    uintptr_t bytes;
  };
  const Case cases[] = {
      {"mSBC", 1, HFP_SCO_CODEC_MSBC, 17, HFP_SCO_CODEC_MSBC, 20},
      {"unknown codec id keeps it", 1, 7, 17, HFP_SCO_CODEC_MSBC, 20},
      {"CVSD", 1, HFP_SCO_CODEC_CVSD, 17, HFP_SCO_CODEC_CVSD, 20},
      {"payload announced, byte missing", 1, 0, 16, HFP_SCO_CODEC_CVSD, 20},
      {"no payload", 0, 0, 16, HFP_SCO_CODEC_CVSD, 16},
      {"negative payload length", 0x80000000u, 0, 16, HFP_SCO_CODEC_CVSD, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Call* write = WriteDone(HFP_SCO_CODEC_IND, 0x1234, c.payload_length, c.codec, c.length);
    EXPECT_EQ(write->status, STATUS_SUCCESS);
    EXPECT_EQ(write->bytes, c.bytes);
    EXPECT_EQ(Manager()->codec.load(), c.codec_after);
    const HfpScoIndication answer = NextAnswer();
    EXPECT_EQ(answer.code, HFP_SCO_CODEC_CNF);
    EXPECT_EQ(answer.address, 0x1234u);  // the request's own address
    EXPECT_EQ(answer.status, kScoAnswerSuccess);
  }
  std::lock_guard<std::mutex> held(script_->mutex);
  // The manager answers the codec indication itself, without the channel half.
  EXPECT_TRUE(script_->calls.empty());
}

TEST_F(ScoManagerTest, RefusedRequestsGetTheirStatusAndNoAnswer) {
  struct Case {
    const char* name;
    kern::Major major;
    std::vector<uint8_t> bytes;
    kern::Status status;
  };
  // Encodes a full request and then cuts it, so a length of 15 gives a valid header that lacks its
  // last byte.
  auto request = [](uint32_t code, uint64_t address, size_t length) {
    std::vector<uint8_t> bytes(16);
    EncodeHfpScoRequest({code, address, 0, 0}, bytes.data(), 16);
    bytes.resize(length);
    return bytes;
  };
  const Case cases[] = {
      {"read of 63 bytes", kern::Major::Read, std::vector<uint8_t>(63), STATUS_BUFFER_TOO_SMALL},
      {"read without a buffer", kern::Major::Read, {}, STATUS_BUFFER_TOO_SMALL},
      {"write of 15 bytes", kern::Major::Write, request(HFP_SCO_CONNECT_REQ, kRemote, 15),
       STATUS_BUFFER_TOO_SMALL},
      {"unknown code", kern::Major::Write, request(112, kRemote, 16), STATUS_INVALID_PARAMETER},
      {"an answer's code", kern::Major::Write, request(HFP_SCO_CONNECT_CNF, kRemote, 16),
       STATUS_INVALID_PARAMETER},
      {"accept for another device", kern::Major::Write,
       request(HFP_SCO_ACCEPT_CONNECT_REQ, kRemote + 1, 16), STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Call* call = Send(c.major, c.bytes);
    ASSERT_TRUE(call->Wait());
    EXPECT_EQ(call->status, c.status);
    EXPECT_EQ(call->bytes, 0u);
  }
  // Refused requests leave no trace: no answer is queued, and the accept for kRemote + 1 does not
  // set the channel address either.
  EXPECT_EQ(ScoMgrQueuedAnswers(Manager()), 0u);
  EXPECT_EQ(Manager()->channel_address.load(), 0u);
  std::lock_guard<std::mutex> held(script_->mutex);
  EXPECT_TRUE(script_->calls.empty());
}

// Covers both ways a failure reaches the service. When the channel answers, the status is mapped,
// so a register with STATUS_UNSUCCESSFUL gives failed. When it returns the error unanswered, the
// manager answers refused, as for a close with the same STATUS_UNSUCCESSFUL.
TEST_F(ScoManagerTest, OperationsThatFailBeforeAnsweringAreRefusedWithTheirOwnAnswer) {
  struct Case {
    const char* name;
    uint32_t code;
    kern::Status result;
    bool answers;
    uint32_t answer;
    uint16_t status;
  };
  const Case cases[] = {
      {"register answers the mapped status", HFP_SCO_ACCEPT_CONNECT_REQ,
       STATUS_INSUFFICIENT_RESOURCES, true, HFP_SCO_ACCEPT_CONNECT_CNF, kScoAnswerRefused},
      {"register failure", HFP_SCO_ACCEPT_CONNECT_REQ, STATUS_UNSUCCESSFUL, true,
       HFP_SCO_ACCEPT_CONNECT_CNF, kScoAnswerFailed},
      {"open fails unanswered", HFP_SCO_CONNECT_REQ, STATUS_INVALID_PARAMETER, false,
       HFP_SCO_CONNECT_CNF, kScoAnswerRefused},
      {"close fails unanswered", HFP_SCO_CLOSE_CHANNEL_REQ, STATUS_UNSUCCESSFUL, false,
       HFP_SCO_CLOSE_CHANNEL_CNF, kScoAnswerRefused},
      {"flush fails unanswered", HFP_SCO_FLUSH_REQ, STATUS_NOT_SUPPORTED, false, HFP_SCO_FLUSH_CNF,
       kScoAnswerRefused},
      {"unregister fails unanswered", HFP_SCO_REFUSE_CONNECT_REQ, STATUS_UNSUCCESSFUL, false,
       HFP_SCO_REFUSE_CONNECT_CNF, kScoAnswerRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The script is changed before the write goes out, as the work item may read it at any
      // moment after that.
      std::lock_guard<std::mutex> held(script_->mutex);
      script_->result = c.result;
      script_->answer = c.answers;
    }
    // The write succeeds in every row, because the failure belongs to the action and shows only in
    // the answer.
    EXPECT_EQ(WriteDone(c.code)->status, STATUS_SUCCESS);
    const HfpScoIndication answer = NextAnswer();
    EXPECT_EQ(answer.code, c.answer);
    EXPECT_EQ(answer.status, c.status);
    // One answer only: the next is the one queued now.
    ASSERT_EQ(ScoMgrHfpConnectRequest(Manager()), STATUS_SUCCESS);
    EXPECT_EQ(NextAnswer().code, HFP_SLC_CONNECT_REQ);
  }
}

// The exception to the rule that the manager answers for a silent channel: with
// STATUS_INSUFFICIENT_RESOURCES nothing is queued at all.
TEST_F(ScoManagerTest, NoMemoryFailureSendsNoAnswer) {
  {
    std::lock_guard<std::mutex> held(script_->mutex);
    script_->result = STATUS_INSUFFICIENT_RESOURCES;
    script_->answer = false;
  }
  WriteDone(HFP_SCO_CONNECT_REQ);
  {
    std::unique_lock<std::mutex> held(script_->mutex);
    // The write can complete before its work item has run. Without this wait the connect below
    // might be queued first, and the test would pass even if an answer still followed.
    ASSERT_TRUE(script_->changed.wait_for(held, kBound, [&] { return !script_->calls.empty(); }));
  }
  // The work item is over once its slot is free again; an answer after that
  // would be the connect's.
  Call* read = Read();
  EXPECT_EQ(ScoMgrHfpConnectRequest(Manager()), STATUS_SUCCESS);
  ASSERT_TRUE(read->Wait());
  EXPECT_EQ(read->Indication().code, HFP_SLC_CONNECT_REQ);
}

// One result can mean different things for different operations: STATUS_IO_TIMEOUT is a close
// timeout for a close but a plain failure for an open, and STATUS_PENDING counts as refused for
// both.
TEST_F(ScoManagerTest, AnswerStatusFollowsEachOperationsRefusals) {
  struct Case {
    ScoMgrAction action;
    kern::Status result;
    uint16_t status;
  };
  const Case cases[] = {
      {ScoMgrAction::OpenChannel, STATUS_SUCCESS, kScoAnswerSuccess},
      {ScoMgrAction::OpenChannel, STATUS_PENDING, kScoAnswerRefused},
      {ScoMgrAction::OpenChannel, STATUS_INVALID_BUFFER_SIZE, kScoAnswerRefused},
      {ScoMgrAction::OpenChannel, STATUS_UNSUCCESSFUL, kScoAnswerFailed},
      {ScoMgrAction::AcceptChannel, STATUS_INVALID_PARAMETER, kScoAnswerRefused},
      {ScoMgrAction::RegisterServer, STATUS_INVALID_PARAMETER, kScoAnswerFailed},
      {ScoMgrAction::RegisterServer, STATUS_NOT_SUPPORTED, kScoAnswerRefused},
      {ScoMgrAction::RegisterServer, STATUS_CONFLICTING_ADDRESSES, kScoAnswerRegisterConflict},
      {ScoMgrAction::UnregisterServer, STATUS_INSUFFICIENT_RESOURCES, kScoAnswerFailed},
      {ScoMgrAction::UnregisterServer, STATUS_INVALID_PARAMETER, kScoAnswerRefused},
      {ScoMgrAction::CloseChannel, STATUS_PENDING, kScoAnswerRefused},
      {ScoMgrAction::CloseChannel, STATUS_NOT_SUPPORTED, kScoAnswerFailed},
      {ScoMgrAction::CloseChannel, STATUS_IO_TIMEOUT, kScoAnswerCloseTimeout},
      {ScoMgrAction::FlushChannel, STATUS_DEVICE_NOT_CONNECTED, kScoAnswerFlushNotConnected},
      {ScoMgrAction::FlushChannel, STATUS_INSUFFICIENT_RESOURCES, kScoAnswerFailed},
      {ScoMgrAction::OpenChannel, STATUS_IO_TIMEOUT, kScoAnswerFailed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScoMgrAnswerStatus(c.action, c.result), c.status)
        << "action " << static_cast<unsigned>(c.action) << " result 0x" << std::hex << c.result;
  }
}

TEST_F(ScoManagerTest, WithoutAChannelHalfChannelRequestsAreRefused) {
  StopDevice();
  // The device is stopped first and started again afterwards, so that the new manager comes up
  // without a factory.
  ScoMgrSetChannelFactory(nullptr);
  StartDevice(kAudioGatewayServiceId);
  clock_.reset();
  WriteDone(HFP_SCO_ACCEPT_CONNECT_REQ);
  const HfpScoIndication answer = NextAnswer();
  EXPECT_EQ(answer.code, HFP_SCO_ACCEPT_CONNECT_CNF);
  EXPECT_EQ(answer.status, kScoAnswerRefused);
}

TEST_F(ScoManagerTest, TwoRequestSlotsAreSharedByReadsAndWrites) {
  Call* first = Read();
  Call* second = Read();
  EXPECT_EQ(first->dispatched, STATUS_PENDING);
  EXPECT_TRUE(first->Pending());
  EXPECT_TRUE(second->Pending());
  // Even a codec indication, which needs no channel operation, needs a request slot. With two
  // reads parked it is refused, and the codec staying 0 shows that it was not acted on.
  Call* third = Write(HFP_SCO_CODEC_IND, kRemote, 1, HFP_SCO_CODEC_MSBC);
  ASSERT_TRUE(third->Wait());
  EXPECT_EQ(third->status, STATUS_DATA_OVERRUN);
  EXPECT_EQ(third->bytes, 0u);
  EXPECT_EQ(Manager()->codec.load(), 0u);

  // A cancelled read frees its slot: the next write is taken and its answer
  // completes the read still parked.
  EXPECT_TRUE(kern::CancelRequest(first->irp));
  ASSERT_TRUE(first->Wait());
  EXPECT_EQ(first->status, STATUS_CANCELLED);
  EXPECT_EQ(first->bytes, 0u);
  EXPECT_EQ(WriteDone(HFP_SCO_CODEC_IND, kRemote, 1, HFP_SCO_CODEC_MSBC)->status, STATUS_SUCCESS);
  ASSERT_TRUE(second->Wait());
  EXPECT_EQ(second->Indication().code, HFP_SCO_CODEC_CNF);
  EXPECT_EQ(Manager()->codec.load(), HFP_SCO_CODEC_MSBC);
}

// Built by hand and not through Read, because the cancel flag has to be set after the request is
// allocated and before it is dispatched.
TEST_F(ScoManagerTest, ARequestCancelledBeforeItIsParkedCompletesCancelled) {
  auto call = std::make_unique<Call>(std::vector<uint8_t>(HFP_SCO_READ_BUFFER_SIZE));
  call->irp = kern::AllocateRequest(device_->stack_size);
  kern::StackLocation* next = kern::NextLocation(call->irp);
  next->major = kern::Major::Read;
  next->read_write.length = HFP_SCO_READ_BUFFER_SIZE;
  call->irp->system_buffer = call->buffer.data();
  kern::SetCompletionRoutine(call->irp, &Call::OnDone, call.get(), true, true, true);
  call->irp->cancel.store(true);
  // The dispatch still reports STATUS_PENDING; the cancellation shows only in the status that the
  // completion delivers.
  EXPECT_EQ(kern::CallDriver(device_, call->irp), STATUS_PENDING);
  ASSERT_TRUE(call->Wait());
  EXPECT_EQ(call->status, STATUS_CANCELLED);
  // Its slot is free: two more reads park.
  EXPECT_TRUE(Read()->Pending());
  EXPECT_TRUE(Read()->Pending());
}

TEST_F(ScoManagerTest, TenAnswersWaitInOrderAndTheEleventhIsLost) {
  // The address serves as a sequence number, since a codec answer carries the address of its own
  // request. The eleventh write succeeds as well, although its answer finds no room.
  for (uint64_t address = 1; address <= 11; ++address) {
    EXPECT_EQ(WriteDone(HFP_SCO_CODEC_IND, address, 1, HFP_SCO_CODEC_CVSD)->status, STATUS_SUCCESS);
  }
  EXPECT_EQ(ScoMgrQueuedAnswers(Manager()), kScoMgrMessages);
  for (uint64_t address = 1; address <= 10; ++address) {
    EXPECT_EQ(NextAnswer().address, address);
  }
  // Nothing is left to read, so this read stays parked, which shows that the answer for address 11
  // was dropped and not held back.
  Call* eleventh = Read();
  EXPECT_TRUE(eleventh->Pending());
  // The pool has room again.
  EXPECT_EQ(ScoMgrHfpDisconnectRequest(Manager()), STATUS_SUCCESS);
  ASSERT_TRUE(eleventh->Wait());
  EXPECT_EQ(eleventh->Indication().code, HFP_SLC_DISCONNECT_REQ);
  EXPECT_EQ(eleventh->Indication().address, kRemote);
}

// Answers queued together come in their order, each behind what was queued
// before; one that finds no room is lost and reported, and those before it
// stay queued.
TEST_F(ScoManagerTest, AnswersQueuedTogetherComeInTheirOrderAndALostOneIsReported) {
  // Not 0, so that the first pair's disconnect can be told from the second pair's, which carries
  // 0.
  const uint16_t kStatus = 0xEE;
  // With room for ten answers this queues seven and leaves three. The first pair below takes two,
  // the first entry of the second pair takes the last one, and its second entry is lost.
  for (uint64_t address = 1; address <= kScoMgrMessages - 3; ++address) {
    EXPECT_EQ(WriteDone(HFP_SCO_CODEC_IND, address, 1, HFP_SCO_CODEC_CVSD)->status, STATUS_SUCCESS);
  }
  EXPECT_EQ(
      ScoMgrQueueAnswersTogether(
          Manager(), {{HFP_SCO_AUDIO_RELEASED_IND, 0}, {HFP_SCO_REMOTE_DISCONNECT_IND, kStatus}},
          kRemote),
      STATUS_SUCCESS);
  EXPECT_EQ(ScoMgrQueueAnswersTogether(
                Manager(), {{HFP_SCO_AUDIO_RELEASED_IND, 0}, {HFP_SCO_REMOTE_DISCONNECT_IND, 0}},
                kRemote),
            kScoMgrNoAnswer);
  EXPECT_EQ(ScoMgrQueuedAnswers(Manager()), kScoMgrMessages);
  for (uint64_t address = 1; address <= kScoMgrMessages - 3; ++address) {
    EXPECT_EQ(NextAnswer().address, address);
  }
  for (const auto& [code, status] :
       std::vector<std::pair<uint32_t, uint16_t>>{{HFP_SCO_AUDIO_RELEASED_IND, 0},
                                                  {HFP_SCO_REMOTE_DISCONNECT_IND, kStatus},
                                                  {HFP_SCO_AUDIO_RELEASED_IND, 0}}) {
    const HfpScoIndication answer = NextAnswer();
    EXPECT_EQ(answer.code, code);
    EXPECT_EQ(answer.status, status);
    EXPECT_EQ(answer.address, kRemote);
  }
}

TEST_F(ScoManagerTest, ServiceLevelRequestsAndAcceptsReachTheService) {
  // The call queues this request itself, while the accept below is answered from a work item, so
  // the connect request is the first to be read.
  EXPECT_EQ(ScoMgrHfpConnectRequest(Manager()), STATUS_SUCCESS);
  // Kind 3 is out of range and must queue nothing; otherwise its answer would turn up among the
  // two read below.
  EXPECT_EQ(ScoMgrHfpRequest(static_cast<ScoMgrHfpRequestKind>(3), Manager()),
            STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(ScoMgrQueueAction(Manager(), ScoMgrAction::AcceptChannel, 0, kRemote));
  HfpScoIndication answer = NextAnswer();
  EXPECT_EQ(answer.code, HFP_SLC_CONNECT_REQ);
  EXPECT_EQ(answer.address, kRemote);
  answer = NextAnswer();
  EXPECT_EQ(answer.code, HFP_SCO_REMOTE_CONNECT_IND);
  EXPECT_EQ(answer.address, kRemote);
  EXPECT_EQ(answer.status, kScoAnswerSuccess);
  std::lock_guard<std::mutex> held(script_->mutex);
  ASSERT_EQ(script_->calls.size(), 1u);
  EXPECT_EQ(script_->calls[0].action, ScoMgrAction::AcceptChannel);
  EXPECT_EQ(script_->calls[0].remote, kRemote);
}

// Each event is answered before the next one is set, so the order of the two requests does not
// depend on which event the engine looks at first.
TEST_F(ScoManagerTest, TheEnginesReconnectAndDisconnectAskTheService) {
  Engine()->reconnect.Set();
  HfpScoIndication answer = NextAnswer();
  EXPECT_EQ(answer.code, HFP_SLC_CONNECT_REQ);
  EXPECT_EQ(answer.address, kRemote);
  Engine()->disconnect.Set();
  answer = NextAnswer();
  EXPECT_EQ(answer.code, HFP_SLC_DISCONNECT_REQ);
  EXPECT_EQ(answer.address, kRemote);
}

// The disconnect asked as the device leaves full power reaches the service
// when the service reads it before the return; one that has not reached the
// service by the return, whether the engine has not acted on it yet or its
// answer still waits for a read, is withdrawn: the service brings the link
// back then, and the request would take the new link down. A disconnect
// asked at full power still goes out.
TEST_F(ScoManagerTest, APowerDownsDisconnectNotReadByTheReturnIsWithdrawn) {
  // The fixture's device is replaced by one whose engine acts only when the test calls
  // HfpEngineRunPending. The switch is turned off again right after the start, so it does not stay
  // on for later devices.
  StopDevice();
  HfpSetEngineStepsByCaller(true);
  StartDevice(kAudioGatewayServiceId);
  HfpSetEngineStepsByCaller(false);
  clock_.reset();
  const auto power = [this](kern::port::DevicePowerState state) {
    return kern::port::ChangeDevicePower(device_, state);
  };
  using kern::port::DevicePowerState;
  // First round: the engine acts and the service reads the disconnect while the device is still in
  // D3, so there is nothing left to withdraw at D0.
  ASSERT_EQ(power(DevicePowerState::D3), STATUS_SUCCESS);
  HfpEngineRunPending(Engine());
  EXPECT_EQ(NextAnswer().code, HFP_SLC_DISCONNECT_REQ);
  ASSERT_EQ(power(DevicePowerState::D0), STATUS_SUCCESS);
  HfpEngineRunPending(Engine());

  // With engine_acted true, the return to D0 has to take a queued answer back out. With false, it
  // has to withdraw the request before the engine has seen it.
  for (const bool engine_acted : {true, false}) {
    SCOPED_TRACE(engine_acted ? "queued, not read" : "not acted on");
    ASSERT_EQ(power(DevicePowerState::D3), STATUS_SUCCESS);
    if (engine_acted) {
      HfpEngineRunPending(Engine());
      EXPECT_EQ(ScoMgrQueuedAnswers(Manager()), 1u);
    }
    ASSERT_EQ(power(DevicePowerState::D0), STATUS_SUCCESS);
    // Gives the engine a chance to act on a disconnect left over from D3; without this step the
    // empty queue would prove nothing for the second case.
    HfpEngineRunPending(Engine());
    EXPECT_EQ(ScoMgrQueuedAnswers(Manager()), 0u);
  }

  Engine()->disconnect.Set();
  HfpEngineRunPending(Engine());
  EXPECT_EQ(NextAnswer().code, HFP_SLC_DISCONNECT_REQ);
}

TEST_F(ScoManagerTest, RemovalWaitsForWorkInFlightAndCancelsParkedReads) {
  {
    std::lock_guard<std::mutex> held(script_->mutex);
    // Closed before the write goes out, or the register could pass the gate before the test looks.
    script_->gate_open = false;
    script_->answer = false;  // the register sends nothing: the read stays parked
  }
  Call* parked = Read();
  Call* accept = WriteDone(HFP_SCO_ACCEPT_CONNECT_REQ);
  EXPECT_EQ(accept->status, STATUS_SUCCESS);
  ASSERT_TRUE(script_->WaitAtGate()) << "the register never started";
  // The removal needs its own thread: it waits for the register, and only this thread can let the
  // register go by opening the gate.
  std::thread removal([this] { StopDevice(); });
  // The register operation is held in its work item while the device goes.
  script_->OpenGate();
  removal.join();
  // Checked without a wait, because the removal must have completed the parked read by the time it
  // returns.
  EXPECT_TRUE(parked->done.IsSignalled());
  EXPECT_EQ(parked->status, STATUS_CANCELLED);
  std::lock_guard<std::mutex> held(script_->mutex);
  EXPECT_TRUE(script_->register_finished);
}

TEST_F(ScoManagerTest, ReadsAndWritesAfterTheManagerEndedAreNotReady) {
  // Kept so that the pointer can be put back at the end and TearDown removes the device with its
  // manager in place.
  ScoMgrContext* manager = Manager();
  // The lower-stack library ends the manager through its hook; the device
  // itself stays until the removal.
  ExtensionOf(device_)->sco_manager.store(nullptr);
  for (kern::Major major : {kern::Major::Read, kern::Major::Write}) {
    Call* call = Send(major, std::vector<uint8_t>(HFP_SCO_READ_BUFFER_SIZE));
    ASSERT_TRUE(call->Wait());
    EXPECT_EQ(call->status, kern::STATUS_DEVICE_NOT_READY);
  }
  ExtensionOf(device_)->sco_manager.store(manager);
}

}  // namespace
}  // namespace qev::hfp
