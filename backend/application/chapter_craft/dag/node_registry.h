#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "application/chapter_craft/dag/base_node.h"
#include "domain/shared/errors.h"

// The node types of the workflow graph: type key -> node factory and meta,
// in registration order. The built-in types are registered by one function
// (no self-registering statics, which a static library would drop), once per
// process through ensure_builtins_loaded().
//
// Thread safety: every operation may be called from any thread (mu_).
namespace vellumor::application::chapter_craft::dag {

// "未注册的节点类型: 'x'，已注册: [...]" or "未注册的节点类型元数据: 'x'".
class NodeTypeNotFound : public domain::EntityNotFoundError {
 public:
  NodeTypeNotFound(const std::string& node_type, const std::string& message);
};

// The step of a node over the flat run state: returns the state updates.
using NodeStep = std::function<domain::WorkflowJson(const domain::WorkflowJson& state)>;

class NodeRegistry {
 public:
  using Factory = std::function<std::unique_ptr<BaseNode>(std::optional<domain::NodeConfig>)>;

  NodeRegistry() = default;
  NodeRegistry(const NodeRegistry&) = delete;
  NodeRegistry& operator=(const NodeRegistry&) = delete;

  // Files `factory` (and `meta`, when given) under `node_type`, replacing an
  // earlier registration with the warning "节点类型 'x' 被重复注册，覆盖为 Class".
  void register_type(const std::string& node_type, const std::string& class_name, Factory factory,
                     std::optional<domain::NodeMeta> meta);

  bool has(const std::string& node_type) const;
  // Throws NodeTypeNotFound ("未注册的节点类型元数据: 'x'").
  std::shared_ptr<const domain::NodeMeta> get_meta(const std::string& node_type) const;
  // Null when the type or its meta is not registered.
  std::shared_ptr<const domain::NodeMeta> find_meta(const std::string& node_type) const;
  // Registration order.
  std::vector<std::string> all_types() const;
  std::vector<std::pair<std::string, std::shared_ptr<const domain::NodeMeta>>> all_meta() const;
  std::size_t size() const;

  // Throws NodeTypeNotFound ("未注册的节点类型: 'x'，已注册: [...]").
  std::unique_ptr<BaseNode> create_instance(
      const std::string& node_type, std::optional<domain::NodeConfig> config = std::nullopt) const;
  // The node's step "executor_<id>": bypass when the id is in the state's
  // `disabled_nodes`, input collection by the meta's ports, the input rule,
  // then execute; answers the result's outputs only. Throws the errors of
  // create_instance and get_meta.
  NodeStep create_executor(const std::string& node_type, const std::string& node_id,
                           std::optional<domain::NodeConfig> config = std::nullopt) const;

 private:
  struct Registration {
    std::string class_name;
    Factory factory;
  };

  mutable std::shared_mutex mu_;
  std::vector<std::string> order_;                                        // guarded by mu_
  std::map<std::string, Registration> classes_;                           // guarded by mu_
  std::map<std::string, std::shared_ptr<const domain::NodeMeta>> metas_;  // guarded by mu_
};

// The process's registry.
NodeRegistry& node_registry();

struct WorkflowNodeServices;

// Registers the 45 built-in types in module order into `registry`, built
// with `services` (null: the bundle installed in the process at build time).
void register_builtin_nodes(NodeRegistry& registry,
                            std::shared_ptr<const WorkflowNodeServices> services = nullptr);
// The prop-state type, which no module list loads (tests register it).
void register_prop_node(NodeRegistry& registry,
                        std::shared_ptr<const WorkflowNodeServices> services = nullptr);

// Registers the built-ins into the process's registry once and installs the
// graph records' type and prompt-key checks; later calls do nothing.
void ensure_builtins_loaded();

// The collected inputs of a step: per input port, the state's non-null value,
// else the port's non-null default; a required port without either is left
// out with a warning naming `node_id`.
domain::WorkflowJson collect_inputs(const domain::NodeMeta& meta, const std::string& node_id,
                                    const domain::WorkflowJson& state);

}  // namespace vellumor::application::chapter_craft::dag
