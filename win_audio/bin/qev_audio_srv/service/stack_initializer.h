// The protocol stack's initialisers as the service's start-up runs them:
// write task, timer library, OBEX engine, RFCOMM layer, then their
// Bluetooth-on steps and the OBEX session reset. Each is safe to run again in
// the same process, the OBEX engine being initialised only once. A test hands
// the service its own implementation instead.
#pragma once

#include <cstdint>
#include <memory>

class StackInitializer {
 public:
  virtual ~StackInitializer() = default;
  virtual uint16_t WriteTaskInit();
  virtual void TimerInit();
  virtual uint16_t ObexInit();
  virtual uint16_t RfcommInit();
  virtual uint16_t WriteTaskBtOn();
  virtual void TimerBtOn();
  virtual void ObexResetSessions();
};

std::unique_ptr<StackInitializer> MakeDefaultStackInitializer();
