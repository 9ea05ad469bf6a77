#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "infrastructure/prompts/library/prompt_records.h"

namespace vellumor::persistence {
class DatabaseConnection;
class SqliteConnection;
}  // namespace vellumor::persistence

namespace vellumor::infrastructure::prompts {

struct SeedBundle;

// A node key that another node already has.
class DuplicateNodeKeyError : public std::runtime_error {
 public:
  explicit DuplicateNodeKeyError(const std::string& node_key);
};

// `compare_versions` with a version id that no version has: "版本不存在".
class VersionNotFoundError : public std::invalid_argument {
 public:
  VersionNotFoundError();
};

// Optional fields of a new node.
struct NewNodeFields {
  std::string description;
  std::string category = "generation";
  std::string source;
  std::string output_format = "text";
  std::optional<std::string> contract_module;
  std::optional<std::string> contract_model;
  OrderedJson tags = OrderedJson::array();
  OrderedJson variables = OrderedJson::array();
};

// One edit of a node. Absent members keep the node's value; an empty text is
// a value too (except `name`, where an empty text keeps the name).
struct NodeEdit {
  std::optional<std::string> system_prompt;
  std::optional<std::string> user_template;
  std::string change_summary;  // empty: "v<number> 编辑"
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<OrderedJson> tags;
  std::optional<OrderedJson> variables;
  std::optional<std::string> output_format;
  std::optional<std::string> contract_module;
  std::optional<std::string> contract_model;
  std::optional<std::string> source;
  std::optional<std::string> category;
};

// The library statistics.
struct PromptStats {
  int total_nodes = 0;
  int total_templates = 0;
  int total_versions = 0;
  int builtin_count = 0;
  int custom_count = 0;
  std::vector<std::pair<std::string, int>> categories;  // stored category → node count
  OrderedJson to_dict() const;
};

// The prompt library: templates hold nodes, nodes hold append-only versions,
// and each node points at its active version. Every edit adds a version;
// version numbers are computed inside an immediate transaction, so two edits
// at once (in any process) get distinct numbers.
//
// Writes run on the calling thread's own connection and are committed before
// the call returns, so the read that follows sees them on any thread.
//
// Thread safety: any thread may call any operation; only seeding holds a lock.
class PromptManager {
 public:
  // `db` null: the process's default database at each call. Both must
  // outlive the manager.
  explicit PromptManager(persistence::DatabaseConnection* db = nullptr,
                         std::filesystem::path package_dir = {});
  PromptManager(const PromptManager&) = delete;
  PromptManager& operator=(const PromptManager&) = delete;

  // --- templates -------------------------------------------------------------
  // Built-in first, then oldest first, each with its node count.
  std::vector<TemplateInfo> list_templates();
  std::optional<TemplateInfo> get_template(const std::string& template_id);
  TemplateInfo create_template(const std::string& name, const std::string& description = "",
                               const std::string& category = "user");

  // --- nodes -----------------------------------------------------------------
  // Ordered by sort_order, then node_key. Empty filters are not applied.
  std::vector<NodeInfo> list_nodes(const std::string& category = "",
                                   const std::string& template_id = "",
                                   bool include_versions = false);
  // Seeds first (ensure_seeded), then reads the node with its active version.
  std::optional<NodeInfo> get_node(const std::string& key_or_id, bool by_key = true);
  // Trimmed, case-insensitive substring match over name, description, source,
  // node_key and the tags text; an empty query lists every node.
  std::vector<NodeInfo> search_nodes(const std::string& query);
  // Throws DuplicateNodeKeyError when the key is taken.
  NodeInfo create_node(const std::string& template_id, const std::string& node_key,
                       const std::string& name, const std::string& system_prompt = "",
                       const std::string& user_template = "", const NewNodeFields& fields = {});
  // True when a node was deleted (its versions go with it).
  bool delete_node(const std::string& node_id);

  // --- versions --------------------------------------------------------------
  // Highest version number first.
  std::vector<VersionInfo> get_node_versions(const std::string& node_id);
  std::optional<VersionInfo> get_version(const std::string& version_id);
  // Appends a version built from `edit` and makes it active. nullopt when the
  // node does not exist (nothing is written).
  std::optional<NodeInfo> update_node(const std::string& node_id, const NodeEdit& edit);
  // Appends a copy of `version_id`'s texts ("回滚到 v<n>") and makes it
  // active. nullopt, without writing, when the node or the version does not
  // exist or the version belongs to another node.
  std::optional<NodeInfo> rollback_node(const std::string& node_id, const std::string& version_id);
  // {v1, v2, diff: {system_changed, user_changed}}. Throws VersionNotFoundError.
  OrderedJson compare_versions(const std::string& version_id_1, const std::string& version_id_2);

  // --- reading ---------------------------------------------------------------
  // {system, user} with single-brace fields replaced; nullopt for an unknown key.
  std::optional<OrderedJson> render(const std::string& node_key, const OrderedJson& variables);
  PromptStats get_stats();
  // Category → nodes (with versions), categories in order of first appearance.
  std::vector<std::pair<std::string, std::vector<NodeInfo>>> get_nodes_by_category();
  // The seven built-in categories, each with `count`.
  OrderedJson get_categories_info();

  // --- seeding ---------------------------------------------------------------
  // Fills or refreshes the library from the packages once per manager: full
  // seed of an empty library, same-version repair plus missing nodes, or an
  // incremental update when the package version changed. False when no node
  // folder was found (tried again at the next call). Throws a broken
  // package's error, leaving the library as it was.
  bool ensure_seeded();

  persistence::DatabaseConnection& database() const;
  const std::filesystem::path& package_dir() const { return package_dir_; }

 private:
  // Reads the active versions of `nodes` with one statement and attaches them.
  void attach_active_versions(std::vector<NodeInfo>& nodes);
  std::optional<NodeInfo> read_node(const std::string& key_or_id, bool by_key);
  // The seeding paths, inside one immediate transaction on `connection`.
  void full_seed(persistence::SqliteConnection& connection, const SeedBundle& bundle,
                 const std::string& seed_version);
  void same_version_sync(persistence::SqliteConnection& connection, const SeedBundle& bundle,
                         const std::string& template_id);
  void incremental_update(persistence::SqliteConnection& connection, const SeedBundle& bundle,
                          const std::string& template_id, const std::string& seed_version);

  // Immutable after construction.
  persistence::DatabaseConnection* const db_;
  const std::filesystem::path package_dir_;

  // Guarded by seed_mu_.
  std::mutex seed_mu_;
  std::atomic<bool> seeded_{false};  // also read without the lock: set once, never cleared
};

// The process-wide manager over the default database and package folder.
PromptManager& get_prompt_manager();

}  // namespace vellumor::infrastructure::prompts
