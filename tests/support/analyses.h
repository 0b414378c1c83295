// A stored analysis for tests that need an analysed file.
#pragma once

#include <string>

#include "records/records.h"

namespace quorvane::testing {

// The analysis of the file `file_id` named `name` as the local rules make one for a project plan,
// every field filled, suggesting "old.<extension>"; tests change the fields they look at.
inline FileAnalysis make_analysis(const std::string& file_id, const std::string& name) {
  FileAnalysis a;
  a.fileId = file_id;
  a.originalName = name;
  a.extension = name.substr(name.rfind('.') + 1);
  a.detectedProject = "社区平台";
  a.documentType = "项目计划书";
  a.title = "计划";
  a.version = "v1";
  a.authorOrOwner = "";
  a.detectedDate = "";
  a.suggestedName = "old." + a.extension;
  a.suggestedFolder = "01_项目计划";
  a.confidence = 0.67;
  a.reasoningSummary = "根据文档前段文字、文件名和关键词生成建议。";
  a.provider = analysis_provider::kHeuristic;
  return a;
}

}  // namespace quorvane::testing
