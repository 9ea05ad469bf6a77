#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vellumor::domain {
class ForeshadowingRegistry;
struct StoryNode;
struct VectorSearchHit;
namespace bible {
class Triple;
}
}  // namespace vellumor::domain

// The story slots drawn from the foreshadowing registry, the structure tree,
// the knowledge graph and the recalled passages, as pure functions.
namespace vellumor::application::chapter_craft {

inline constexpr int kMaxT0ForeshadowingItems = 8;
inline constexpr std::size_t kMaxSubnetworkTriples = 30;

// "已过期", "即将到期", "预期Ch{n}" or "" for a suggested resolve chapter.
std::string foreshadow_status_mark(const std::optional<int>& suggested, int chapter_number);

std::string format_pending_foreshadowings(const domain::ForeshadowingRegistry& registry,
                                          int chapter_number);
std::string format_deferred_foreshadowings(const domain::ForeshadowingRegistry& registry,
                                           int chapter_number);

// The act (in structure order) whose span holds the chapter; "" when none.
std::string format_current_act(const std::vector<domain::StoryNode>& nodes, int chapter_number);
// The 3 acts of highest number that end before the chapter, ascending.
std::string format_recent_acts(const std::vector<domain::StoryNode>& nodes, int chapter_number);

// The outline's entities: texts inside 《》「」『』, no duplicates, in order.
std::vector<std::string> outline_bracket_entities(const std::string& outline);
// The predicates the outline's trigger words ask for, no duplicates.
std::vector<std::string> trigger_predicates(const std::string& outline);

// Merges the four triple lists (first id wins), sorts them (starred,
// confidence, related chapters) and keeps 30.
std::vector<domain::bible::Triple> rank_subnetwork(
    const std::vector<std::vector<domain::bible::Triple>>& lists,
    const std::set<std::string>& starred);
// "【图谱子网】" and the grouped lines; "" for no triples.
std::string format_subnetwork(const std::vector<domain::bible::Triple>& triples);

// "【相关上下文（向量召回）】" and the first 3 hits not of this chapter; ""
// when none is left.
std::string format_vector_recall(const std::vector<domain::VectorSearchHit>& hits,
                                 int chapter_number);

}  // namespace vellumor::application::chapter_craft
