/*
 * Keeps the table from node type to factory and turns a type key plus a node id into a runnable
 * step. Catalogue entries pass through register_catalogue, which chooses a factory for each one;
 * create_instance runs that factory, and create_executor wraps the built node in a lambda over the
 * run state. The type order, factories and metas change together under one exclusive lock, while
 * readers share it. ensure_builtins_loaded fills the process's registry first and then installs
 * record checks that look types up in that same registry.
 */
#include "application/chapter_craft/dag/node_registry.h"

#include <algorithm>
#include <mutex>

#include "application/chapter_craft/dag/catalogue_node.h"
#include "application/chapter_craft/dag/nodes/node_bodies.h"
#include "application/chapter_craft/dag/plan/abstract_planning_node.h"
#include "common/text/value_text.h"
#include "domain/workflow/workflow_checks.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/prompts/registry/prompt_keys.h"

namespace vellumor::application::chapter_craft::dag {
namespace {

using domain::WorkflowJson;

const auto& registry_log() {
  static const auto log = logging::get_logger("application.engine.dag.node_registry");
  return log;
}

// Takes its own copy of the list, so sorting for a message never disturbs the caller's
// registration order.
std::string type_list_text(std::vector<std::string> types, bool sorted) {
  if (sorted) std::sort(types.begin(), types.end());
  return text::repr(nlohmann::json(types));
}

// What the graph records ask of the registry and the prompt key list.
class RegistryRecordChecks final : public domain::WorkflowRecordChecks {
 public:
  std::optional<std::string> refuse_node_type(std::string_view node_type) const override {
    const auto& registry = node_registry();
    const std::string type(node_type);
    // An empty registry refuses nothing: before any type is registered there is no list to judge
    // against, and each record would otherwise be turned away.
    if (registry.size() == 0 || registry.has(type)) return std::nullopt;
    return "未知节点类型: " + type +
           "，已注册: " + type_list_text(registry.all_types(), /*sorted=*/true);
  }
  std::optional<std::string> refuse_prompt_key(std::string_view key) const override {
    try {
      // The validator reports a bad key by throwing std::invalid_argument, whose text becomes the
      // refusal. Exceptions of other types pass through to the caller.
      infrastructure::prompts::prompt_keys::validate_key(key);
      return std::nullopt;
    } catch (const std::invalid_argument& refused) {
      return std::string(refused.what());
    }
  }
};

// Each type with a body is built as that body; a type without one keeps its
// catalogue placeholder, which answers an error. Null `services`: the bundle
// installed in the process when the node is built.
void register_catalogue(NodeRegistry& registry, std::vector<CatalogueEntry> entries,
                        const NodeBodies& bodies,
                        const std::shared_ptr<const WorkflowNodeServices>& services) {
  for (auto& entry : entries) {
    // The factory needs a meta of its own, because entry.meta is moved into the registry at the
    // end of the loop. Copies of the factory share this one object.
    auto meta = std::make_shared<const domain::NodeMeta>(entry.meta);
    NodeRegistry::Factory factory;
    if (const auto body = bodies.find(entry.meta.node_type); body != bodies.end()) {
      factory = [meta, rule = entry.input_rule, make = body->second,
                 services](std::optional<domain::NodeConfig> config) -> std::unique_ptr<BaseNode> {
        // With null `services` the bundle is looked up on each build, not at registration, so
        // types may be registered before a bundle is installed. Nodes built earlier keep the one
        // they were given.
        return make(NodeBuild{meta, rule, std::move(config),
                              services ? services : workflow_node_services()});
      };
    } else if (entry.is_planning_node) {
      factory = [meta, rule = entry.input_rule](
                    std::optional<domain::NodeConfig> config) -> std::unique_ptr<BaseNode> {
        return std::make_unique<CatalogueNode<AbstractPlanningNode>>(meta, rule, std::move(config));
      };
    } else {
      factory = [meta, rule = entry.input_rule](
                    std::optional<domain::NodeConfig> config) -> std::unique_ptr<BaseNode> {
        return std::make_unique<CatalogueNode<BaseNode>>(meta, rule, std::move(config));
      };
    }
    const std::string type = entry.meta.node_type;  // the meta moves into the call
    registry.register_type(type, entry.class_name, std::move(factory), std::move(entry.meta));
  }
}

// A missing key, a value that is no array and items that are no strings simply count as not
// listed.
bool state_lists(const WorkflowJson& state, const char* key, const std::string& value) {
  const auto found = state.find(key);
  if (found == state.end() || !found->is_array()) return false;
  return std::any_of(found->begin(), found->end(), [&](const WorkflowJson& item) {
    return item.is_string() && item.get<std::string>() == value;
  });
}

// An explicit null is treated like a missing key, so the caller gets the fallback in both cases.
WorkflowJson state_value(const WorkflowJson& state, const char* key, WorkflowJson fallback) {
  const auto found = state.find(key);
  return found != state.end() && !found->is_null() ? *found : fallback;
}

}  // namespace

NodeTypeNotFound::NodeTypeNotFound(const std::string& node_type, const std::string& message)
    : domain::EntityNotFoundError("NodeType", node_type, message) {}

void NodeRegistry::register_type(const std::string& node_type, const std::string& class_name,
                                 Factory factory, std::optional<domain::NodeMeta> meta) {
  bool replaced = false;
  {
    std::unique_lock lock(mu_);
    replaced = classes_.count(node_type) > 0;
    // A replaced type keeps its first place and is not listed twice: registering a, b and then a
    // again leaves the order a, b and the size 2.
    if (!replaced) order_.push_back(node_type);
    classes_[node_type] = Registration{class_name, std::move(factory)};
    if (meta) {
      metas_[node_type] = std::make_shared<const domain::NodeMeta>(std::move(*meta));
    } else {
      // Replacing without a meta drops the earlier one; otherwise the new factory would be paired
      // with the ports of the old class.
      metas_.erase(node_type);
    }
  }
  // Logging waits until the exclusive lock is released, so readers are not held up by it.
  if (replaced)
    VLOG_WARN(registry_log(), "节点类型 '{}' 被重复注册，覆盖为 {}", node_type, class_name);
  VLOG_DEBUG(registry_log(), "注册节点类型: {} → {}", node_type, class_name);
}

bool NodeRegistry::has(const std::string& node_type) const {
  std::shared_lock lock(mu_);
  return classes_.count(node_type) > 0;
}

std::shared_ptr<const domain::NodeMeta> NodeRegistry::find_meta(
    const std::string& node_type) const {
  std::shared_lock lock(mu_);
  const auto found = metas_.find(node_type);
  // The shared pointer keeps the meta alive for its holder even if the type is registered again
  // afterwards.
  return found != metas_.end() ? found->second : nullptr;
}

std::shared_ptr<const domain::NodeMeta> NodeRegistry::get_meta(const std::string& node_type) const {
  auto meta = find_meta(node_type);
  if (!meta) throw NodeTypeNotFound(node_type, "未注册的节点类型元数据: '" + node_type + "'");
  return meta;
}

std::vector<std::string> NodeRegistry::all_types() const {
  std::shared_lock lock(mu_);
  return order_;
}

std::vector<std::pair<std::string, std::shared_ptr<const domain::NodeMeta>>>
NodeRegistry::all_meta() const {
  std::shared_lock lock(mu_);
  std::vector<std::pair<std::string, std::shared_ptr<const domain::NodeMeta>>> metas;
  for (const auto& type : order_) {
    // Types registered without a meta are skipped, so this list can be shorter than all_types().
    if (const auto found = metas_.find(type); found != metas_.end())
      metas.emplace_back(type, found->second);
  }
  return metas;
}

std::size_t NodeRegistry::size() const {
  std::shared_lock lock(mu_);
  return order_.size();
}

std::unique_ptr<BaseNode> NodeRegistry::create_instance(
    const std::string& node_type, std::optional<domain::NodeConfig> config) const {
  // The factory is copied out under the lock and run after it is released. A slow build then
  // blocks no registration, a factory may itself use the registry, and a replacement made
  // meanwhile does not touch the copy in use.
  Factory factory;
  {
    std::shared_lock lock(mu_);
    const auto found = classes_.find(node_type);
    if (found == classes_.end()) {
      // Reads order_ directly because the lock is already held; all_types() would lock the same
      // mutex again on this thread, which std::shared_mutex does not allow.
      throw NodeTypeNotFound(node_type, "未注册的节点类型: '" + node_type + "'，已注册: " +
                                            type_list_text(order_, /*sorted=*/false));
    }
    factory = found->second.factory;
  }
  return factory(std::move(config));
}

NodeStep NodeRegistry::create_executor(const std::string& node_type, const std::string& node_id,
                                       std::optional<domain::NodeConfig> config) const {
  // Held by shared_ptr because std::function needs a copyable closure. Copies of the step, and
  // repeated runs of it, therefore use the same node object.
  std::shared_ptr<BaseNode> node = create_instance(node_type, std::move(config));
  // Fetched while the step is built, so a type without a meta throws here and not in the middle of
  // a run.
  const auto meta = get_meta(node_type);
  return [node, meta, node_id](const WorkflowJson& state) -> WorkflowJson {
    // Checked before the inputs are collected, so a disabled node gives no warnings about missing
    // ports.
    if (state_lists(state, "disabled_nodes", node_id)) {
      VLOG_INFO(registry_log(), "节点 {} 已禁用，跳过 (bypass)", node_id);
      return WorkflowJson{{"status", "bypassed"}};
    }
    const WorkflowJson inputs = collect_inputs(*meta, node_id, state);
    if (!node->validate_inputs(inputs)) {
      // A failed input rule is answered as a state update and not thrown; the node is not
      // executed.
      return WorkflowJson{{"status", "error"}, {"error", "节点 " + node_id + " 输入校验失败"}};
    }
    WorkflowJson overrides = WorkflowJson::object();
    if (const auto configs = state.find("node_configs");
        configs != state.end() && configs->is_object()) {
      // Overrides are filed by node id, not by type. An entry that is no object is ignored and
      // leaves the empty object.
      if (const auto own = configs->find(node_id); own != configs->end() && own->is_object())
        overrides = *own;
    }
    const WorkflowJson context = {{"novel_id", state_value(state, "novel_id", "")},
                                  {"chapter_number", state_value(state, "chapter_number", 0)},
                                  {"dag_run_id", state_value(state, "dag_run_id", "")},
                                  {"config_overrides", std::move(overrides)}};
    // A named local, so the loan lasts until execute has returned; an unnamed temporary would end
    // on this very line.
    const SharedStateLoan loan(state);
    return node->execute(inputs, context).outputs;
  };
}

WorkflowJson collect_inputs(const domain::NodeMeta& meta, const std::string& node_id,
                            const WorkflowJson& state) {
  WorkflowJson inputs = WorkflowJson::object();
  for (const auto& port : meta.input_ports) {
    // The object check comes first because a state of another kind has no keys; the ports then
    // fall back to their defaults.
    const auto found = state.is_object() ? state.find(port.name) : state.end();
    if (state.is_object() && found != state.end() && !found->is_null()) {
      inputs[port.name] = *found;
    } else if (!port.default_value.is_null()) {
      inputs[port.name] = port.default_value;
    } else if (port.required) {
      // Nothing is thrown for a missing required port; whether the node may run is decided later
      // by validate_inputs. An optional port without a value is left out silently.
      VLOG_WARN(registry_log(), "节点 {} 缺少必填输入端口: {}", node_id, port.name);
    }
  }
  return inputs;
}

NodeRegistry& node_registry() {
  // Built on the first call, which C++ makes safe when several threads arrive together.
  static NodeRegistry registry;
  return registry;
}

void register_builtin_nodes(NodeRegistry& registry,
                            std::shared_ptr<const WorkflowNodeServices> services) {
  // The order of these calls is the order all_types() and all_meta() report. A key repeated in a
  // later catalogue would replace the earlier factory but keep its place.
  register_catalogue(registry, context_node_types(), context_node_bodies(), services);
  register_catalogue(registry, execution_node_types(), execution_node_bodies(), services);
  register_catalogue(registry, validation_node_types(), validation_node_bodies(), services);
  register_catalogue(registry, gateway_node_types(), gateway_node_bodies(), services);
  register_catalogue(registry, world_node_types(), world_node_bodies(), services);
  register_catalogue(registry, review_node_types(), review_node_bodies(), services);
  register_catalogue(registry, anti_ai_node_types(), anti_ai_node_bodies(), services);
  register_catalogue(registry, planning_node_types(), planning_node_bodies(), services);
  register_catalogue(registry, planning_chapter_outline_node_types(),
                     planning_chapter_outline_node_bodies(), services);
  register_catalogue(registry, gen_supplement_node_types(), gen_supplement_node_bodies(), services);
  register_catalogue(registry, ext_supplement_node_types(), ext_supplement_node_bodies(), services);
}

void register_prop_node(NodeRegistry& registry,
                        std::shared_ptr<const WorkflowNodeServices> services) {
  register_catalogue(registry, prop_node_types(), prop_node_bodies(), services);
}

void ensure_builtins_loaded() {
  static std::once_flag once;
  // If registration throws, call_once does not count the call as done and the next caller runs the
  // whole block again. The checks go in last, once the types they look up are there.
  std::call_once(once, [] {
    register_builtin_nodes(node_registry());
    domain::install_workflow_record_checks(std::make_shared<RegistryRecordChecks>());
  });
}

}  // namespace vellumor::application::chapter_craft::dag
