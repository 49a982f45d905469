// The hands-free audio driver's test and tuning controls during a call,
// sent as a test tool would send them: from this process or with
// qev_hfp_control, through the driver's device in the running service
// program, while a phone played by peer_sim speaks mSBC and an application
// answered through the client library, or while a headset played by peer_sim
// talks CVSD. What the controls do shows in the driver's trace (verbose level):
// every frame the concealment sees while its dump count runs is dumped in
// order ("PLCgudprt", "PLCbadprt", then "PLC hist in"), and every concealed
// frame says so with its band ("PLC comp mSBC", "PLC comp CVSD"). The band
// switch is also sent to a headset's device, in the audio-gateway role.
#include <qev_client_sdk.h>
#include <sys/un.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/interfaces/qevhfp.h"
#include "platform/kernel/ks.h"
#include "platform/os/bytes.h"
#include "platform/os/devio.h"
#include "platform/os/devio_remote.h"
#include "platform/os/pipe.h"
#include "platform/os/service_classes.h"
#include "platform/sim/bt_peer_interfaces.h"
#include "tests/end_to_end/answered_call.h"
#include "tests/end_to_end/app_events.h"
#include "tests/end_to_end/headset_fixture.h"
#include "tests/end_to_end/muted_call.h"
#include "tests/end_to_end/other_user.h"
#include "tests/end_to_end/phone_scripts.h"
#include "tests/end_to_end/service_program.h"
#include "tests/end_to_end/voice_files.h"

