/*
 * Builds the variables a chapter generation reads from a context bundle, the outline and the
 * target length, and returns them as one object. When a hub is given, the same values are also
 * written to it one by one, so the returned object and the hub entries share keys and contents.
 */
#include "application/ai/invocation/autopilot/chapter_materializers.h"

#include "application/ai/invocation/variable_hub_port.h"
#include "application/planning/structure_params.h"

namespace vellumor::application::invocation {
namespace {

using Json = nlohmann::json;

// Gives a string or null: other types are turned into JSON text, so the caller can read a non-null
// result as a string without a type check.
Json text_member(const Json& bundle, const char* key) {
  if (!bundle.is_object()) return Json();
  const auto found = bundle.find(key);
  if (found == bundle.end() || found->is_null()) return Json();
  return found->is_string() ? *found : Json(found->dump());
}

const char* value_type_of(const Json& value) {
  if (value.is_number_integer()) return "integer";
  if (value.is_object()) return "object";
  return "string";
}

}  // namespace

Json ChapterContextMaterializer::materialize(const Json& bundle, const std::string& outline,
                                             const Json& target_chapter_words, VariableHubPort* hub,
                                             const std::string& context_key,
                                             const std::string& source_node_key) {
  const int target = loose_whole_number(nlohmann::ordered_json(target_chapter_words)).value_or(0);
  Json hint = text_member(bundle, "continuity_hint");
  // Voice anchors stand in for a missing or empty hint. If they are missing too, the hint becomes
  // "".
  if (hint.is_null() || hint.get<std::string>().empty())
    hint = text_member(bundle, "voice_anchors");
  if (hint.is_null()) hint = "";
  Json values = Json::object();
  values["materialized.chapter.generation_context"] =
      Json{{"bundle", bundle}, {"outline", outline}, {"target_chapter_words", target}};
  values["chapter.outline"] = outline;
  values["chapter.target_words"] = target;
  values["runtime.continuity_hint"] = hint;
  // A null hub skips the writes; the returned values are the same.
  if (hub) {
    for (const auto& [key, value] : values.items()) {
      HubValueWrite write;
      write.key = key;
      write.value = value;
      write.context_key = context_key;
      write.source_node_key = source_node_key;
      write.source_trace_id = source_node_key;
      write.value_type = value_type_of(value);
      write.display_name = key;
      write.scope = "chapter";
      write.stage = "planning";
      hub->set_value(write);
    }
  }
  return values;
}

}  // namespace vellumor::application::invocation
