#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "application/chapter_craft/dag/base_node.h"
#include "application/chapter_craft/dag/catalogue/catalogue_entry.h"

// A built-in node type whose own execution body has not been written yet:
// prompt resolution and the input rule work from its catalogue data, and
// execute answers an error (never a success). `Base` is the node base the
// type stands on (BaseNode, or the planning node base).
namespace vellumor::application::chapter_craft::dag {

// The error result every waiting body answers: "节点执行体尚未接入: {type}".
domain::NodeResult missing_body_result(const std::string& node_type);
// Table 2's rule over the collected inputs.
bool inputs_meet_rule(const InputRule& rule, const domain::WorkflowJson& inputs);

template <class Base>
class CatalogueNode final : public Base {
 public:
  CatalogueNode(std::shared_ptr<const domain::NodeMeta> meta, InputRule rule,
                std::optional<domain::NodeConfig> config,
                std::shared_ptr<NodePromptLibrary> library = nullptr)
      : Base(std::move(meta), std::move(config), std::move(library)), rule_(std::move(rule)) {}

  domain::NodeResult execute(const domain::WorkflowJson&, const domain::WorkflowJson&) override {
    return missing_body_result(this->meta() ? this->meta()->node_type : std::string());
  }
  bool validate_inputs(const domain::WorkflowJson& inputs) const override {
    return inputs_meet_rule(rule_, inputs);
  }

 private:
  const InputRule rule_;
};

}  // namespace vellumor::application::chapter_craft::dag
