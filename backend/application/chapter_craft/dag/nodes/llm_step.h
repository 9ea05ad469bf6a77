#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "application/chapter_craft/dag/base_node.h"
#include "application/chapter_craft/dag/catalogue/catalogue_entry.h"
#include "application/chapter_craft/dag/nodes/node_services.h"
#include "domain/workflow/node_result.h"

// What every built-in node type shares: its input rule, the collaborator
// bundle, the guarded step (a failure logs the type's warning and leaves the
// defaults) and the one model call of the model-calling types.
namespace vellumor::application::chapter_craft::dag {

// What a node module hands the registry to build one of its types.
struct NodeBuild {
  std::shared_ptr<const domain::NodeMeta> meta;
  InputRule rule;
  std::optional<domain::NodeConfig> config;
  std::shared_ptr<const WorkflowNodeServices> services;
};
using NodeBodyFactory = std::function<std::unique_ptr<BaseNode>(NodeBuild build)>;

class WorkflowNode;
// The work of one type. A throw ends the execution with the type's failure
// outputs and status "error".
using NodeBody = std::function<domain::NodeResult(
    WorkflowNode& node, const domain::WorkflowJson& inputs, const domain::WorkflowJson& context)>;

// One built-in node: catalogue meta and input rule, the collaborators and
// the type's body. A new object per step; never shared between threads.
class WorkflowNode final : public BaseNode {
 public:
  WorkflowNode(NodeBuild build, NodeBody body, domain::WorkflowJson failure_outputs);

  domain::NodeResult execute(const domain::WorkflowJson& inputs,
                             const domain::WorkflowJson& context) override;
  bool validate_inputs(const domain::WorkflowJson& inputs) const override;

  const WorkflowNodeServices& services() const { return *services_; }
  const std::string& type() const;

  // Runs `step`; a failure logs `warning` + its text and answers false.
  bool guarded(const std::string& warning, const std::function<void()>& step) const;

  // The model step: render the type's prompt with `variables`, then one call
  // without streaming. None when the call was not made or failed (logged as
  // "LLM 调用失败: ..."). `prompt_key` replaces the type's key for this call
  // only; `start_text` replaces an empty user text.
  std::optional<std::string> ask_model(const domain::WorkflowJson& variables,
                                       const std::string& prompt_key = "",
                                       const std::string& start_text = "");

 private:
  const InputRule rule_;
  const std::shared_ptr<const WorkflowNodeServices> services_;
  const NodeBody body_;
  const domain::WorkflowJson failure_outputs_;
};

// The registry's factory of a type with `body`.
NodeBodyFactory node_factory(NodeBody body,
                             domain::WorkflowJson failure_outputs = domain::WorkflowJson::object());

// A result with `outputs`, `status` and `metrics`.
domain::NodeResult node_result(domain::WorkflowJson outputs,
                               domain::NodeStatus status = domain::NodeStatus::kSuccess,
                               std::map<std::string, double> metrics = {});

// Throws std::runtime_error "<name> 不可用" when `call` is empty.
template <class Function>
const Function& require_service(const Function& call, const char* name) {
  if (!call) throw std::runtime_error(std::string(name) + " 不可用");
  return call;
}

// Input helpers: the input (else the step context's value, when asked) as
// text or number; none when missing.
std::string input_text(const domain::WorkflowJson& inputs, const char* key,
                       const std::string& fallback = "");
const domain::WorkflowJson* input_value(const domain::WorkflowJson& inputs, const char* key);
// The novel id: the input, else the step context's, else "".
std::string novel_id_of(const domain::WorkflowJson& inputs, const domain::WorkflowJson& context);
// A whole number from a number or a text of digits; none otherwise.
std::optional<long long> whole_number(const domain::WorkflowJson& value);
// The text a value takes inside a prompt: texts as they are, numbers in
// shortest form, booleans "true"/"false", maps and lists as unescaped JSON.
std::string prompt_text(const domain::WorkflowJson& value);
// The whole answer as strict JSON; none when it is not.
std::optional<domain::WorkflowJson> strict_json(const std::string& answer);
// The model's answer read as strict JSON, whatever its kind; an answer that
// is not JSON gives {"raw_text": answer}, no answer the empty object.
domain::WorkflowJson ask_model_json(WorkflowNode& node, const domain::WorkflowJson& variables);
// A beat sheet given as a map or as JSON text: none when absent, empty, blank
// or of another kind; text that is not JSON logs `warning` and gives none.
std::optional<domain::WorkflowJson> beat_sheet_input(const domain::WorkflowJson* value,
                                                     const char* warning);
// Characters (UTF-8 code points) of a text.
long long char_count(const std::string& text);

}  // namespace vellumor::application::chapter_craft::dag
