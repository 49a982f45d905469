// A protocol stack for service tests: every step of the stack's table is
// recorded by name in `calls` and starts nothing, so a test sees the order
// the service runs them in. `rfcomm_result` is added to the RFCOMM init's
// result, to make the one required module fail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win_audio/bin/qev_audio_srv/service/stack_initializer.h"

class RecordingStack : public StackInitializer {
 public:
  uint16_t rfcomm_result = 0;
  std::vector<std::string> calls;
  uint16_t WriteTaskInit() override { return Note("write_task_init"); }
  void TimerInit() override { Note("timer_init"); }
  uint16_t ObexInit() override { return Note("obex_init"); }
  uint16_t RfcommInit() override {
    return static_cast<uint16_t>(Note("rfcomm_init") + rfcomm_result);
  }
  uint16_t WriteTaskBtOn() override { return Note("write_task_bt_on"); }
  void TimerBtOn() override { Note("timer_bt_on"); }
  void ObexResetSessions() override { Note("obex_reset"); }
  void RfcommShutdown() override { Note("rfcomm_shutdown"); }
  void TimerShutdown() override { Note("timer_shutdown"); }
  void WriteTaskShutdown() override { Note("write_task_shutdown"); }

 private:
  uint16_t Note(const char* c) {
    calls.push_back(c);
    return 0;
  }
};