namespace {

using qev_testing::Events;
using qev_testing::MatchedWindows;
using qev_testing::ServiceLevelConnection;
namespace devio = plat::devio;
namespace ks = plat::kernel::ks;

// The audio property set and its mute, as an audio client names them.
const plat::Guid kAudioProperties{
    0x45FFAAA0, 0x6E1B, 0x11D0, {0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
constexpr uint32_t kAudioMute = 3;

constexpr uint32_t kDumpedFrames = 24;

// One letter per traced event, in order: each line of the service's output
// that holds one of the marks' texts gives that mark's letter.
struct Mark {
  const char* text;
  char letter;
};
template <size_t N>
std::string TracedEvents(const std::string& output, const Mark (&marks)[N]) {
  std::string events;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    for (const Mark& m : marks) {
      if (line.find(m.text) != std::string::npos) {
        events.push_back(m.letter);
        break;
      }
    }
  }
  return events;
}

// The concealment: G a good frame dumped, B a concealed frame dumped, | the
// history dump that ends a dump count, c a concealed wide-band frame, n a
// concealed narrow-band frame.
std::string ConcealmentEvents(const std::string& output) {
  static const Mark kMarks[] = {
      {"PLCgudprt[  0]", 'G'}, {"PLCbadprt[  0]", 'B'}, {"PLC hist in[  0]", '|'},
      {"PLC comp mSBC", 'c'},  {"PLC LOST mSBC", 'c'},  {"PLC comp CVSD", 'n'},
      {"PLC LOST CVSD", 'n'},
  };
  return TracedEvents(output, kMarks);
}

// The system's power events as the service handles them (S the suspend, R
// the resume) and what the driver does on its side: the MPC codes it sends
// the other audio profile (3 hands-free audio off, 4 on, 8 the other
// profile's state asked) and D the link's disconnection that leaving full
// power asks of the SCO manager.
std::string PowerEvents(const std::string& output) {
  static const Mark kMarks[] = {
      {"OnPowerEvent type = 0x4", 'S'}, {"OnPowerEvent type = 0x7", 'R'},
      {"qevhfp: MPC code 3 sent", '3'}, {"qevhfp: MPC code 4 sent", '4'},
      {"qevhfp: MPC code 8 sent", '8'}, {"qevhfp: disconnect asked of the SCO manager", 'D'},
  };
  return TracedEvents(output, kMarks);
}

// A u32 control on a driver's device, as a test tool sends it.
uint32_t SetControl(devio::Handle device, uint32_t code, uint32_t value) {
  uint8_t input[4];
  plat::bytes::StoreLe32(input, value);
  uint32_t bytes = 0;
  return devio::DeviceIoControl(device, code, input, sizeof input, nullptr, 0, &bytes, nullptr);
}

class DriverControlsTest : public qev_testing::AnsweredCallTest {
 protected:
  // The engine's trace of the filter's streams, both running.
  static constexpr const char* kStreamsRun = "qevhfp: streams 2 with link";

  void TearDown() override {
    if (device_ != 0) devio::CloseHandle(device_);
    AnsweredCallTest::TearDown();
  }
  void Go(int phase) const { std::ofstream(File("go" + std::to_string(phase))).flush(); }

  // The driver's device of the phone, as a tool opens it: by its interface
  // path. The handle is also the driver's wave filter.
  void OpenDevice() {
    const std::wstring path = plat::bt_peer_interfaces::InterfacePath(
        kPhone, plat::service_class::kHandsFreeAudioGateway);
    ASSERT_EQ(
        devio::CreateFile(path, devio::kGenericRead | devio::kGenericWrite, 0, false, &device_), 0u)
        << ServiceOutput();
  }
  // A u32 control on the driver's device.
  uint32_t Set(uint32_t code, uint32_t value) const { return SetControl(device_, code, value); }
  // Sets the mute of the filter's node `node` (0 the capture path, 1 the
  // render path) as an audio client does: a property request on the
  // filter's handle.
  uint32_t Mute(uint32_t node, uint32_t muted) {
    std::vector<uint8_t> instance(8, 0);  // channel 0
    const std::vector<uint8_t> input =
        ks::PropertyInput(kAudioProperties, kAudioMute, ks::KSPROPERTY_TYPE_SET, node, instance);
    uint8_t value[4];
    plat::bytes::StoreLe32(value, muted);
    uint32_t bytes = 0;
    return devio::DeviceIoControl(device_, ks::IOCTL_KS_PROPERTY, input.data(),
                                  static_cast<uint32_t>(input.size()), value, sizeof value, &bytes,
                                  nullptr);
  }
  // Waits (bounded) until the service has traced `text` `times` times.
  bool Traced(const std::string& text, size_t times) {
    return service_->WaitForOutputTimes(text, times, 20000);
  }

  devio::Handle device_ = 0;
};

// Loss interval 4: every fourth frame of the phone's voice is concealed;
// 0 ends it; the narrow-band switch makes the decoder take the link's audio
// as narrow band, and a value of 2 is refused.
TEST_F(DriverControlsTest, TheLossIntervalAndTheBandSwitchActOnThePhonesVoice) {
  for (int phase = 1; phase <= 3; ++phase) {
    qev_testing::WriteWav(File("speech" + std::to_string(phase) + ".wav"), 16000,
                          qev_testing::SpeechLike(16000, 1.0, 10.0 * phase));
  }
  std::string script;
  for (int phase = 1; phase <= 3; ++phase) {
    const std::string n = std::to_string(phase);
    script +=
        "wait-file " + File("go" + n) + "\naudio-send msbc " + File("speech" + n + ".wav") + "\n";
  }
  script +=
      "sco-close\n"
      "expect AT+CHUP\\r\n"
      "send \\r\\nOK\\r\\n\\r\\n+CIEV: 2,0\\r\\n\n"
      "expect-closed\n";
  ASSERT_NO_FATAL_FAILURE(StartAnsweredCall(
      "2", script, {"QEV_HFP_TRACE_LEVEL=5", "QEV_HFP_CAPTURE=wav:" + File("capture.wav")}));
  Events& events = Events::Instance();

  ASSERT_NO_FATAL_FAILURE(OpenDevice());
  uint8_t role[4] = {};
  uint32_t bytes = 0;
  ASSERT_EQ(
      devio::DeviceIoControl(device_, IOCTL_HFP_GET_ROLE, nullptr, 0, role, 4, &bytes, nullptr),
      0u);
  EXPECT_EQ(plat::bytes::LoadLe32(role), HFP_DRIVER_ROLE_HANDS_FREE);

  // Wide band with concealment, every fourth frame lost, the next frames dumped.
  ASSERT_EQ(Set(IOCTL_HFP_ENABLE_WBS_PLC, 1), 0u);
  ASSERT_EQ(Set(IOCTL_HFP_SET_LOSS_INTERVAL, 4), 0u);
  ASSERT_EQ(Set(IOCTL_HFP_SET_PLC_DUMP_COUNT, kDumpedFrames), 0u);
  Go(1);
  ASSERT_TRUE(Traced("PLC hist in[  0]", 1)) << ServiceOutput();
  // No more losses; the next frames dumped.
  ASSERT_EQ(Set(IOCTL_HFP_SET_LOSS_INTERVAL, 0), 0u);
  ASSERT_EQ(Set(IOCTL_HFP_SET_PLC_DUMP_COUNT, kDumpedFrames), 0u);
  Go(2);
  ASSERT_TRUE(Traced("PLC hist in[  0]", 2)) << ServiceOutput();
  // Narrow band, losses again.
  EXPECT_EQ(Set(IOCTL_HFP_ENABLE_WBS_PLC, 2), plat::ERROR_INVALID_PARAMETER);
  ASSERT_EQ(Set(IOCTL_HFP_ENABLE_NBS_PLC, 1), 0u);
  ASSERT_EQ(Set(IOCTL_HFP_SET_LOSS_INTERVAL, 4), 0u);
  Go(3);
  ASSERT_TRUE(Traced("PLC comp CVSD", 1)) << ServiceOutput();
  const std::string trace = ServiceOutput();
  EXPECT_EQ(devio::CloseHandle(device_), 0u);
  device_ = 0;

  ASSERT_TRUE(events.WaitFor(109, nullptr, std::chrono::seconds(30))) << ServiceOutput();
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpHangup()) << ServiceOutput();
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpDisconnect()) << ServiceOutput();
  ASSERT_TRUE(phone_->Wait());
  EXPECT_EQ(0, phone_->ExitCode()) << ServiceOutput();
  StopService();

