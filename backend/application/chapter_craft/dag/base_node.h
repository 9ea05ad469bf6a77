#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "application/chapter_craft/dag/node_prompt_library.h"
#include "domain/workflow/dag_definition.h"
#include "domain/workflow/node_result.h"

// The base of every workflow node type: its configuration, the prompt
// resolution every type shares (library, then the configured template, then
// the type's own) and the sub-prompt fragments pulled from the library into
// template variables.
//
// Thread safety: a node object serves one step or request at a time.
namespace vellumor::application::chapter_craft::dag {

struct EffectivePrompt {
  std::string system;
  std::string user_template;
  std::string source;  // "library", "config", "meta" or "none"
};

struct ResolvedPrompt {
  std::string system;
  std::string user;
  std::string source;
};

// The run state a node executes over. The executor lends it to the node's
// call on the node's own thread rather than copying a chapter-sized state
// into every node's context; a direct caller may still give one as the
// context's "shared_state". Empty when neither is there.
const domain::WorkflowJson& shared_state_of(const domain::WorkflowJson& context);

// Lends `state` to the node calls this thread makes while it lives.
class SharedStateLoan {
 public:
  explicit SharedStateLoan(const domain::WorkflowJson& state);
  ~SharedStateLoan();
  SharedStateLoan(const SharedStateLoan&) = delete;
  SharedStateLoan& operator=(const SharedStateLoan&) = delete;

 private:
  const domain::WorkflowJson* previous_;
};

class BaseNode {
 public:
  // `meta` null: a type registered without one. `library` null: the process's
  // prompt registry.
  BaseNode(std::shared_ptr<const domain::NodeMeta> meta, std::optional<domain::NodeConfig> config,
           std::shared_ptr<NodePromptLibrary> library = nullptr);
  virtual ~BaseNode() = default;
  BaseNode(const BaseNode&) = delete;
  BaseNode& operator=(const BaseNode&) = delete;

  // `inputs` maps input port names to values; `context` holds novel_id,
  // chapter_number, dag_run_id and config_overrides; the run state is
  // shared_state_of(context).
  virtual domain::NodeResult execute(const domain::WorkflowJson& inputs,
                                     const domain::WorkflowJson& context) = 0;
  virtual bool validate_inputs(const domain::WorkflowJson& inputs) const = 0;

  // Never fails: a failing library falls back (or, in "library_only",
  // resolves to nothing).
  EffectivePrompt get_effective_prompt();
  // The effective prompt with `variables` (an object) and the library
  // fragments put in. Library texts render through the template engine, a
  // name the variables lack taking the library's declared default or the
  // empty text; configured and built-in templates are filled plainly.
  ResolvedPrompt resolve_prompt(
      const domain::WorkflowJson& variables = domain::WorkflowJson::object());
  // The effective system text with `variables` put in; "" when there is none.
  std::string build_prompt(const domain::WorkflowJson& variables);

  const domain::NodeMeta* meta() const { return meta_.get(); }
  const domain::NodeConfig& config() const { return config_; }

 private:
  struct Effective {
    EffectivePrompt prompt;
    domain::WorkflowJson variable_defaults = domain::WorkflowJson::object();
  };
  Effective effective();
  // The fragment of `key`: cached (also an empty one), else the library's
  // system text, else its user template; a failing library gives "" uncached.
  std::string fetch_fragment(const std::string& key);

  // Immutable after construction.
  const std::shared_ptr<const domain::NodeMeta> meta_;
  const domain::NodeConfig config_;
  const std::shared_ptr<NodePromptLibrary> library_;

  std::map<std::string, std::string> fragment_cache_;
};

// The text form a variable value takes inside a prompt (a text as it is).
std::string prompt_value_text(const domain::WorkflowJson& value);

}  // namespace vellumor::application::chapter_craft::dag
