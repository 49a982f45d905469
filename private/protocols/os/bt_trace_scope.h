// Scoped entry and exit traces for the stack's modules.
//
// A BtTraceScope prints one line through BT_debug_print when it is made and
// one when it goes out of scope, so a function traces its entry and every
// return with a single declaration at its top:
//
//   constexpr BT_TRACE_SCOPE_TEXTS kHandlerTraceTexts = {
//       BT_DEBUG_FLAG_OBEX, BT_DEBUG_LEVEL_VERBOSE, "[OBEX]: >>> ", "[OBEX]: <<< "};
//   uint16_t se_obex_put_req_handler(void* context) {
//     BtTraceScope trace(kHandlerTraceTexts, "se_obex_put_req_handler");
//     ...
//
// Each line is the prefix, the name and a newline ("[OBEX]: >>> name\n"),
// printed with the module flag and level of the texts record. A module keeps
// one record per kind of scope (handlers, operations) beside its other trace
// texts. The prefixes are fixed texts that tools and tests match: keep them
// exactly as they are, typos included.
//
// The exit line is printed by the destructor, so it follows everything the
// function does on its way out, including the unlocking by lock guards
// declared after the scope.
#pragma once

#include <cstdint>

#include "private/protocols/os/bt_debug.h"

// What a module's scopes print: the module flag (exactly one BT_DEBUG_FLAG_*),
// the level of both lines and the texts put in front of the name.
struct BT_TRACE_SCOPE_TEXTS {
  uint32_t flag;
  uint32_t level;
  const char* enter_prefix;
  const char* exit_prefix;
};

class BtTraceScope {
 public:
  // Both pointers must stay valid for the life of the scope (string
  // literals and constant records do).
  BtTraceScope(const BT_TRACE_SCOPE_TEXTS& texts, const char* name) : texts_(texts), name_(name) {
    BT_debug_print(texts_.level, texts_.flag, "%s%s\n", texts_.enter_prefix, name_);
  }
  ~BtTraceScope() {
    BT_debug_print(texts_.level, texts_.flag, "%s%s\n", texts_.exit_prefix, name_);
  }
  BtTraceScope(const BtTraceScope&) = delete;
  BtTraceScope& operator=(const BtTraceScope&) = delete;

 private:
  const BT_TRACE_SCOPE_TEXTS& texts_;
  const char* name_;
};
