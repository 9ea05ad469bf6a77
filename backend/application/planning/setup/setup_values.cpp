/*
 * Reads the values that setup continuations need out of an invocation session. Context fields and
 * input aliases come from the session itself, while answer values go through the variable hub and
 * the session's stored output bindings. Missing data comes back as an empty object, an empty
 * string or nullopt, so callers can read without checking first.
 */
#include "application/planning/setup/setup_values.h"

#include "application/ai/invocation/output_bindings.h"
#include "application/ai/invocation/variable_hub_port.h"
#include "common/text/value_text.h"
#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::application::planning::setup {

using OrderedJson = nlohmann::ordered_json;

OrderedJson session_setup_context(const domain::InvocationSession& session) {
  const auto found = session.context.find("setup_context");
  if (found == session.context.end() || !found->is_object()) return OrderedJson::object();
  return OrderedJson(*found);
}

// Starts from the rendered aliases and lays the raw ones over them, so an alias present in both
// ends up with its raw value, and one present only in the rendered map is kept.
OrderedJson session_input_aliases(const domain::InvocationSession& session) {
  if (!session.variable_plan) return OrderedJson::object();
  OrderedJson aliases = OrderedJson(session.variable_plan->aliases);
  // The unrendered value is the resolved one; the render form may be text.
  for (const auto& [alias, value] : session.variable_plan->raw_aliases.items())
    aliases[alias] = value;
  return aliases.is_object() ? aliases : OrderedJson::object();
}

std::string session_novel_id(const domain::InvocationSession& session) {
  const auto found = session.context.find("novel_id");
  if (found == session.context.end() || found->is_null()) return "";
  return text::str(*found);
}

// Only the map by variable key is returned; the values by alias are dropped. Look up
// "plot.outline", not "plot_outline".
OrderedJson bound_output_values(const domain::InvocationSession& session,
                                const OrderedJson& answer) {
  invocation::VariableHubPort& hub = invocation::variable_hub_port();
  const auto bindings =
      invocation::load_session_output_bindings(hub, persistence::get_database(), session);
  if (bindings.empty()) return OrderedJson::object();
  const auto [by_alias, by_key] =
      invocation::extract_bound_output_values(hub, domain::JsonMap(answer), bindings);
  return by_key.is_object() ? OrderedJson(by_key) : OrderedJson::object();
}

// Each call loads the bindings and extracts all values again, so use bound_output_values once when
// several keys are needed. A key that is present with a null value returns an optional holding
// null, not nullopt.
std::optional<OrderedJson> bound_output_value(const domain::InvocationSession& session,
                                              const OrderedJson& answer, const std::string& key) {
  const OrderedJson values = bound_output_values(session, answer);
  const auto found = values.find(key);
  if (found == values.end()) return std::nullopt;
  return *found;
}

}  // namespace vellumor::application::planning::setup
