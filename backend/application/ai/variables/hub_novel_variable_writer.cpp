/*
 * Translates a novel setup entry into a Variable Hub write. Value and lineage arrive as JSON text
 * and are parsed here, and the other fields are copied over.
 */
#include "application/ai/variables/hub_novel_variable_writer.h"

#include <stdexcept>
#include <utility>
#include "common/text/whole_message.h"

namespace vellumor::application {

namespace {

// Empty text means the member was not given and yields the fallback: null for a value, an empty
// object for lineage.
domain::HubJson parse_member(const std::string& text, domain::HubJson fallback) {
  if (text.empty()) return fallback;
  domain::HubJson parsed = domain::HubJson::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded())
    throw vellumor::text::InvalidArgument("Variable Hub write is not JSON: " + text);
  return parsed;
}

}  // namespace

HubNovelVariableWriter::HubNovelVariableWriter(HubSource hub) : hub_(std::move(hub)) {}

void HubNovelVariableWriter::set_value(const NovelVariableWrite& write) {
  domain::VariableWrite hub_write;
  hub_write.key = write.key;
  hub_write.value = parse_member(write.value_json, nullptr);
  hub_write.context_key = write.context_key;
  hub_write.source_trace_id = write.source_trace_id;
  hub_write.source_node_key = write.source_node_key;
  hub_write.lineage = parse_member(write.lineage_json, domain::HubJson::object());
  hub_write.value_type = write.value_type;
  hub_write.display_name = write.display_name;
  hub_write.scope = write.scope;
  hub_write.stage = write.stage;
  // The Hub is asked for only after both texts have parsed, so malformed JSON throws before the
  // store is touched.
  hub_().set_value(hub_write);
}

}  // namespace vellumor::application
