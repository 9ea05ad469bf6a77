#pragma once

#include <stdexcept>
#include <string>

#include "domain/invocation/invocation_records.h"

namespace vellumor::infrastructure::prompts {
class PromptRegistry;
class PromptTemplateEngine;
struct RenderResult;
}  // namespace vellumor::infrastructure::prompts

namespace vellumor::application::invocation {

class VariableHubPort;

// Prompt compilation cannot go on (node missing, no active version, the definition
// bound to another version). The session routes answer it with 409.
class PromptAssemblyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "存在未解析的必填变量": the diagnostic of a plan with missing required values.
inline constexpr char kUnresolvedRequiredDiagnostic[] = "存在未解析的必填变量";

// The render variables of a plan, as compilation and draft rendering build
// them: the Hub's render variables of the plan, each snapshot item's value
// under its variable key, the runtime values of (operation, node key), all
// only where the name is free, then dotted names expanded.
domain::JsonMap build_compile_variables(VariableHubPort& hub,
                                        const domain::InvocationDefinition& definition,
                                        const domain::VariablePlan& plan);

// stable_hash of {"system_template", "user_template"}.
std::string template_hash(const domain::Prompt& templates);
// stable_hash of the node key, node version, the three set ids and the asset
// version ids.
std::string composition_hash(const std::string& node_key, const std::string& node_version_id,
                             const std::string& asset_link_set_id,
                             const std::string& input_binding_set_id,
                             const std::string& output_binding_set_id,
                             const std::vector<std::string>& asset_version_ids);

// Compiles a definition's published prompt node with a variable plan into a frozen
// prompt snapshot. Thread safety: as its registry and engine (both are).
class LibraryPromptAssembler {
 public:
  // Null registry / engine: the process-wide ones. All must outlive the assembler.
  explicit LibraryPromptAssembler(
      VariableHubPort& hub, infrastructure::prompts::PromptRegistry* registry = nullptr,
      const infrastructure::prompts::PromptTemplateEngine* engine = nullptr);

  // Throws PromptAssemblyError ("Vellumor 节点未发布: <key>", "Vellumor 节点缺少
  // active version: <key>", the version mismatch), or std::invalid_argument
  // "用户提示词渲染后为空，请填写用户提示词后再试" / "系统提示词不能为空，请填写系统提示词后再试"
  // for a blank rendered or template text.
  domain::PromptSnapshot compile(const domain::InvocationDefinition& definition,
                                 const domain::VariablePlan& plan);

  const infrastructure::prompts::PromptTemplateEngine& engine() const { return engine_; }
  VariableHubPort& hub() const { return hub_; }

 private:
  VariableHubPort& hub_;
  infrastructure::prompts::PromptRegistry& registry_;
  const infrastructure::prompts::PromptTemplateEngine& engine_;
};

// The snapshot diagnostics: the plan's, then the render's warnings (and
// errors when `with_errors`), then kUnresolvedRequiredDiagnostic when the
// plan misses required values.
std::vector<std::string> snapshot_diagnostics(const domain::VariablePlan& plan,
                                              const infrastructure::prompts::RenderResult& render,
                                              bool with_errors);

}  // namespace vellumor::application::invocation
