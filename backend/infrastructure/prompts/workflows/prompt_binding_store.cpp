/*
 * Keeps workflows and their prompt bindings in two database tables and joins the bound prompts
 * into one system and one user text. There is no copy in memory: each read goes to the tables, and
 * each change is made inside a WriteScope that is committed before the method returns.
 * assemble_workflow_prompt loads a workflow, takes its enabled bindings in slot and priority
 * order, has the PromptRegistry render each node, and sorts the results by slot name. Built-in
 * workflows come from the constant tables through seed_builtin_workflows.
 */
#include "infrastructure/prompts/workflows/prompt_binding_store.h"

#include <algorithm>

#include "common/ids/ids.h"
#include "common/text/unicode.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/prompts/library/library_writes.h"
#include "infrastructure/prompts/library/row_values.h"
#include "infrastructure/prompts/registry/prompt_registry.h"

namespace vellumor::infrastructure::prompts {

using nlohmann::json;

namespace {

std::shared_ptr<spdlog::logger> prompt_binding_store_log() {
  static auto logger = logging::get_logger("infrastructure.prompts.workflows");
  return logger;
}

// Slots compare as text and priority decides only within a slot, lower first: system_lock at 30
// comes before system_main at 10, because "lock" sorts before "main".
bool by_slot_then_priority(const BindingEntry& a, const BindingEntry& b) {
  if (a.slot != b.slot) return a.slot < b.slot;
  return a.priority < b.priority;
}

BindingEntry binding_from_row(const json& row) {
  BindingEntry entry;
  entry.id = row_text(row, "id");
  entry.workflow_id = row_text(row, "workflow_id");
  entry.node_key = row_text(row, "node_key");
  entry.slot = row_text(row, "slot");
  entry.priority = static_cast<int>(row_int(row, "priority", 50));
  entry.is_required = row_int(row, "is_required", 0) != 0;
  entry.enabled = row_int(row, "enabled", 1) != 0;
  return entry;
}

struct BuiltinWorkflow {
  const char* id;
  const char* name;
  const char* description;
  int sort_order;
};

// A row for prompt_bindings. workflow_id must match an id in kBuiltinWorkflows, since get_workflow
// reads bindings only by their workflow's id.
struct BuiltinBinding {
  const char* workflow_id;
  const char* node_key;
  const char* slot;
  int priority;
  bool is_required;
};

constexpr BuiltinWorkflow kBuiltinWorkflows[] = {
    {"chapter-generation", "章节生成工作流", "AutoNovelGenerationWorkflow 的核心提示词组合", 0},
    {"bible-generation", "Bible 生成工作流", "世界观与人物设定的生成提示词组合", 1},
    {"chapter-audit", "章节审计工作流", "章后审计的提示词组合", 2},
};

constexpr BuiltinBinding kBuiltinBindings[] = {
    {"chapter-generation", "chapter-generation-main", "system_main", 10, true},
    {"chapter-generation", "anti-ai-behavior-protocol", "system_rules", 20, false},
    {"chapter-generation", "anti-ai-character-state-lock", "system_lock", 30, false},
    {"chapter-generation", "beat-focus-instructions", "user_beat", 10, false},
    {"bible-generation", "bible-all", "system_main", 10, true},
};

}  // namespace

nlohmann::ordered_json BindingEntry::to_dict() const {
  return nlohmann::ordered_json{
      {"id", id},          {"workflow_id", workflow_id}, {"node_key", node_key},
      {"slot", slot},      {"priority", priority},       {"is_required", is_required},
      {"enabled", enabled}};
}

std::vector<BindingEntry> WorkflowDefinition::get_bindings_by_slot(const std::string& slot) const {
  std::vector<BindingEntry> result;
  for (const auto& binding : bindings) {
    if (binding.enabled && binding.slot == slot) result.push_back(binding);
  }
  // All results share one slot, so priority alone orders them; the stable sort keeps equal
  // priorities in the order of `bindings`.
  std::stable_sort(result.begin(), result.end(), [](const BindingEntry& a, const BindingEntry& b) {
    return a.priority < b.priority;
  });
  return result;
}

std::vector<BindingEntry> WorkflowDefinition::get_ordered_bindings() const {
  std::vector<BindingEntry> result;
  for (const auto& binding : bindings) {
    if (binding.enabled) result.push_back(binding);
  }
  std::stable_sort(result.begin(), result.end(), by_slot_then_priority);
  return result;
}

nlohmann::ordered_json WorkflowDefinition::to_dict() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  nlohmann::ordered_json summary = nlohmann::ordered_json::object();
  for (const auto& binding : bindings) {
    list.push_back(binding.to_dict());
    // Disabled bindings are listed but not counted: two enabled and one disabled in a slot give
    // three list entries and a summary of 2.
    if (!binding.enabled) continue;
    summary[binding.slot] = summary.value(binding.slot, 0) + 1;
  }
  return nlohmann::ordered_json{{"id", id},
                                {"name", name},
                                {"description", description},
                                {"bindings", list},
                                {"slot_summary", summary}};
}

