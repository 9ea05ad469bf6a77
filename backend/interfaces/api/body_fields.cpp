/*
 * Reads a text member from a JSON value without a type error: a wrong type counts as absent.
 */
#include "interfaces/api/body_fields.h"

namespace vellumor::interfaces {

std::optional<std::string> optional_text(const nlohmann::ordered_json& body, const char* key) {
  const auto found = body.find(key);
  if (found == body.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// An empty text that is present is returned as it is. `fallback` must not be null, since a
// std::string is made from it.
std::string text_member(const nlohmann::ordered_json& body, const char* key, const char* fallback) {
  const auto found = body.find(key);  // end() for a value that is not an object
  return found != body.end() && found->is_string() ? found->get<std::string>()
                                                   : std::string(fallback);
}

}  // namespace vellumor::interfaces