  const std::string seen = ConcealmentEvents(trace);
  const size_t first_end = seen.find('|');
  const size_t second_end = seen.find('|', first_end + 1);
  ASSERT_NE(second_end, std::string::npos) << seen;
  // Three good frames, then a concealed one, from the first frame on.
  std::string every_fourth;
  for (uint32_t i = 0; i < kDumpedFrames / 4; ++i) every_fourth += "GGGBc";
  every_fourth.pop_back();  // the last concealment is traced after the history
  EXPECT_EQ(seen.substr(0, first_end), every_fourth) << seen;
  // After 0: the rest of the first speech's losses (up to the controls), then
  // only good frames.
  std::string after_zero = seen.substr(first_end + 1, second_end - first_end - 1);
  after_zero.erase(0, after_zero.find_first_not_of('c'));
  EXPECT_EQ(after_zero, std::string(kDumpedFrames, 'G')) << seen;
  // Narrow band: the concealed frames are narrow band's, and no wide-band
  // frame is concealed any more.
  const std::string narrow = seen.substr(second_end + 1);
  EXPECT_EQ(narrow.find('c'), std::string::npos) << seen;
  EXPECT_NE(narrow.find('n'), std::string::npos) << seen;
}

// The system's suspend and resume during a call, as a person raises them on
// the service (SIGUSR1, SIGUSR2). The call's endpoints run the filter's
// streams, which tells the other audio profile that hands-free audio is on.
// Once the service has handled the suspend,
// the phone's driver device leaves full power: it asks for the link's
// disconnection and tells the other audio profile that hands-free audio is
// off. Back at full power, before the service hears of the resume, it tells
// its state again and asks for the other profile's. The service then
// connects to the phone again by itself, and the link stays: the driver's
// request came when the link was already down.
TEST_F(DriverControlsTest, ASuspendAndResumeDuringACallTellTheOtherProfile) {
  ASSERT_NO_FATAL_FAILURE(StartAnsweredCall(
      "2", "expect-closed\n" + ServiceLevelConnection() + "expect-closed\nlisten 9\naccept 9\n",
      {"QEV_HFP_TRACE_LEVEL=5"}));
  ASSERT_TRUE(Traced(kStreamsRun, 1)) << ServiceOutput();
  ASSERT_TRUE(service_->Signal(SIGUSR1));
  ASSERT_TRUE(Traced("disconnect asked of the SCO manager", 1)) << ServiceOutput();
  // The system sleeps until the link is down (the application hears of it).
  ASSERT_TRUE(Events::Instance().WaitFor(3)) << ServiceOutput();
  ASSERT_TRUE(service_->Signal(SIGUSR2));
  ASSERT_TRUE(Traced("OnPowerEvent type = 0x7", 1)) << ServiceOutput();
  // The driver's request to drop the link either reached the profile while
  // the link was down, or had not reached it yet and the return to full
  // power withdrew it.
  ASSERT_TRUE(
      service_->WaitForOutputTimes("HF profile cannot be disconnected from state 0x4", 1, 20000) ||
      service_->WaitForOutputTimes("disconnect asked on leaving full power withdrawn by the return",
                                   1, 0))
      << ServiceOutput();
  // Connected again, up to the last of the connection's queries.
  ASSERT_TRUE(Traced("received HFP_UNIT_SEND_BTRH_CNF.", 2)) << ServiceOutput();
  const std::string seen = PowerEvents(ServiceOutput());
  // The reconnection's completion reaches the library before this answer,
  // so it cannot be taken for the disconnection's.
  uint32_t version = 0;
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileVersion(1, &version));
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpDisconnect()) << ServiceOutput();
  // The line may follow the answer; one look at the output once it came.
  ASSERT_TRUE(Traced("Performing S0 HFP HF disconnect", 1)) << ServiceOutput();
  const std::string output = ServiceOutput();
  EXPECT_EQ(output.find("Performing S0 HFP HF disconnect"),
            output.rfind("Performing S0 HFP HF disconnect"))
      << "only the application's disconnect" << output;
  phone_->Terminate();
  ASSERT_TRUE(phone_->Wait());
  EXPECT_EQ(0, phone_->ExitCode()) << ServiceOutput();
  StopService();

  // On during the call (once for each stream's run the engine sees); from the suspend to the
  // resume, in order: off (leaving full power), then off and the question (back at full power). The
  // endpoints' streams still run then (their channel closes with the service's reconnection), so
  // the engine may tell "on" again before the service hears of the resume or after it. The engine's
  // disconnection runs on its own thread, so it only has to come after the suspend.
  const size_t suspend = seen.find('S');
  ASSERT_NE(suspend, std::string::npos) << seen;
  const std::string during = seen.substr(0, suspend);
  EXPECT_FALSE(during.empty()) << seen;
  EXPECT_EQ(during.find_first_not_of('4'), std::string::npos) << seen;
  std::string told = seen.substr(suspend, seen.find('R') + 1 - suspend);
  EXPECT_NE(told.find('D'), std::string::npos) << seen;
  std::erase(told, 'D');
  // A stream's run the engine saw just before the suspend may still tell "on"
  // once before the engine's "off".
  if (told.starts_with("S4")) told.erase(1, 1);
  EXPECT_TRUE(told == "S338R" || told == "S3384R") << seen;
}

