/*
 * Builds the answer record and refuses blank content. The check reads the member, because the
 * parameter has already been moved from by then.
 */
#include "domain/ports/generation_result.h"

#include <stdexcept>
#include <utility>

#include "common/text/unicode.h"
#include "common/text/whole_message.h"

namespace vellumor::domain {

GenerationResult::GenerationResult(std::string content_in, TokenUsage token_usage_in)
    : content(std::move(content_in)), token_usage(token_usage_in) {
  if (text::is_blank(content))
    throw vellumor::text::InvalidArgument(
        "模型返回的正文为空，请点「重试」；若一再出现，请检查模型设置或换一个模型");
}

}  // namespace vellumor::domain