PromptBindingStore::PromptBindingStore(persistence::DatabaseConnection* db) : db_(db) {}

persistence::DatabaseConnection& PromptBindingStore::database() const {
  return db_ != nullptr ? *db_ : persistence::get_database();
}

std::optional<WorkflowDefinition> PromptBindingStore::get_workflow(const std::string& workflow_id) {
  auto row = database().fetch_one("SELECT * FROM prompt_workflows WHERE id = ?",
                                  json::array({workflow_id}));
  // An unknown id ends here, while a known workflow without bindings is returned with an empty
  // list.
  if (!row) return std::nullopt;
  WorkflowDefinition workflow;
  workflow.id = row_text(*row, "id");
  workflow.name = row_text(*row, "name");
  workflow.description = row_text(*row, "description");
  // Disabled bindings are loaded too; the getters of WorkflowDefinition filter them out.
  for (const auto& binding_row : database().fetch_all(
           "SELECT * FROM prompt_bindings WHERE workflow_id = ? ORDER BY slot, priority",
           json::array({workflow_id}))) {
    workflow.bindings.push_back(binding_from_row(binding_row));
  }
  return workflow;
}

std::vector<WorkflowDefinition> PromptBindingStore::list_workflows() {
  std::vector<WorkflowDefinition> workflows;
  for (const auto& row :
       database().fetch_all("SELECT id FROM prompt_workflows ORDER BY sort_order, name")) {
    // Each id is read again in full by get_workflow, which runs its own queries; a workflow
    // deleted in between is skipped.
    if (auto workflow = get_workflow(row_text(row, "id")))
      workflows.push_back(std::move(*workflow));
  }
  return workflows;
}

WorkflowDefinition PromptBindingStore::create_workflow(const std::string& workflow_id,
                                                       const std::string& name,
                                                       const std::string& description) {
  const std::string stamp = library_now();
  auto& connection = database().get_connection();
  WriteScope scope(connection);
  // New workflows are not built-in, so seed_builtin_workflows doesn't count them, and have
  // sort_order 0, so list_workflows places them among the others at 0 by name.
  connection.execute(
      "INSERT INTO prompt_workflows (id, name, description, is_builtin, sort_order, created_at, "
      "updated_at) "
      "VALUES (?, ?, ?, 0, 0, ?, ?)",
      json::array({workflow_id, name, description, stamp, stamp}));
  scope.commit();
  return WorkflowDefinition{workflow_id, name, description, {}};
}

BindingEntry PromptBindingStore::add_binding(const std::string& workflow_id,
                                             const std::string& node_key, const std::string& slot,
                                             int priority, bool is_required) {
  // The id is made here rather than by the database, so the entry can be returned without reading
  // the row. The final true matches the literal 1 for `enabled` in the INSERT, and the two must
  // change together.
  BindingEntry entry{ids::hex12(), workflow_id, node_key, slot, priority, is_required, true};
  const std::string stamp = library_now();
  auto& connection = database().get_connection();
  WriteScope scope(connection);
  connection.execute(
      "INSERT INTO prompt_bindings (id, workflow_id, node_key, slot, priority, is_required, "
      "enabled, created_at, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?)",
      json::array(
          {entry.id, workflow_id, node_key, slot, priority, is_required ? 1 : 0, stamp, stamp}));
  scope.commit();
  return entry;
}