// The filter's mutes during a call, set from this process as an audio client
// sets them (muted_call.h). The phone speaks three times, each time followed
// by its speaker gain (which tells this test it has finished).
TEST_F(DriverControlsTest, MutedPathsGiveSilenceAndTheUnmuteLiveAudio) {
  const qev_testing::MutedCall call(16000);
  std::string script = "audio-record msbc " + File("heard.wav") + "\n";
  for (int phase = 0; phase < 3; ++phase) {
    const std::string file = File("speech" + std::to_string(phase) + ".wav");
    qev_testing::WriteWav(file, call.rate, call.Said(phase));
    if (phase != 0) script += "wait-file " + File("go" + std::to_string(phase)) + "\n";
    script += "audio-send msbc " + file + "\nsend \\r\\n+VGS: 9\\r\\n\n";
  }
  script +=
      "sco-close\n"
      "expect AT+CHUP\\r\n"
      "send \\r\\nOK\\r\\n\\r\\n+CIEV: 2,0\\r\\n\n"
      "expect-closed\n";
  // The render file's speech lasts longer than the call.
  qev_testing::WriteWav(File("render.wav"), call.rate, qev_testing::CallRenderSpeech(call.rate));
  const std::string capture = File("capture.wav");
  ASSERT_NO_FATAL_FAILURE(StartAnsweredCall(
      "2", script, {"QEV_HFP_CAPTURE=wav:" + capture, "QEV_HFP_RENDER=wav:" + File("render.wav")}));
  ASSERT_NO_FATAL_FAILURE(OpenDevice());
  Events& events = Events::Instance();

  ASSERT_TRUE(events.WaitForCount(36, 1)) << ServiceOutput();
  ASSERT_EQ(Mute(0, 1), 0u) << ServiceOutput();
  ASSERT_EQ(Mute(1, 1), 0u) << ServiceOutput();
  const size_t muted_at = qev_testing::WavSamplesSoFar(capture);
  Go(1);
  ASSERT_TRUE(events.WaitForCount(36, 2)) << ServiceOutput();
  ASSERT_EQ(Mute(0, 0), 0u) << ServiceOutput();
  ASSERT_EQ(Mute(1, 0), 0u) << ServiceOutput();
  const size_t unmuted_at = qev_testing::WavSamplesSoFar(capture);
  Go(2);
  ASSERT_TRUE(events.WaitForCount(36, 3)) << ServiceOutput();
  ASSERT_TRUE(events.WaitFor(109)) << ServiceOutput();
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpHangup()) << ServiceOutput();
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpDisconnect()) << ServiceOutput();
  ASSERT_TRUE(phone_->Wait());
  EXPECT_EQ(0, phone_->ExitCode()) << ServiceOutput();
  StopService();
  qev_testing::ExpectMutedPhaseSilentBothWays(
      call, qev_testing::ReadWavSamples(capture), qev_testing::ReadWavSamples(File("heard.wav")),
      muted_at, unmuted_at, qev_testing::VoiceCountLines(ServiceOutput()));
}

// ---- A headset's call --------------------------------------------------------------

// The CVSD headset of the service's default audio-gateway role, its voice
// between the headset and the endpoint's WAV files.
class HeadsetControlsTest : public qev_testing::HeadsetProgramTest {
 protected:
  static constexpr uint64_t kHeadset = 0x665544332211ull;
  static constexpr uint32_t kRate = 8000;

  void TearDown() override {
    if (device_ != 0) devio::CloseHandle(device_);
    HeadsetProgramTest::TearDown();
  }
  std::string File(const std::string& name) const { return state_root_ + "/" + name; }
  void Go(const std::string& name) const { std::ofstream(File(name)).flush(); }

