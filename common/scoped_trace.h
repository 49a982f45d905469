// ScopedTrace: the entry and exit lines of a function, with its result. The
// entry line prints on construction; the result line and the exit line print
// when the object goes out of scope, carrying what Return last recorded (0
// unless set). Every line goes through DebugTrace at level 4 (info).
//
// The names and forms it prints are fixed texts that tools, tests and
// people's log filters match, typos included: never "correct" one.
#pragma once

#include <cstdint>

class ScopedTrace {
 public:
  // How the three lines read (NAME is the given name, R the result in hex).
  enum class Form {
    kReturnValue,  // "+NAME: ", "NAME Return Value: 0xR", "-NAME: "
    kResult,       // "+NAME: \n", "NAME, Result: 0xR\n", "-NAME: \n"
  };

  ScopedTrace(const char* name, uint32_t category, Form form = Form::kReturnValue);
  ~ScopedTrace();
  ScopedTrace(const ScopedTrace&) = delete;
  ScopedTrace& operator=(const ScopedTrace&) = delete;

  // Records the result for the exit lines and hands it back.
  uint32_t Return(uint32_t result) {
    result_ = result;
    return result;
  }
  const char* name() const { return name_; }

 private:
  const char* name_;
  uint32_t category_;
  Form form_;
  uint32_t result_ = 0;
};
