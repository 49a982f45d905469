/*
 * Exercises the hidden window through its public calls and, once, through a raw pipe connection.
 * Run occupies the test's own thread, so sent messages come from a second thread that is joined
 * after Run returns. Each procedure must reach Quit on some message, or Run never returns and the
 * test hangs. Results are checked on both sides: what the sender got back, and what the procedure
 * saw and in which order.
 */
#include "platform/shell/window.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/os/paths.h"
#include "platform/os/win_errors.h"

namespace plat::shell {
namespace {

// Only an upper limit for a send; an answered one returns earlier, so a passing run does not wait
// this long.
constexpr uint32_t kBoundMs = 10'000;

class WindowTest : public ::testing::Test {
 protected:
  paths::ScopedTempRoot root_;
};

TEST_F(WindowTest, OneLiveWindowPerClass) {
  EXPECT_FALSE(FindWindow("cls"));
  std::unique_ptr<Window> first, second;
  ASSERT_EQ(ERROR_SUCCESS, Window::Create("cls", &first));
  EXPECT_TRUE(FindWindow("cls"));
  EXPECT_EQ(ERROR_ALREADY_EXISTS, Window::Create("cls", &second));
  ASSERT_EQ(ERROR_SUCCESS, Window::Create("other", &second));
  // Destroying the window frees its class name, though the window of class "other" is still alive.
  first.reset();
  EXPECT_FALSE(FindWindow("cls"));
  EXPECT_EQ(ERROR_SUCCESS, Window::Create("cls", &first));
}

TEST_F(WindowTest, SentMessagesReachTheProcedureWithTheirDataAndResult) {
  std::unique_ptr<Window> window;
  ASSERT_EQ(ERROR_SUCCESS, Window::Create("cls", &window));
  std::vector<Message> seen;
  // A send waits for the procedure's result, which only Run on this thread can produce, so it
  // needs a thread of its own.
  std::thread sender([] {
    int64_t result = 0;
    EXPECT_EQ(ERROR_SUCCESS,
              SendWindowMessage("cls", {WM_COPYDATA, 7, std::nullopt}, &result, kBoundMs));
    EXPECT_EQ(-1, result);
    EXPECT_EQ(ERROR_SUCCESS,
              SendWindowMessage("cls", {WM_COPYDATA, 1, std::vector<uint8_t>{1, 2, 3}}, &result,
                                kBoundMs));
    EXPECT_EQ(3, result);
    EXPECT_EQ(ERROR_SUCCESS,
              SendWindowMessage("cls", {WM_CLOSE, 0, std::nullopt}, &result, kBoundMs));
  });
  const int code = window->Run([&](const Message& m) -> int64_t {
    seen.push_back(m);
    // Destroy calls this procedure again with WM_DESTROY before it returns, so three sent messages
    // give four entries in `seen`. Recording the message first keeps WM_CLOSE ahead of WM_DESTROY.
    if (m.message == WM_CLOSE) window->Destroy();
    if (m.message == WM_DESTROY) window->Quit(5);
    return m.data ? static_cast<int64_t>(m.data->size()) : -1;
  });
  sender.join();
  EXPECT_EQ(5, code);
  ASSERT_EQ(4u, seen.size());
  EXPECT_FALSE(seen[0].data.has_value());
  EXPECT_EQ(7u, seen[0].wparam);
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), *seen[1].data);
  EXPECT_EQ(WM_CLOSE, seen[2].message);
  EXPECT_EQ(WM_DESTROY, seen[3].message);
  EXPECT_FALSE(FindWindow("cls")) << "a destroyed window no longer listens";
}

TEST_F(WindowTest, TimersFireUntilKilledAndCloseCanBePostedFromAnotherThread) {
  std::unique_ptr<Window> window;
  ASSERT_EQ(ERROR_SUCCESS, Window::Create("cls", &window));
  int fired = 0;
  window->SetTimer(0x10001, 1);
  window->Run([&](const Message& m) -> int64_t {
    // The counter moves only for this timer's messages, so a tick after KillTimer would make it 4
    // and fail the check below.
    if (m.message == WM_TIMER && m.wparam == 0x10001 && ++fired == 3) {
      EXPECT_TRUE(window->KillTimer(0x10001));
      EXPECT_FALSE(window->HasTimer(0x10001));
      // Joining here blocks the loop thread, so PostClose has to finish without the loop's help.
      std::thread([&] { window->PostClose(); }).join();
    }
    if (m.message == WM_CLOSE) window->Quit(0);
    return 0;
  });
  EXPECT_EQ(3, fired);
}

TEST_F(WindowTest, SendingToNoWindowOrAMalformedFrameFailsCleanly) {
  int64_t result = 0;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND,
            SendWindowMessage("none", {WM_CLOSE, 0, std::nullopt}, &result, kBoundMs));
  std::unique_ptr<Window> window;
  ASSERT_EQ(ERROR_SUCCESS, Window::Create("cls", &window));
  std::thread sender([] {
    std::unique_ptr<pipe::PipeEnd> end;
    ASSERT_EQ(ERROR_SUCCESS, pipe::Connect("window.cls", &end));
    // Three bytes cannot hold a message's fixed part of 4 + 8 + 1 = 13 bytes.
    const uint8_t junk[3] = {1, 2, 3};
    uint32_t written = 0;
    ASSERT_EQ(ERROR_SUCCESS, end->Write(junk, sizeof junk, &written));
    uint8_t answer[8];
    uint32_t got = 0;
    EXPECT_NE(ERROR_SUCCESS, end->Read(answer, sizeof answer, &got)) << "no answer to junk";
    int64_t r = 0;
    // Shows that the loop outlives the bad frame, and ends Run; a count of 1 then proves the junk
    // never reached the procedure.
    EXPECT_EQ(ERROR_SUCCESS, SendWindowMessage("cls", {WM_CLOSE, 0, std::nullopt}, &r, kBoundMs));
  });
  int handled = 0;
  window->Run([&](const Message& m) -> int64_t {
    ++handled;
    if (m.message == WM_CLOSE) window->Quit(0);
    return 0;
  });
  sender.join();
  EXPECT_EQ(1, handled);
}

}  // namespace
}  // namespace plat::shell
