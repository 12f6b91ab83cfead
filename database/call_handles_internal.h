// The call handles of the loaded set (zelt/call.h), for the call check of engine/ and the
// loader, which releases them with the database.
#ifndef ZELT_DATABASE_CALL_HANDLES_INTERNAL_H
#define ZELT_DATABASE_CALL_HANDLES_INTERNAL_H

#include "zelt/call.h"
#include "zelt/combined_check.h"

// One hooked function of the loaded set, allocated with malloc together with the copy of its
// name that follows it. Handles of one load form a list (newest first) that the release of the
// database frees whole.
//
// Invariants: info[0] is the call code, '\0' for a handle with no code; has_info says that info
// holds the function info the parameter check runs on (a legacy func_dict name, or a combined
// function rule); rule is the function's record in the combined mapping, NULL on a legacy set
// and for a name the combined set lacks. name is never NULL.
struct call_handle {
  call_handle *next;
  const pd_function_rule *rule;
  const char *name;
  char info[3];
  bool has_info;
};

namespace zelt {

// Frees every handle of the load; a handle handed out before is invalid afterwards.
void ReleaseCallHandles();

}  // namespace zelt

#endif  // ZELT_DATABASE_CALL_HANDLES_INTERNAL_H
