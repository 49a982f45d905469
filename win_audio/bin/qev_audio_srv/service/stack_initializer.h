// The protocol stack's life cycle as the service runs it: one table of the
// stack's modules in dependency order (write task, timer library, OBEX
// engine, RFCOMM layer), each with the steps of its life:
//
//   init      makes the module's objects and threads,
//   start     the Bluetooth-on step, run once every init is done,
//   stop      ends the module's traffic but keeps what init made,
//   clean_up  undoes init, so that a later init starts afresh.
//
// The service's start walks the table forward (every init, then every start
// step); its stop walks it backward (every stop, then every clean-up) over
// the modules whose init ran. A start after a stop in the same process finds
// every module ready to be initialised again, except the OBEX engine: it is
// initialised once per process and has no clean-up (its mutex and its state
// machine's registration stay; a start resets its sessions).
//
// Each step of the default table calls one virtual method of
// StackInitializer, so a test hands the service its own initializer that
// overrides the steps it wants to see or avoid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// One row of the table. An empty step does nothing; init and start return 0
// or the module's error.
struct StackModule {
  const char* name;
  std::function<uint16_t()> init;
  std::function<uint16_t()> start;
  std::function<void()> stop;
  std::function<void()> clean_up;
  // The stack cannot run without it: when its init fails, the start runs no
  // start step and fails with that error. The other modules' init results
  // are not checked (their modules trace their own failures).
  bool required = false;
};

// Runs every init forward, then, when every required init succeeded, every
// start step forward. Returns 0 or the first failing required init's result.
// `*initialised` becomes the number of modules whose init ran.
uint16_t RunStackStart(const std::vector<StackModule>& modules, size_t* initialised);
// Runs the stop steps, then the clean-up steps, of the first `initialised`
// modules, last module first.
void RunStackStop(const std::vector<StackModule>& modules, size_t initialised);

class StackInitializer {
 public:
  virtual ~StackInitializer() = default;

  // The table over the steps below, in dependency order.
  std::vector<StackModule> Modules();
  // The service's start and stop of the stack (see the top of this file). A
  // stop without a start before it, or a second stop, does nothing.
  uint16_t Start();
  void Stop();

  // The steps.
  virtual uint16_t WriteTaskInit();
  virtual void TimerInit();
  virtual uint16_t ObexInit();
  virtual uint16_t RfcommInit();
  virtual uint16_t WriteTaskBtOn();
  virtual void TimerBtOn();
  virtual void ObexResetSessions();
  virtual void RfcommShutdown();
  virtual void TimerShutdown();
  virtual void WriteTaskShutdown();

 private:
  size_t initialised_ = 0;
};

std::unique_ptr<StackInitializer> MakeDefaultStackInitializer();
