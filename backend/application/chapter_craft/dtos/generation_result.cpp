/*
 * Builds the record of one generated chapter, refusing unusable values on construction, and writes
 * it out as JSON by asking the report, annotations and style hits for their own JSON forms.
 */
#include "application/chapter_craft/dtos/generation_result.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "application/audit/audit_json.h"
#include "common/text/unicode.h"

namespace vellumor::application::chapter_craft {

GenerationResult::GenerationResult(std::string content_value, domain::ConsistencyReport report,
                                   std::string context_value, int tokens,
                                   std::vector<GhostAnnotation> annotations,
                                   std::vector<audit::ClicheHit> warnings)
    : content(std::move(content_value)),
      consistency_report(std::move(report)),
      context_used(std::move(context_value)),
      token_count(tokens),
      ghost_annotations(std::move(annotations)),
      style_warnings(std::move(warnings)) {
  // The checks read the members because the arguments have already been moved from. Text made only
  // of whitespace is refused too.
  if (text::is_blank(content))
    throw std::invalid_argument(
        "生成的正文为空，请点「重试」；若一再出现，请检查模型设置或换一个模型");
  // Zero is accepted; only a negative count is refused.
  if (token_count < 0)
    throw std::invalid_argument("模型返回的用量有误（令牌数为负），本次结果未被采用，请重试");
  // Unlike the chapter text, the context is tested only for being empty, so whitespace alone
  // passes.
  if (context_used.empty()) throw std::invalid_argument("context_used cannot be empty");
}

nlohmann::ordered_json GenerationResult::to_json() const {
  // Starting from an explicit array makes a result without annotations write [] rather than null.
  nlohmann::ordered_json annotations = nlohmann::ordered_json::array();
  for (const auto& annotation : ghost_annotations) annotations.push_back(annotation.to_json());
  return {{"content", content},
          {"consistency_report", consistency_report.to_dict()},
          {"context_used", context_used},
          {"token_count", token_count},
          {"ghost_annotations", std::move(annotations)},
          {"style_warnings", audit::hits_json(style_warnings)}};
}

}  // namespace vellumor::application::chapter_craft
