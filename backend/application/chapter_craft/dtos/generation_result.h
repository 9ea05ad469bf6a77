#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "application/audit/cliche_scanner.h"
#include "application/chapter_craft/dtos/ghost_annotation.h"
#include "domain/consistency/consistency_checker.h"

namespace vellumor::application::chapter_craft {

// A whole generated chapter handed back with its checks: the consistency
// report, the cliche hits and the conflict annotations. Not the model
// port's result of the same name (domain::GenerationResult), which carries
// only the model's text and token usage. Immutable once made.
struct GenerationResult {
  // Throws std::invalid_argument, checked in this order: "content cannot be
  // empty" (blank too), "模型返回的用量有误（令牌数为负），本次结果未被采用，请重试", "context_used
  // cannot be empty".
  GenerationResult(std::string content, domain::ConsistencyReport consistency_report,
                   std::string context_used, int token_count,
                   std::vector<GhostAnnotation> ghost_annotations = {},
                   std::vector<audit::ClicheHit> style_warnings = {});

  // content, consistency_report, context_used, token_count,
  // ghost_annotations, style_warnings (the audit's hit form).
  nlohmann::ordered_json to_json() const;

  std::string content;
  domain::ConsistencyReport consistency_report;
  std::string context_used;  // the context the chapter was written with
  int token_count = 0;
  std::vector<GhostAnnotation> ghost_annotations;
  std::vector<audit::ClicheHit> style_warnings;
};

}  // namespace vellumor::application::chapter_craft
