#include "common/scoped_trace.h"

#include "common/debug_trace.h"

// The texts below are fixed: tools and tests match them byte for byte,
// typos and odd spacing included. Do not "correct" them.

ScopedTrace::ScopedTrace(const char* name, uint32_t category, Form form)
    : name_(name), category_(category), form_(form) {
  if (form_ == Form::kResult) {
    DebugTrace(TRACE_LEVEL_INFO, category_, "+%s: \n", name_);
  } else {
    DebugTrace(TRACE_LEVEL_INFO, category_, "+%s: ", name_);
  }
}

ScopedTrace::~ScopedTrace() {
  if (form_ == Form::kResult) {
    DebugTrace(TRACE_LEVEL_INFO, category_, "%s, Result: 0x%x\n", name_, result_);
    DebugTrace(TRACE_LEVEL_INFO, category_, "-%s: \n", name_);
  } else {
    DebugTrace(TRACE_LEVEL_INFO, category_, "%s Return Value: 0x%x", name_, result_);
    DebugTrace(TRACE_LEVEL_INFO, category_, "-%s: ", name_);
  }
}
