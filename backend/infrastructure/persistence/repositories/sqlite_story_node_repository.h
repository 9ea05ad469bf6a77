#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/structure/story_node_repository.h"

namespace vellumor::persistence {

class DatabaseConnection;
class SqliteConnection;

// The planning trees in table `story_nodes`. Unlike the routed stores, this
// one writes on the calling thread's own connection and commits before it
// returns, in either process: concurrent writers meet the database's lock
// and its busy wait. A node's subtree goes with it through the cascading key
// on `parent_id`, so existing rows are always updated in place, never
// replaced.
//
// Thread safety: any thread; each uses its own connection of the handle.
class SqliteStoryNodeRepository final : public domain::StoryNodeRepository {
 public:
  // `db` must outlive the repository.
  explicit SqliteStoryNodeRepository(DatabaseConnection& db);
  // The process's handle of `db_path`.
  explicit SqliteStoryNodeRepository(const std::string& db_path);

  const domain::StoryNode& save(const domain::StoryNode& node) override;
  domain::StoryNode& update(domain::StoryNode& node) override;
  const std::vector<domain::StoryNode>& save_batch(
      const std::vector<domain::StoryNode>& nodes) override;

  std::optional<domain::StoryNode> get_by_id(std::string_view node_id) override;
  std::vector<domain::StoryNode> get_by_novel(std::string_view novel_id) override;
  domain::StoryTree get_tree(std::string_view novel_id) override;
  std::vector<domain::StoryNode> get_children(std::string_view parent_id) override;
  std::vector<domain::StoryNode> get_chapters_by_novel(std::string_view novel_id) override;
  // Three seeks of the (novel, type) index, no chapter row read.
  std::vector<domain::StoryNode> get_structure_nodes(std::string_view novel_id) override;
  std::vector<domain::StoryNode> get_structure_nodes_due(std::string_view novel_id,
                                                         int completed_chapters) override;
  std::vector<domain::StoryNode> get_chapter_nodes_in_range(std::string_view novel_id, int first,
                                                            int last) override;
  bool has_node_type(std::string_view novel_id, domain::NodeType type) override;
  std::set<std::string> novels_with_node_type(const std::vector<std::string>& novel_ids,
                                              domain::NodeType type) override;

  bool delete_(std::string_view node_id) override;
  int delete_by_novel(std::string_view novel_id) override;

  // Creates are checked like any node (required fields, enumeration texts,
  // list fields) before they are written; a bad one rolls the plan back.
  void apply_merge_plan(const std::vector<nlohmann::ordered_json>& creates,
                        const std::vector<nlohmann::ordered_json>& updates,
                        const std::vector<std::string>& deletes) override;
  void update_chapter_ranges(std::string_view novel_id) override;
  int bulk_replace_text_sync(std::string_view novel_id, std::string_view old_name,
                             std::string_view new_name) override;

 private:
  // The nodes of story_node_select() + `where`, bound to `value`.
  std::vector<domain::StoryNode> query_nodes(std::string_view where, std::string_view value);
  // Runs `work` in one transaction on the thread's connection: committed when
  // it returns, rolled back when it throws.
  void in_transaction(const std::function<void(SqliteConnection&)>& work);

  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
