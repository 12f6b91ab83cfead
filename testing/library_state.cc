/*
 * Runs each module's own reset in one fixed sequence and reports no status; a module that gains
 * process-wide state needs its reset added here, ahead of the reset that frees whatever it points
 * into.
 */
#include "testing/library_state.h"

#include "database/combined_format.h"
#include "database/database_internal.h"
#include "database/script_rules_internal.h"
#include "database/whitelist_internal.h"
#include "engine/params_internal.h"
#include "request/env_capture_internal.h"
#include "request/request_buffers_internal.h"
#include "request/settings_internal.h"
#include "stats/counters_internal.h"
#include "util/path_internal.h"
#include "zelt/chain.h"
#include "zelt/settings.h"

namespace zelt {

// Release order: what points into a database goes before the database itself.
void ResetLibraryState() {
  ResetCurrentScriptState();
  ResetLoaderState();
  ResetScriptRulesState();
  ResetCombinedDbState();
  ResetGlobalCopyState();
  ResetWhitelistState();
  ResetSettingsState();
  ResetEnvCaptureState();
  ResetRequestBuffersState();
  zelt_set_opts_base_dir(nullptr);
  ResetCounterState();
  ResetValidPtrCache();
  ResetParamStoreState();
  // This mode belongs to the calling thread, so a test that changed it on another thread must
  // reset it there.
  zelt_reset_logger_rce();
}

}  // namespace zelt