  // The service with the endpoints on WAV files, the render file's speech
  // longer than the call.
  void StartServiceWithEndpoints() {
    qev_testing::WriteWav(File("render.wav"), kRate, qev_testing::CallRenderSpeech(kRate));
    StartService(
        {"QEV_HFP_CAPTURE=wav:" + File("capture.wav"), "QEV_HFP_RENDER=wav:" + File("render.wav")});
  }
  // The headset's service-level connection offering CVSD alone; then, once
  // the file `go` appears (the gateway has asked for the voice link), it
  // records what it hears and opens its voice link.
  std::string CallScript(const std::string& go) const {
    return "timeout 30000\n" + qev_testing::HeadsetServiceLevelScript("191", "1", "1") +
           "wait-file " + File(go) + "\naudio-record cvsd " + File("heard.wav") + "\nsco-open\n";
  }
  // Lets the headset open its link once the gateway has asked for it. Its
  // side comes up only after the request, which therefore always waits for
  // it: the voice-link peer says "open asked for" in every order.
  void GoWhenAsked(const std::string& go) {
    ASSERT_TRUE(service_->WaitForOutput("voice link: open asked for 665544332211"))
        << ServiceOutput();
    Go(go);
  }
  // qev_hfp_control with `args` after the headset's address; its exit code.
  int Control(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {qev_testing::kHeadsetAddress};
    argv.insert(argv.end(), args.begin(), args.end());
    qev_testing::ChildProcess tool(
        QEV_HFP_CONTROL_PROGRAM, argv,
        qev_testing::EnvironmentWith(
            {"QEV_ROOT=" + state_root_, "QEV_RUNTIME_DIR=" + runtime_dir_}));
    const int code = tool.Wait();
    tool_output_ += tool.output();
    return code;
  }
  // The headset's device as a tool opens it: by its interface path.
  void OpenDevice() {
    const std::wstring path =
        plat::bt_peer_interfaces::InterfacePath(kHeadset, plat::service_class::kHandsFree);
    ASSERT_EQ(
        devio::CreateFile(path, devio::kGenericRead | devio::kGenericWrite, 0, false, &device_), 0u)
        << ServiceOutput();
  }
  // The driver's power-interrupted flag, which the read clears.
  uint32_t PowerInterrupted() {
    uint8_t value[4] = {};
    uint32_t bytes = 0;
    EXPECT_EQ(devio::DeviceIoControl(device_, QEV_IOCTL_HFP_GET_POWER_INTERRUPTED, nullptr, 0,
                                     value, sizeof value, &bytes, nullptr),
              0u);
    EXPECT_EQ(bytes, 4u);
    return plat::bytes::LoadLe32(value);
  }
  devio::Handle device_ = 0;
  std::string tool_output_;
};

// qev_hfp_control tells its two refusals of an open apart: a running
// service without the headset's device, and no service at all on the
// runtime directory (which once read as a missing device too).
TEST_F(HeadsetControlsTest, TheToolSaysWhetherTheServiceRunsOrTheDeviceIsMissing) {
  StartService();
  EXPECT_EQ(Control({"role"}), 1) << tool_output_;
  EXPECT_NE(tool_output_.find("no hands-free device of 66:55:44:33:22:11 in the service"),
            std::string::npos)
      << tool_output_;
  StopService();
  tool_output_.clear();
  EXPECT_EQ(Control({"role"}), 1) << tool_output_;
  EXPECT_NE(
      tool_output_.find("the service is not running on the runtime directory " + runtime_dir_),
      std::string::npos)
      << tool_output_;
}

// The filter's mutes during a headset's narrow-band call, set with
// qev_hfp_control (muted_call.h). The headset speaks three times, each time
// followed by a query of its operator, which the service's relay traces
// (which tells this test it has finished).
TEST_F(HeadsetControlsTest, MutedPathsGiveSilenceBothWaysOnANarrowBandCall) {
  const qev_testing::MutedCall call(kRate);
  std::string script = CallScript("go0");
  for (int phase = 0; phase < 3; ++phase) {
    const std::string file = File("speech" + std::to_string(phase) + ".wav");
    qev_testing::WriteWav(file, call.rate, call.Said(phase));
    if (phase != 0) script += "wait-file " + File("go" + std::to_string(phase)) + "\n";
    script += "audio-send cvsd " + file +
              "\nsend AT+COPS?\\r\nexpect \\r\\n+COPS: 0,0,0\\r\\n\nexpect \\r\\nOK\\r\\n\n";
  }
  script += "sco-close\nclose\n";
  ASSERT_NO_FATAL_FAILURE(StartServiceWithEndpoints());
  headset_ = StartHeadset(script);
  ASSERT_NO_FATAL_FAILURE(GoWhenAsked("go0"));
  const std::string capture = File("capture.wav");
  const char* const kSaid = "Received data over socket: AT+COPS?";

  ASSERT_TRUE(service_->WaitForOutputTimes(kSaid, 1)) << ServiceOutput();
  ASSERT_EQ(Control({"mute", "capture", "1"}), 0) << tool_output_;
  ASSERT_EQ(Control({"mute", "render", "1"}), 0) << tool_output_;
  const size_t muted_at = qev_testing::WavSamplesSoFar(capture);
  Go("go1");
  ASSERT_TRUE(service_->WaitForOutputTimes(kSaid, 2)) << ServiceOutput();
  ASSERT_EQ(Control({"mute", "capture", "0"}), 0) << tool_output_;
  ASSERT_EQ(Control({"mute", "render", "0"}), 0) << tool_output_;
  const size_t unmuted_at = qev_testing::WavSamplesSoFar(capture);
  Go("go2");
  ASSERT_TRUE(headset_->Wait());
  EXPECT_EQ(0, headset_->ExitCode()) << ServiceOutput();
  EXPECT_TRUE(service_->WaitForOutput("voice link: lost with 665544332211")) << ServiceOutput();
  StopService();
  EXPECT_NE(tool_output_.find("mute capture 1: done"), std::string::npos) << tool_output_;
  qev_testing::ExpectMutedPhaseSilentBothWays(
      call, qev_testing::ReadWavSamples(capture), qev_testing::ReadWavSamples(File("heard.wav")),
      muted_at, unmuted_at, qev_testing::VoiceCountLines(ServiceOutput()));
}

