/*
 * Runs one workflow step and gives the node bodies their tools. `execute` passes the body inputs
 * and context that are surely objects, the body may call `ask_model`, and the free functions turn
 * loosely typed JSON into text, numbers or parsed answers. Failures have two levels: what
 * `guarded` catches becomes a log line and the body carries on with its defaults, while a standard
 * exception that reaches `execute` becomes an error result with the type's failure outputs.
 */
#include "application/chapter_craft/dag/nodes/llm_step.h"

#include <cmath>

#include "application/chapter_craft/dag/catalogue_node.h"
#include "common/text/whole_message.h"
#include "domain/ports/generation_config.h"
#include "domain/ports/llm_service.h"
#include "domain/ports/prompt.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application::chapter_craft::dag {
namespace {

using domain::WorkflowJson;

const auto& step_log() {
  static const auto log = logging::get_logger("application.engine.dag.nodes");
  return log;
}

// True for an empty text as well as for one of whitespace only.
bool blank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

long long elapsed_ms(std::chrono::system_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() -
                                                               since)
      .count();
}

// A meta whose prompt key differs for one call; the registry's meta stays.
std::shared_ptr<const domain::NodeMeta> with_key(const domain::NodeMeta* meta,
                                                 const std::string& key) {
  domain::NodeMeta copy = meta ? *meta : domain::NodeMeta{};
  copy.library_node_key = key;
  return std::make_shared<const domain::NodeMeta>(std::move(copy));
}

// Renders one prompt under another key without touching the calling node.
class KeyedPromptNode final : public BaseNode {
 public:
  using BaseNode::BaseNode;
  // `ask_model` uses this object for `resolve_prompt` alone, so neither override has work to do.
  domain::NodeResult execute(const WorkflowJson&, const WorkflowJson&) override { return {}; }
  bool validate_inputs(const WorkflowJson&) const override { return true; }
};

}  // namespace

// The base is initialised first and reads `build.services` before the member below moves it away.
// A null bundle is replaced by an empty one, so `services()` can dereference without a check.
WorkflowNode::WorkflowNode(NodeBuild build, NodeBody body, WorkflowJson failure_outputs)
    : BaseNode(std::move(build.meta), std::move(build.config),
               build.services ? build.services->prompts : nullptr),
      rule_(std::move(build.rule)),
      services_(build.services ? std::move(build.services)
                               : std::make_shared<const WorkflowNodeServices>()),
      body_(std::move(body)),
      failure_outputs_(std::move(failure_outputs)) {}

// The factory can be called many times, so each node gets a copy of the body and the failure
// outputs; only `build` is consumed.
NodeBodyFactory node_factory(NodeBody body, WorkflowJson failure_outputs) {
  return [body = std::move(body), failure_outputs = std::move(failure_outputs)](NodeBuild build) {
    return std::make_unique<WorkflowNode>(std::move(build), body, failure_outputs);
  };
}

domain::NodeResult node_result(WorkflowJson outputs, domain::NodeStatus status,
                               std::map<std::string, double> metrics) {
  domain::NodeResult result;
  result.outputs = std::move(outputs);
  result.status = status;
  result.metrics = std::move(metrics);
  return result;
}

// Returns a reference, so the empty text for a node without meta has to be static to outlive the
// call.
const std::string& WorkflowNode::type() const {
  static const std::string none;
  return meta() ? meta()->node_type : none;
}

// `execute` does not apply the rule itself; the caller has to ask here first.
bool WorkflowNode::validate_inputs(const WorkflowJson& inputs) const {
  return inputs_meet_rule(rule_, inputs);
}

domain::NodeResult WorkflowNode::execute(const WorkflowJson& inputs, const WorkflowJson& context) {
  const auto started = std::chrono::system_clock::now();
  const WorkflowJson safe_inputs = inputs.is_object() ? inputs : WorkflowJson::object();
  const WorkflowJson safe_context = context.is_object() ? context : WorkflowJson::object();
  try {
    domain::NodeResult result = body_(*this, safe_inputs, safe_context);
    result.duration_ms = elapsed_ms(started);
    return result;
  } catch (const std::exception& failure) {
    // Starts from a fresh result: outputs and metrics the body had gathered are dropped.
    domain::NodeResult result;
    result.outputs = failure_outputs_;
    result.status = domain::NodeStatus::kError;
    result.error = text::error_text(failure);
    result.duration_ms = elapsed_ms(started);
    return result;
  }
}

// What `step` wrote before it threw stays in place, so a step should assign its result last, as
// `ask_model` does with `answer`.
bool WorkflowNode::guarded(const std::string& warning, const std::function<void()>& step) const {
  try {
    step();
    return true;
  } catch (const std::exception& failure) {
    VLOG_WARN(step_log(), "{}{}", warning, text::error_text(failure));
    return false;
  }
}