bool PromptBindingStore::remove_binding(const std::string& binding_id) {
  auto& connection = database().get_connection();
  WriteScope scope(connection);
  // The test for required bindings sits in the DELETE itself, so no other write can slip between
  // check and removal. COALESCE makes a null is_required count as not required. A row count of 0,
  // and so false, means an unknown id or a required binding.
  const auto removed =
      connection
          .execute("DELETE FROM prompt_bindings WHERE id = ? AND COALESCE(is_required, 0) = 0",
                   json::array({binding_id}))
          .rowcount();
  scope.commit();
  return removed > 0;
}

bool PromptBindingStore::toggle_binding(const std::string& binding_id, bool enabled) {
  auto& connection = database().get_connection();
  WriteScope scope(connection);
  connection.execute("UPDATE prompt_bindings SET enabled = ?, updated_at = ? WHERE id = ?",
                     json::array({enabled ? 1 : 0, library_now(), binding_id}));
  scope.commit();
  return true;
}

std::optional<nlohmann::ordered_json> PromptBindingStore::assemble_workflow_prompt(
    const std::string& workflow_id, const nlohmann::ordered_json& variables,
    PromptRegistry* registry) {
  auto workflow = get_workflow(workflow_id);
  if (!workflow) return std::nullopt;
  PromptRegistry& prompts = registry != nullptr ? *registry : get_prompt_registry();
  const auto values = variables.is_null() ? nlohmann::ordered_json::object() : variables;
  std::vector<std::string> system_parts;
  std::vector<std::string> user_parts;
  for (const auto& binding : workflow->get_ordered_bindings()) {
    auto rendered = prompts.render(binding.node_key, values);
    // A binding without a render result is left out and the rest still contribute.
    if (!rendered) continue;
    // The slot's prefix picks which half of the render is used: user_beat adds only its user text,
    // system_main only its system text. Any slot that does not start with "user" counts as a
    // system slot.
    if (text::starts_with(binding.slot, "user")) {
      if (!rendered->user.empty()) user_parts.push_back(rendered->user);
    } else if (!rendered->system.empty()) {
      system_parts.push_back(rendered->system);
    }
  }
  // Parts are separated by one blank line; empty texts were left out above, so they add no extra
  // gaps.
  return nlohmann::ordered_json{{"system", text::join(system_parts, "\n\n")},
                                {"user", text::join(user_parts, "\n\n")}};
}

void PromptBindingStore::seed_builtin_workflows() {
  auto& connection = database().get_connection();
  WriteScope scope(connection);
  // One built-in workflow is enough to skip the seeding. This keeps a second run from adding the
  // bindings again, because they get fresh ids each time and OR IGNORE would see no clash of ids.
  // Rows added to the constant tables later therefore do not reach a database that is already
  // seeded.
  if (connection.execute("SELECT 1 FROM prompt_workflows WHERE is_builtin = 1 LIMIT 1").fetchone())
    return;
  const std::string stamp = library_now();
  for (const auto& workflow : kBuiltinWorkflows) {
    connection.execute(
        "INSERT OR IGNORE INTO prompt_workflows (id, name, description, is_builtin, sort_order, "
        "created_at, "
        "updated_at) VALUES (?, ?, ?, 1, ?, ?, ?)",
        json::array(
            {workflow.id, workflow.name, workflow.description, workflow.sort_order, stamp, stamp}));
  }
  for (const auto& binding : kBuiltinBindings) {
    connection.execute(
        "INSERT OR IGNORE INTO prompt_bindings (id, workflow_id, node_key, slot, priority, "
        "is_required, enabled, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?)",
        json::array({ids::hex12(), binding.workflow_id, binding.node_key, binding.slot,
                     binding.priority, binding.is_required ? 1 : 0, stamp, stamp}));
  }
  scope.commit();
  VLOG_INFO(prompt_binding_store_log(), "PromptBindingStore: 已初始化内置工作流绑定");
}

PromptBindingStore& get_binding_store() {
  static PromptBindingStore store;
  return store;
}

}  // namespace vellumor::infrastructure::prompts