// The system's suspend during a headset's narrow-band call, as a person
// raises it on the service (SIGUSR1): the service drops the headset's
// connection, then the device leaves full power while the call's streams
// run, which sets the power-interrupted flag (read once, then cleared), and
// ends the voice link. The headset has spoken and stays until the end.
TEST_F(HeadsetControlsTest, ASuspendDuringANarrowBandCallSetsThePowerInterruptedFlag) {
  qev_testing::WriteWav(File("speech.wav"), kRate, qev_testing::SpeechLike(kRate, 0.5, 0));
  ASSERT_NO_FATAL_FAILURE(StartServiceWithEndpoints());
  headset_ = StartHeadset(CallScript("go") + "audio-send cvsd " + File("speech.wav") +
                          "\nsend AT+COPS?\\r\nexpect \\r\\n+COPS: 0,0,0\\r\\n\n"
                          "wait-file " +
                          File("end") + "\n");
  ASSERT_NO_FATAL_FAILURE(GoWhenAsked("go"));
  ASSERT_TRUE(service_->WaitForOutput("Received data over socket: AT+COPS?")) << ServiceOutput();
  ASSERT_NO_FATAL_FAILURE(OpenDevice());
  EXPECT_EQ(PowerInterrupted(), 0u);
  ASSERT_TRUE(service_->Signal(SIGUSR1));
  ASSERT_TRUE(service_->WaitForOutput("voice link: closed to 665544332211")) << ServiceOutput();
  EXPECT_EQ(PowerInterrupted(), 1u) << ServiceOutput();
  EXPECT_EQ(PowerInterrupted(), 0u);
  ASSERT_TRUE(service_->Signal(SIGUSR2));
  ASSERT_TRUE(service_->WaitForOutput("OnPowerEvent type = 0x7")) << ServiceOutput();
  Go("end");
  ASSERT_TRUE(headset_->Wait());
  StopService();
}

// ---- A headset's device ----------------------------------------------------------

// The service in its default audio-gateway role with a headset played by
// peer_sim that never negotiates a codec, so nothing but the band switch
// sets the band.
class HeadsetBandSwitchTest : public qev_testing::HeadsetProgramTest {
 protected:
  std::string File(const std::string& name) const { return state_root_ + "/" + name; }
};

// The band switch on the headset's device, sent before the service-level
// connection is complete, makes the call that follows wide band as a codec
// selection of mSBC would: the link is asked for in mSBC, the endpoints run
// at 16 kHz and the voice goes both ways in mSBC frames.
TEST_F(HeadsetBandSwitchTest, TheBandSwitchSetsTheCodecAndTheFormatsOfTheNextCall) {
  constexpr uint32_t kRate = 16000;
  const std::vector<int16_t> render = qev_testing::SpeechLike(kRate, 1.0, 35);
  const std::vector<int16_t> speech = qev_testing::SpeechLike(kRate, 1.5, 0);
  qev_testing::WriteWav(File("render.wav"), kRate, render);
  qev_testing::WriteWav(File("speech.wav"), kRate, speech);
  StartService(
      {"QEV_HFP_CAPTURE=wav:" + File("capture.wav"), "QEV_HFP_RENDER=wav:" + File("render.wav")});
  // The headset holds its event reporting, the connection's last step,
  // until the switch was sent.
  std::string script = qev_testing::HeadsetServiceLevelScript("63", nullptr, nullptr);
  script.insert(script.find("send AT+CMER"), WaitForGo());
  headset_ =
      StartHeadset("timeout 30000\n" + script + "audio-record msbc " + File("heard.wav") +
                   "\nsco-open\naudio-send msbc " + File("speech.wav") + "\nsco-close\nclose\n");
  ASSERT_TRUE(service_->WaitForOutput("Received data over socket: AT+CIND?")) << ServiceOutput();

  devio::Handle device = 0;
  ASSERT_EQ(devio::CreateFile(plat::bt_peer_interfaces::InterfacePath(
                                  0x665544332211ull, plat::service_class::kHandsFree),
                              devio::kGenericRead | devio::kGenericWrite, 0, false, &device),
            0u)
      << ServiceOutput();
  EXPECT_EQ(SetControl(device, IOCTL_HFP_ENABLE_WBS_PLC, 2), plat::ERROR_INVALID_PARAMETER);
  const uint32_t switched = SetControl(device, IOCTL_HFP_ENABLE_WBS_PLC, 1);
  EXPECT_EQ(devio::CloseHandle(device), 0u);
  ASSERT_EQ(switched, 0u);
  Go();

  // The link is asked for in mSBC (transparent air coding), never in CVSD.
  // The headset opens its side of the link as soon as its connection is
  // complete, before or after the driver's request: the voice-link peer
  // names the air coding of the request in either order ("open asked for"
  // only when the headset's side is not up yet).
  const std::string headset = "665544332211";
  ASSERT_TRUE(service_->WaitForOutput("voice link: voice setting 0x0003 asked for " + headset))
      << ServiceOutput();
  ASSERT_TRUE(headset_->Wait());
  EXPECT_EQ(0, headset_->ExitCode()) << ServiceOutput();
  ASSERT_TRUE(service_->WaitForOutput("voice link: lost with " + headset)) << ServiceOutput();
  StopService();
  EXPECT_EQ(ServiceOutput().find("voice link: voice setting 0x0060"), std::string::npos);

  // The capture endpoint ran at 16 kHz (the rate in its file's header) and
  // holds the headset's speech; the headset heard the render file.
  std::ifstream capture(File("capture.wav"), std::ios::binary);
  uint8_t header[44] = {};
  capture.read(reinterpret_cast<char*>(header), sizeof header);
  EXPECT_EQ(plat::bytes::LoadLe32(header + 24), kRate);
  const std::vector<int16_t> captured = qev_testing::ReadWavSamples(File("capture.wav"));
  const std::vector<int16_t> heard = qev_testing::ReadWavSamples(File("heard.wav"));
  const std::string counts = qev_testing::VoiceCountLines(ServiceOutput());
  ASSERT_GE(captured.size(), speech.size() / 2) << counts;
  ASSERT_GE(heard.size(), kRate / 2) << counts;
  const std::vector<int16_t> first_second(render.begin(), render.begin() + kRate);
  const size_t window = kRate / 20, max_delay = kRate / 4;
  // More than four in five of the voiced windows are found each way, beside
  // those that the losses the service counted on a busy machine may have
  // spoiled.
  using qev_testing::VoiceWay;
  EXPECT_GT(
      qev_testing::MatchedBesideLosses(speech, captured, window, max_delay, 0.9,
                                       qev_testing::SamplesLost(counts, VoiceWay::kCapture, kRate)),
      0.8)
      << counts;
  EXPECT_GT(
      qev_testing::MatchedBesideLosses(first_second, heard, window, max_delay, 0.9,
                                       qev_testing::SamplesLost(counts, VoiceWay::kRender, kRate)),
      0.8)
      << counts;
}

