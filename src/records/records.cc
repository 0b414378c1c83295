/*
 * Builds the settings a new store starts with: heuristic analysis, dark theme, subdirectory
 * scanning on, moving files off, an empty API key and a 2400 text limit.
 */
#include "records/records.h"

namespace quorvane {

Settings default_settings() {
  Settings s;
  s.aiProvider = analysis_provider::kHeuristic;
  s.apiEndpoint = "https://api.openai.com/v1/chat/completions";
  s.apiKey = "";
  s.model = "gpt-4o-mini";
  s.defaultNamingTemplate = "{project}_{type}_{version}";
  s.suggestMoveFiles = false;
  s.scanSubdirectories = true;
  s.maxAiTextLength = 2400;
  s.theme = theme::kDark;
  return s;
}

}  // namespace quorvane
