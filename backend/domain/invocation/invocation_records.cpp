/*
 * Hashes a prompt by its system and user texts, and searches a session's two maps for a usable
 * member value.
 */
#include "domain/invocation/invocation_records.h"

#include "common/json/canonical_text.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"

namespace vellumor::domain {

std::string prompt_hash(const Prompt& prompt) {
  return json_text::stable_hash(
      nlohmann::json{{"system", prompt.system()}, {"user", prompt.user()}});
}

std::string session_member(const InvocationSession& session, const char* key) {
  for (const JsonMap* map : {&session.metadata, &session.context}) {
    if (!map->is_object()) continue;
    const auto found = map->find(key);
    if (found == map->end() || found->is_null()) continue;
    // A blank metadata value falls through: "  " there and " a " in the context give "a".
    std::string value = text::strip(text::str(*found));
    if (!value.empty()) return value;
  }
  return "";
}

}  // namespace vellumor::domain
