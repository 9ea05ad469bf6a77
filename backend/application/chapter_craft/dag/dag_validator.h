#pragma once

#include "application/chapter_craft/dag/node_registry.h"
#include "domain/workflow/dag_definition.h"
#include "domain/workflow/run_records.h"

// Whether a workflow graph may run: seven checks in a fixed order sort their
// findings into errors (unfit to run) and warnings. The one legal cycle is a
// rewrite loop through the node "gw_retry". Never fails; node types without
// meta are skipped by the checks that need it.
namespace vellumor::application::chapter_craft::dag {

class DAGValidator {
 public:
  // `registry` must outlive the validator.
  explicit DAGValidator(const NodeRegistry& registry = node_registry()) : registry_(registry) {}

  domain::ValidationResult validate(const domain::DAGDefinition& dag) const;

 private:
  const NodeRegistry& registry_;
};

}  // namespace vellumor::application::chapter_craft::dag
