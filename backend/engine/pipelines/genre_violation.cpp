/*
 * Builds one finding as an insertion-ordered JSON object, so the order of the assignments is the
 * order of its keys, and copies the viewed text so the result can outlive the caller's buffers.
 */
#include "engine/pipelines/genre_violation.h"

namespace vellumor::engine::pipelines {

nlohmann::ordered_json genre_violation(std::string_view dimension, std::string_view type,
                                       double severity, std::string_view description,
                                       std::string_view suggestion) {
  nlohmann::ordered_json violation = nlohmann::ordered_json::object();
  violation["dimension"] = std::string(dimension);
  violation["type"] = std::string(type);
  violation["severity"] = severity;
  violation["description"] = std::string(description);
  violation["suggestion"] = std::string(suggestion);
  return violation;
}

}  // namespace vellumor::engine::pipelines