// ---- The device server ------------------------------------------------------------

// Programs that hold connections of the service's device server, beside
// qev_hfp_control: a process that opens as many handles as it can gets its
// bound and is then refused as busy, and the tool is still served; once
// such processes hold every connection, the tool says the server is busy.
// Handles that children opened and left to their parent as they ended
// count to no process: the tool takes the place of one of them.
class DeviceServerTest : public qev_testing::HeadsetProgramTest {
 protected:
  // The service, and a headset held at its service-level connection (its
  // hands-free device is there) until Go().
  void StartServiceBesideAHeadset() {
    StartService();
    std::string script = qev_testing::HeadsetServiceLevelScript("63", nullptr, nullptr);
    script.insert(script.find("send AT+CMER"), WaitForGo());
    headset_ = StartHeadset("timeout 30000\n" + script + "close\n");
    ASSERT_TRUE(service_->WaitForOutput("Received data over socket: AT+CIND?")) << ServiceOutput();
  }
  void EndHeadset() {
    Go();
    ASSERT_TRUE(headset_->Wait());
    StopService();
  }
  std::vector<std::string> Environment() const {
    return qev_testing::EnvironmentWith(
        {"QEV_ROOT=" + state_root_, "QEV_RUNTIME_DIR=" + runtime_dir_});
  }
  // qev_hfp_control's role query: its exit code, its output in tool_output_.
  int Role() {
    qev_testing::ChildProcess tool(QEV_HFP_CONTROL_PROGRAM, {qev_testing::kHeadsetAddress, "role"},
                                   Environment());
    const int code = tool.Wait();
    tool_output_ = tool.output();
    return code;
  }
  std::unique_ptr<qev_testing::ChildProcess> Hoarder(std::vector<std::string> args) {
    args.insert(args.begin(), qev_testing::kHeadsetAddress);
    return std::make_unique<qev_testing::ChildProcess>(QEV_DEVIO_HOARDER_PROGRAM, args,
                                                       Environment());
  }

  std::string tool_output_;
};

TEST_F(DeviceServerTest, HoardersShutTheToolOutOnlyWhenTheyHoldEveryConnection) {
  ASSERT_NO_FATAL_FAILURE(StartServiceBesideAHeadset());
  namespace remote = plat::devio::remote;
  const std::string bound = std::to_string(remote::kMaxConnectionsPerProcess);
  const size_t kHoarders = remote::kMaxConnections / remote::kMaxConnectionsPerProcess;
  std::vector<std::unique_ptr<qev_testing::ChildProcess>> hoarders;
  for (size_t n = 0; n < kHoarders; ++n) {
    SCOPED_TRACE(n);
    hoarders.push_back(Hoarder({"100"}));
    ASSERT_TRUE(hoarders.back()->WaitForOutput("ready\n")) << hoarders.back()->output();
    EXPECT_EQ(hoarders.back()->output(),
              "opened " + bound + "\nrefused " + std::to_string(plat::ERROR_BUSY) + "\nready\n");
    if (n + 1 < kHoarders) {
      EXPECT_EQ(Role(), 0) << tool_output_ << ServiceOutput();
      EXPECT_EQ(tool_output_.rfind("role ", 0), 0u) << tool_output_;
    }
  }
  EXPECT_EQ(Role(), 1) << tool_output_;
  EXPECT_NE(tool_output_.find("the service's device server is busy"), std::string::npos)
      << tool_output_;
  EXPECT_NE(ServiceOutput().find("devio: busy, process "), std::string::npos) << ServiceOutput();
  hoarders.clear();
  EndHeadset();
}

