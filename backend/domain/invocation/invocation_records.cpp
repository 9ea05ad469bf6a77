#include "domain/invocation/invocation_records.h"

#include "common/json/canonical_text.h"

namespace vellumor::domain {

std::string prompt_hash(const Prompt& prompt) {
  return json_text::stable_hash(nlohmann::json{{"system", prompt.system()}, {"user", prompt.user()}});
}

}  // namespace vellumor::domain
