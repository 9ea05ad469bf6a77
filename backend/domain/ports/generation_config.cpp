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
    throw vellumor::text::InvalidArgument("Temperature must be between 0.0 and 2.0");
  }
  if (max_tokens <= 0) throw vellumor::text::InvalidArgument("max_tokens must be greater than 0");
  max_tokens = kDefaultMaxOutputTokens;
}

}  // namespace vellumor::domain