TEST_F(DeviceServerTest, HandlesLeftByChildrenThatEndedShutNoOneOut) {
  ASSERT_NO_FATAL_FAILURE(StartServiceBesideAHeadset());
  namespace remote = plat::devio::remote;
  const std::string every = std::to_string(remote::kMaxConnections);
  std::unique_ptr<qev_testing::ChildProcess> hoarder = Hoarder({every, "children"});
  ASSERT_TRUE(hoarder->WaitForOutput("ready\n")) << hoarder->output();
  EXPECT_EQ(hoarder->output(), "opened " + every + "\nready\n");
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(Role(), 0) << round << tool_output_ << ServiceOutput();
    EXPECT_EQ(tool_output_.rfind("role ", 0), 0u) << tool_output_;
  }
  EXPECT_NE(ServiceOutput().find("devio: every connection is in use: closed the oldest of a "
                                 "process that has gone"),
            std::string::npos)
      << ServiceOutput();
  hoarder.reset();
  EndHeadset();
}

// qev_hfp_control against a stand-in of the device server run by another
// user (nobody) in that user's runtime directory, which forges the driver's
// answers ("role 4242"): the tool believes it only when it runs as root and
// named that directory in QEV_RUNTIME_DIR, or as that user. As root finding
// the directory by default (XDG_RUNTIME_DIR, as after su without -), or as
// a set-user-id or set-group-id copy whose caller named it, it says whom it
// does not trust and prints no answer.
TEST_F(DeviceServerTest, TheToolBelievesOnlyADeviceServerItTrusts) {
  qev_testing::OtherUser other(QEV_TEST_STATE_DIR);
  if (!other.Unavailable().empty()) GTEST_SKIP() << other.Unavailable();
  const std::string home = other.Folder("run");  // the other user's XDG_RUNTIME_DIR
  ASSERT_FALSE(home.empty());
  const std::string runtime = home + "/qev";
  sockaddr_un addr;
  if (!plat::pipe::FillAddress(runtime + "/dev/devio", &addr)) {
    GTEST_SKIP() << runtime << " is too long a path for the device server's socket";
  }
  auto server = other.Run(QEV_STAND_IN_SERVER_PROGRAM, {"devio-forge", "4242"},
                          qev_testing::EnvironmentWith({"XDG_RUNTIME_DIR=" + home}));
  ASSERT_TRUE(server->WaitForOutput("ready\n")) << server->output();
  const std::vector<qev_testing::TrustCase> cases = other.TrustCases(QEV_HFP_CONTROL_PROGRAM, home);
  ASSERT_FALSE(cases.empty());
  for (const qev_testing::TrustCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto tool = other.Start(c, {qev_testing::kHeadsetAddress, "role"});
    const int status = tool->Wait();
    const std::string out = tool->output();
    if (c.trusted) {
      EXPECT_EQ(0, status) << out;
      EXPECT_EQ("role 4242\n", out);
    } else {
      EXPECT_EQ(1, status) << out;
      EXPECT_EQ(std::string::npos, out.find("role 4242")) << out;
      EXPECT_NE(std::string::npos,
                out.find("the device server on the runtime directory " + runtime +
                         " runs as user 65534, whom this tool does not trust"))
          << out;
    }
  }
}

// qev_hfp_control against a stand-in of the device server that never
// answers its open (it takes no connection), and one that answers the open
// but never the control: the tool gives up on each after its bound and says
// so, instead of waiting for ever.
TEST_F(DeviceServerTest, TheToolGivesUpOnADeviceServerThatDoesNotAnswer) {
  struct Case {
    const char* mode;
    const char* says;
  } cases[] = {
      {"devio-silent", " did not answer within 5 s"},
      {"devio-mute", " did not answer role within 5 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const auto env = qev_testing::EnvironmentWith({"QEV_RUNTIME_DIR=" + runtime_dir_});
    qev_testing::ChildProcess server(QEV_STAND_IN_SERVER_PROGRAM, {c.mode}, env);
    ASSERT_TRUE(server.WaitForOutput("ready\n")) << server.output();
    qev_testing::ChildProcess tool(QEV_HFP_CONTROL_PROGRAM, {qev_testing::kHeadsetAddress, "role"},
                                   env);
    EXPECT_EQ(1, tool.Wait(60000)) << tool.output();
    EXPECT_NE(std::string::npos, tool.output().find("the device server on the runtime directory " +
                                                    runtime_dir_ + c.says))
        << tool.output();
  }
}

}  // namespace
