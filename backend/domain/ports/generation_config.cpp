/*
 * Builds the settings of one model call and refuses bad numbers by throwing, so a failed check
 * leaves no object behind; model and response format are taken unchecked.
 */
#include "domain/ports/generation_config.h"

#include <stdexcept>
#include <utility>
#include "common/text/whole_message.h"

namespace vellumor::domain {

GenerationConfig::GenerationConfig(std::string model_in, int max_tokens_in, double temperature_in,
                                   std::optional<nlohmann::ordered_json> response_format_in)
    : model(std::move(model_in)),
      max_tokens(max_tokens_in),
      temperature(temperature_in),
      response_format(std::move(response_format_in)) {
  // Written as a negated range test so that NaN is refused too.
  if (!(temperature >= 0.0 && temperature <= 2.0)) {
    throw vellumor::text::InvalidArgument("温度须在 0.0 到 2.0 之间，请修改后重试");
  }
  // This test must precede the overwrite below, which would hide a bad argument: 0 throws, while
  // 500 becomes 16000.
  if (max_tokens <= 0) throw vellumor::text::InvalidArgument("最大输出长度须大于 0，请修改后重试");
  max_tokens = kDefaultMaxOutputTokens;
}

}  // namespace vellumor::domain
