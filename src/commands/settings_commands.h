// The two settings commands: read the stored settings, replace them whole after four checks.
#pragma once

#include "records/records.h"
#include "records/result.h"
#include "state/app_state.h"

namespace quorvane {

// The stored settings, read under the store lock.
Result<Settings> get_settings(AppState& state);

// Checks aiProvider, theme, maxAiTextLength and defaultNamingTemplate in that order, then stores
// the record as sent and logs one "settings" entry; answers the record itself.
Result<Settings> save_settings(AppState& state, const Settings& settings);

}  // namespace quorvane
