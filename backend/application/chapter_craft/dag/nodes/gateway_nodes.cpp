/*
 * Works out the values that steer a run, without calling the model: a threshold on an error count,
 * an approval flag, a two-way split of one input and a capped pass counter. The approval and the
 * split read the same two alarm signals through `gwn_true` and `gwn_open`, so a change there moves
 * both. The counter alone looks at the run's shared state; the others decide from their inputs and
 * the node's config.
 */
#include <stdexcept>

#include "application/chapter_craft/dag/nodes/node_bodies.h"

// The decisions that steer a run: the circuit breaker, the review decision,
// the condition router and the rewrite counter.
namespace vellumor::application::chapter_craft::dag {
namespace {

using domain::WorkflowJson;

// Stricter than `whole_number`: the text "3" throws as well. The throw leaves the body, and
// `WorkflowNode::execute` turns it into the type's failure outputs.
double gwn_number(const WorkflowJson& value) {
  if (!value.is_number()) throw std::invalid_argument("无法与数值比较: " + prompt_text(value));
  return value.get<double>();
}

// Only a JSON boolean counts; the text "true" or the number 1 reads as false, like a missing key.
bool gwn_true(const WorkflowJson& map, const char* key) {
  const auto found = map.find(key);
  return found != map.end() && found->is_boolean() && found->get<bool>();
}

bool gwn_open(const WorkflowJson& map) {
  const auto found = map.find("breaker_status");
  return found != map.end() && found->is_string() && found->get<std::string>() == "open";
}

domain::NodeResult circuit_body(WorkflowNode& node, const WorkflowJson& inputs,
                                const WorkflowJson&) {
  const auto* count_value = input_value(inputs, "error_count");
  const double errors = count_value ? gwn_number(*count_value) : 0.0;
  double limit = 3.0;
  // The node's own threshold wins over the input. A configured value that is not a number is
  // passed over, while such an input throws; with neither, the limit stays 3.
  if (const auto configured = node.config().thresholds.find("max_errors");
      configured != node.config().thresholds.end() && configured->is_number()) {
    limit = configured->get<double>();
  } else if (const auto* given = input_value(inputs, "max_errors")) {
    limit = gwn_number(*given);
  }
  // Reaching the limit is enough: with 3, two errors leave it closed and the third opens it. A
  // limit of 0 opens it with no errors at all.
  const bool open = errors >= limit;
  return node_result({{"breaker_status", open ? "open" : "closed"}},
                     open ? domain::NodeStatus::kWarning : domain::NodeStatus::kSuccess,
                     {{"error_count", errors}});
}

// The decision goes under both names: the node's own port and the key the
// review edge conditions read.
domain::NodeResult review_gate_body(WorkflowNode&, const WorkflowJson& inputs,
                                    const WorkflowJson&) {
  // Approval is the default: missing, null or non-object metrics leave it true.
  bool approved = true;
  if (const auto* metrics = input_value(inputs, "metrics"); metrics && metrics->is_object()) {
    if (gwn_true(*metrics, "drift_alert") || gwn_open(*metrics)) approved = false;
  }
  return node_result({{"approved", approved}, {"review_approved", approved}});
}

domain::NodeResult condition_body(WorkflowNode&, const WorkflowJson& inputs, const WorkflowJson&) {
  const WorkflowJson input =
      input_value(inputs, "input") ? inputs["input"] : WorkflowJson::object();
  bool holds = true;
  // An input of another kind, such as a text or a list, skips the checks and leaves through
  // `output_true`.
  if (input.is_object()) {
    const auto error = input.find("error");
    // null, "", {}, [] and false mean no error. Anything else counts as one, the number 0
    // included.
    const bool has_error = error != input.end() && !error->is_null() &&
                           !(error->is_string() && error->get<std::string>().empty()) &&
                           !((error->is_object() || error->is_array()) && error->empty()) &&
                           !(error->is_boolean() && !error->get<bool>());
    holds = !(gwn_true(input, "drift_alert") || gwn_open(input) || has_error);
  }
  // The branch not taken carries null, which `input_value` treats the same as a missing input.
  return node_result({{"output_true", holds ? input : WorkflowJson()},
                      {"output_false", holds ? WorkflowJson() : input}});
}

// Writes the count it reached as `retry_count` too: the loop's next pass reads
// it, so a rewrite loop ends by its limit.
domain::NodeResult retry_body(WorkflowNode& node, const WorkflowJson& inputs,
                              const WorkflowJson& context) {
  const WorkflowJson input =
      input_value(inputs, "input") ? inputs["input"] : WorkflowJson::object();
  long long limit = node.config().max_retries;
  // A configured 0 stands for "not set": `max_attempts` is read then, and 2 applies when that is
  // missing or unreadable.
  if (limit == 0) {
    const auto* given = input_value(inputs, "max_attempts");
    limit = given ? whole_number(*given).value_or(2) : 2;
  }
  long long so_far = 0;
  if (const auto* count = input_value(shared_state_of(context), "retry_count")) {
    so_far = whole_number(*count).value_or(0);
  }
  // With a limit of 2, counts 0 and 1 become 1 and 2 with success; at 2 the count stays 2 and the
  // status turns to warning.
  const bool below = so_far < limit;
  const long long used = below ? so_far + 1 : so_far;
  return node_result({{"output", input}, {"attempts_used", used}, {"retry_count", used}},
                     below ? domain::NodeStatus::kSuccess : domain::NodeStatus::kWarning,
                     {{"retry_count", static_cast<double>(used)}});
}

}  // namespace

NodeBodies gateway_node_bodies() {
  return {
      {"gw_circuit", node_factory(circuit_body, {{"breaker_status", "open"}})},
      {"gw_review",
       node_factory(review_gate_body, {{"approved", false}, {"review_approved", false}})},
      {"gw_condition",
       node_factory(condition_body, {{"output_true", nullptr}, {"output_false", nullptr}})},
      {"gw_retry", node_factory(retry_body, {{"output", nullptr}, {"attempts_used", 0}})},
  };
}

}  // namespace vellumor::application::chapter_craft::dag