std::optional<std::string> WorkflowNode::ask_model(const WorkflowJson& variables,
                                                   const std::string& prompt_key,
                                                   const std::string& start_text) {
  ResolvedPrompt rendered;
  // Rendering happens outside the guard, so an exception from it reaches the body's caller instead
  // of giving none. A different key renders on a temporary node with the same config and prompt
  // library.
  if (prompt_key.empty() || (meta() && prompt_key == meta()->library_node_key)) {
    rendered = resolve_prompt(variables);
  } else {
    KeyedPromptNode keyed(with_key(meta(), prompt_key), config(), services().prompts);
    rendered = keyed.resolve_prompt(variables);
  }
  std::optional<std::string> answer;
  guarded("LLM 调用失败: ", [&] {
    // Two separate checks: the function may not be installed, or it may be installed and return
    // null. Both end in the same message.
    const auto llm = require_service(services().llm, "模型服务")();
    if (!llm) throw std::runtime_error("模型服务 不可用");
    std::string user = rendered.user;
    if (blank(user) && !start_text.empty()) user = start_text;
    const domain::Prompt prompt(rendered.system, user);
    domain::GenerationConfig settings("", domain::kDefaultMaxOutputTokens, config().temperature);
    if (config().max_tokens) settings.max_tokens = *config().max_tokens;
    answer = llm->generate(prompt, settings).content;
  });
  return answer;
}

// Missing and null are one case here, and the helpers built on this inherit that. The pointer
// refers into `inputs` and is valid only while that object lives unchanged.
const WorkflowJson* input_value(const WorkflowJson& inputs, const char* key) {
  if (!inputs.is_object()) return nullptr;
  const auto found = inputs.find(key);
  return found != inputs.end() && !found->is_null() ? &*found : nullptr;
}

std::string input_text(const WorkflowJson& inputs, const char* key, const std::string& fallback) {
  const auto* value = input_value(inputs, key);
  return value ? prompt_text(*value) : fallback;
}

// An empty id in the inputs also falls through to the context, not just a missing one.
std::string novel_id_of(const WorkflowJson& inputs, const WorkflowJson& context) {
  std::string id = input_text(inputs, "novel_id");
  if (id.empty()) id = input_text(context, "novel_id");
  return id;
}

std::optional<long long> whole_number(const WorkflowJson& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // Infinity and NaN have no integer value and must be refused before the cast. The cast cuts
    // toward zero: 2.9 gives 2, -2.9 gives -2.
    if (!std::isfinite(number)) return std::nullopt;
    return static_cast<long long>(number);
  }
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    const auto start = text.find_first_not_of(" \t");
    const auto end = text.find_last_not_of(" \t");
    if (start == std::string::npos) return std::nullopt;
    const std::string digits = text.substr(start, end - start + 1);
    std::size_t i = (digits[0] == '-' || digits[0] == '+') ? 1 : 0;
    // At most 18 characters, sign included, always fit a `long long`, so `stoll` below cannot
    // throw. " +12 " gives 12; "-" and "1.5" give none.
    if (i == digits.size() || digits.size() > 18) return std::nullopt;
    for (std::size_t j = i; j < digits.size(); ++j) {
      if (digits[j] < '0' || digits[j] > '9') return std::nullopt;
    }
    return std::stoll(digits);
  }
  return std::nullopt;
}

std::string prompt_text(const WorkflowJson& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // 3.0 becomes "3", while 2.5 goes on to `dump`. The bound keeps the cast within range.
    if (std::isfinite(number) && std::floor(number) == number && std::fabs(number) < 1e15) {
      return std::to_string(static_cast<long long>(number));
    }
  }
  // `replace` swaps invalid UTF-8 for a substitute character, where the default handler would
  // throw.
  return value.dump(-1, ' ', false, WorkflowJson::error_handler_t::replace);
}

std::optional<WorkflowJson> strict_json(const std::string& answer) {
  // The last argument turns exceptions off, so bad input comes back as a discarded value. Words or
  // code fences around the JSON make it fail.
  WorkflowJson parsed = WorkflowJson::parse(answer, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

WorkflowJson ask_model_json(WorkflowNode& node, const WorkflowJson& variables) {
  const auto answer = node.ask_model(variables);
  if (!answer) return WorkflowJson::object();
  auto parsed = strict_json(*answer);
  // The result need not be an object: "[1,2]" gives a list. An empty answer gives {"raw_text":
  // ""}, unlike the {} of a failed call.
  return parsed ? std::move(*parsed) : WorkflowJson{{"raw_text", *answer}};
}

std::optional<WorkflowJson> beat_sheet_input(const WorkflowJson* value, const char* warning) {
  if (!value) return std::nullopt;
  if (value->is_object())
    return value->empty() ? std::nullopt : std::optional<WorkflowJson>(*value);
  if (!value->is_string() || blank(value->get<std::string>())) return std::nullopt;
  auto parsed = strict_json(value->get<std::string>());
  if (!parsed) {
    VLOG_WARN(step_log(), "{}", warning);
    return std::nullopt;
  }
  // Valid JSON of another kind, or an empty object, gives none without a warning.
  return parsed->is_object() && !parsed->empty() ? parsed : std::nullopt;
}

long long char_count(const std::string& text) {
  long long count = 0;
  for (unsigned char c : text) {
    // Bytes of the form 10xxxxxx continue a character and are skipped: "é" is two bytes and counts
    // once.
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace vellumor::application::chapter_craft::dag
