/*
 * Stores the history of each pair of characters in a graph and derives paths, shared contacts,
 * scores, trends and writing suggestions from it. Adding a relationship writes it under both
 * characters, so later reads can start from either side. The engine holds no data of its own: its
 * queries go through the graph's lookups, which return copies, and the last history entry counts
 * as the current relationship. The strength table feeds both the score and the trend, and the
 * suggestions combine current type, trend and number of shared contacts.
 */
#include "domain/bible/relationship.h"

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <unordered_set>

#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "domain/shared/enum_text.h"

namespace vellumor::domain::bible {

namespace {

// Read in both directions, by to_text and relation_type_from_text, so a new type needs a row here
// as well as a value in base_strength and a row of suggestions.
constexpr EnumText<RelationType> kRelationTypes[] = {
    {RelationType::kStranger, "stranger"}, {RelationType::kAcquaintance, "acquaintance"},
    {RelationType::kFriend, "friend"},     {RelationType::kCloseFriend, "close_friend"},
    {RelationType::kLover, "lover"},       {RelationType::kEnemy, "enemy"},
    {RelationType::kRival, "rival"},       {RelationType::kFamily, "family"},
};

constexpr EnumText<RelationshipTrend> kTrends[] = {
    {RelationshipTrend::kImproving, "improving"},
    {RelationshipTrend::kDeteriorating, "deteriorating"},
    {RelationshipTrend::kStable, "stable"},
    {RelationshipTrend::kVolatile, "volatile"},
};

struct Suggestions {
  RelationType type;
  // suggest_relationship_development copies exactly three texts from a row, so a shorter row would
  // hand a null pointer to std::string.
  const char* texts[3];
};

// One row per type. A type without a row would get no type-specific suggestions, with no error
// raised.
constexpr Suggestions kTypeSuggestions[] = {
    {RelationType::kStranger,
     {"Have them engage in meaningful conversation",
      "Create opportunities for repeated interactions", "Introduce a shared interest or goal"}},
    {RelationType::kAcquaintance,
     {"Develop a shared experience or challenge", "Have them discover common interests",
      "Create a situation requiring trust"}},
    {RelationType::kFriend,
     {"Deepen their bond through shared vulnerability",
      "Test their friendship with a conflict or challenge",
      "Explore romantic potential or strengthen platonic bond"}},
    {RelationType::kCloseFriend,
     {"Introduce a major life event that affects both", "Explore deeper emotional territory",
      "Consider evolving to romantic relationship or lifelong friendship"}},
    {RelationType::kLover,
     {"Introduce relationship challenges or external obstacles",
      "Deepen emotional intimacy through shared experiences",
      "Explore commitment or future planning"}},
    {RelationType::kEnemy,
     {"Create a conflict or confrontation scene", "Explore the root cause of their enmity",
      "Consider a path to reconciliation or escalation"}},
    {RelationType::kRival,
     {"Create a competitive situation", "Explore mutual respect despite rivalry",
      "Consider evolving to friendship or deeper conflict"}},
    {RelationType::kFamily,
     {"Explore family dynamics and history", "Introduce family conflict or bonding moment",
      "Develop their unique family relationship"}},
};

}  // namespace

std::string_view to_text(RelationType type) { return enum_to_text(kRelationTypes, type); }

RelationType relation_type_from_text(std::string_view text) {
  return enum_from_text(kRelationTypes, text, "RelationType");
}

// The numbers also act as the scale for analyze_relationship_trend, so changing one can alter
// trends as well as scores. Going from stranger (1.0) to enemy (2.0) counts as a rise there, while
// friend (6.0) to rival (4.0) counts as a fall.
double base_strength(RelationType type) {
  switch (type) {
    case RelationType::kFamily:
      return 10.0;
    case RelationType::kLover:
      return 9.0;
    case RelationType::kCloseFriend:
      return 8.0;
    case RelationType::kFriend:
      return 6.0;
    case RelationType::kRival:
      return 4.0;
    case RelationType::kAcquaintance:
      return 3.0;
    case RelationType::kEnemy:
      return 2.0;
    case RelationType::kStranger:
      return 1.0;
  }
  // Reached only by a value outside the enumerators; leaving out a default case lets compilers
  // warn about a type missing from the switch.
  return 0.0;
}

std::string_view to_text(RelationshipTrend trend) { return enum_to_text(kTrends, trend); }

Relationship::Relationship(RelationType relation_type, int established_in_chapter,
                           std::string description)
    : relation_type_(relation_type),
      established_in_chapter_(established_in_chapter),
      description_(std::move(description)) {
  if (established_in_chapter_ < 1)
    throw vellumor::text::InvalidArgument(
        "人物关系的建立章节须从第 1 章起，请填写不小于 1 的章节号");
  // Tests the member, because the parameter was moved from in the initializer list.
  if (text::is_blank(description_))
    throw vellumor::text::InvalidArgument("人物关系的说明不能为空，请写明两人是什么关系后再保存");
}

// ---------------------------------------------------------------- graph

RelationshipGraph::Node* RelationshipGraph::find_node(const CharacterId& id) {
  auto found =
      std::find_if(nodes_.begin(), nodes_.end(), [&](const Node& node) { return node.id == id; });
  // The pointer refers into nodes_, so it holds only until a new node is appended.
  return found == nodes_.end() ? nullptr : &*found;
}

const RelationshipGraph::Node* RelationshipGraph::find_node(const CharacterId& id) const {
  // The shared lookup modifies nothing, and the result becomes a pointer to const again on return,
  // so a const graph stays unchanged.
  return const_cast<RelationshipGraph*>(this)->find_node(id);
}

// Finds or creates the character's node. A later call that appends another node may reallocate
// nodes_ and leave this reference dangling.
RelationshipGraph::Node& RelationshipGraph::node(const CharacterId& id) {
  if (Node* found = find_node(id)) return *found;
  nodes_.push_back(Node{id, {}});
  return nodes_.back();
}

// Finds or creates the entry for `other`. New entries go to the end, which gives the order of
// first relation, and they start with an empty history that the caller must fill.
RelationshipGraph::Neighbour& RelationshipGraph::neighbour(Node& node, const CharacterId& other) {
  for (Neighbour& entry : node.neighbours) {
    if (entry.id == other) return entry;
  }
  node.neighbours.push_back(Neighbour{other, {}});
  return node.neighbours.back();
}

void RelationshipGraph::add_relationship(const CharacterId& first, const CharacterId& second,
                                         const Relationship& relationship) {
  // Each side is written in its own statement, because node(second) may grow nodes_ and move the
  // first node. Keeping a reference to the first node across both steps would be unsafe.
  neighbour(node(first), second).history.push_back(relationship);
  neighbour(node(second), first).history.push_back(relationship);
}

std::vector<Relationship> RelationshipGraph::get_relationship_history(
    const CharacterId& first, const CharacterId& second) const {
  // Looking from the first character's side is enough, since add_relationship writes the same
  // value to both histories.
  if (const Node* found = find_node(first)) {
    for (const Neighbour& entry : found->neighbours) {
      if (entry.id == second) return entry.history;
    }
  }
  return {};
}

std::optional<Relationship> RelationshipGraph::get_current_relationship(
    const CharacterId& first, const CharacterId& second) const {
  auto history = get_relationship_history(first, second);
  if (history.empty()) return std::nullopt;
  // Histories are append-only, so the last entry is the one added latest, whatever its chapter
  // number says.
  return history.back();
}

std::vector<std::pair<CharacterId, Relationship>> RelationshipGraph::get_all_relationships(
    const CharacterId& id) const {
  std::vector<std::pair<CharacterId, Relationship>> result;
  if (const Node* found = find_node(id)) {
    for (const Neighbour& entry : found->neighbours) {
      // The test keeps back() from being called on an empty history.
      if (!entry.history.empty()) result.emplace_back(entry.id, entry.history.back());
    }
  }
  return result;
}

// ---------------------------------------------------------------- engine

void RelationshipEngine::add_relationship(const CharacterId& first, const CharacterId& second,
                                          const Relationship& relationship) {
  graph_.add_relationship(first, second, relationship);
}

std::optional<Relationship> RelationshipEngine::get_current_relationship(
    const CharacterId& first, const CharacterId& second) const {
  return graph_.get_current_relationship(first, second);
}

std::vector<Relationship> RelationshipEngine::get_relationship_history(
    const CharacterId& first, const CharacterId& second) const {
  return graph_.get_relationship_history(first, second);
}

// Breadth-first search with whole paths in the queue, so the first path that reaches `to` is a
// shortest one. Among equally short paths, the order in which neighbours were first related
// decides.
std::optional<std::vector<CharacterId>> RelationshipEngine::find_path(const CharacterId& from,
                                                                      const CharacterId& to,
                                                                      int max_depth) const {
  // Answered before the graph is consulted, so an id without relationships still gets a path to
  // itself, even with a max_depth of 0.
  if (from == to) return std::vector<CharacterId>{from};
  std::deque<std::vector<CharacterId>> queue{{from}};
  std::unordered_set<CharacterId> visited{from};
  while (!queue.empty()) {
    std::vector<CharacterId> path = std::move(queue.front());
    queue.pop_front();
    // A path of n ids has n - 1 steps and would gain one more here. With max_depth 3, a path of
    // three ids may still grow to four ids, or three steps, while a path of four is dropped.
    if (static_cast<int>(path.size()) > max_depth) continue;
    for (const auto& [next, relationship] : graph_.get_all_relationships(path.back())) {
      if (next == to) {
        path.push_back(next);
        return path;
      }
      // Ids are marked when queued, not when taken out, so two paths of the same length cannot
      // both queue the same character.
      if (visited.insert(next).second) {
        // Extends a copy, because the remaining neighbours still need the unextended path.
        auto extended = path;
        extended.push_back(next);
        queue.push_back(std::move(extended));
      }
    }
  }
  return std::nullopt;
}

std::vector<CharacterId> RelationshipEngine::get_common_connections(
    const CharacterId& first, const CharacterId& second) const {
  // Collecting one side in a set makes each test below a hash lookup instead of a scan.
  std::unordered_set<CharacterId> of_second;
  for (const auto& [id, relationship] : graph_.get_all_relationships(second)) of_second.insert(id);
  std::vector<CharacterId> common;
  for (const auto& [id, relationship] : graph_.get_all_relationships(first)) {
    // The two exclusions matter when a character has been related to itself; otherwise neither
    // character appears in its own neighbour list.
    if (of_second.count(id) && !(id == first) && !(id == second)) common.push_back(id);
  }
  return common;
}

std::vector<CharacterId> RelationshipEngine::get_relationship_cluster(const CharacterId& id,
                                                                      int depth) const {
  std::deque<std::pair<CharacterId, int>> queue{{id, 0}};
  // Marking the start up front keeps it out of the cluster when a neighbour leads back to it.
  std::unordered_set<CharacterId> marked{id};
  std::vector<CharacterId> cluster;
  while (!queue.empty()) {
    // Plain `auto` copies the front pair, so the values survive the pop that follows.
    auto [current, current_depth] = queue.front();
    queue.pop_front();
    // Ids at the limit are already in the cluster and are just not expanded. With depth 2,
    // neighbours of neighbours are included but theirs are not; depth 0 gives an empty cluster.
    if (current_depth >= depth) continue;
    for (const auto& [next, relationship] : graph_.get_all_relationships(current)) {
      if (marked.insert(next).second) {
        cluster.push_back(next);
        queue.emplace_back(next, current_depth + 1);
      }
    }
  }
  return cluster;
}

double RelationshipEngine::calculate_relationship_strength(const CharacterId& first,
                                                           const CharacterId& second) const {
  auto history = graph_.get_relationship_history(first, second);
  // Shared contacts alone give no score. The return also protects back() and the unsigned size() -
  // 1 below, which would wrap around on an empty history.
  if (history.empty()) return 0.0;
  // Base strength of the current type, plus 1 for each earlier entry, plus 0.5 for each shared
  // contact. Friends with three entries and two shared contacts score 6.0 + 2 + 1.0 = 9.0. The sum
  // has no upper limit.
  return base_strength(history.back().relation_type()) + static_cast<double>(history.size() - 1) +
         0.5 * static_cast<double>(get_common_connections(first, second).size());
}

RelationshipTrend RelationshipEngine::analyze_relationship_trend(const CharacterId& first,
                                                                 const CharacterId& second) const {
  auto history = graph_.get_relationship_history(first, second);
  // A trend needs at least one change; this also keeps `changes`, the divisor below, above zero.
  if (history.size() <= 1) return RelationshipTrend::kStable;
  int rises = 0;
  int falls = 0;
  const int changes = static_cast<int>(history.size()) - 1;
  // Compares neighbouring entries by direction only, so a jump from 1.0 to 10.0 weighs as much as
  // one from 8.0 to 9.0. Repeating a type adds to neither counter but still counts in `changes`.
  for (std::size_t index = 1; index < history.size(); ++index) {
    const double difference = base_strength(history[index].relation_type()) -
                              base_strength(history[index - 1].relation_type());
    if (difference > 0) ++rises;
    if (difference < 0) ++falls;
  }
  // Volatile means the rarer direction makes up at least 30% of all changes. Two rises and one
  // fall give 1/3, about 0.33, which is volatile; three rises and one fall give 0.25, which falls
  // through to improving.
  if (rises > 0 && falls > 0 && static_cast<double>(std::min(rises, falls)) / changes >= 0.3) {
    return RelationshipTrend::kVolatile;
  }
  if (rises > falls) return RelationshipTrend::kImproving;
  if (falls > rises) return RelationshipTrend::kDeteriorating;
  // Reached when rises equal falls: either both are zero, or repeated types dilute them below the
  // threshold, as with one of each in ten changes.
  return RelationshipTrend::kStable;
}

std::vector<std::string> RelationshipEngine::suggest_relationship_development(
    const CharacterId& first, const CharacterId& second) const {
  const auto common_count = get_common_connections(first, second).size();
  const auto current = graph_.get_current_relationship(first, second);
  std::vector<std::string> suggestions;
  // An unrelated pair has no type or trend to build on, so it gets introduction ideas and returns
  // early. Here a single shared contact is enough to be mentioned.
  if (!current) {
    suggestions = {"Introduce the characters through a chance encounter or mutual friend",
                   "Create a situation where they must work together"};
    if (common_count > 0) {
      suggestions.push_back("Use their " + std::to_string(common_count) +
                            " mutual connection(s) to bring them together");
    }
    return suggestions;
  }
  for (const auto& row : kTypeSuggestions) {
    if (row.type == current->relation_type())
      suggestions.insert(suggestions.end(), row.texts, row.texts + 3);
  }
  // Trend advice follows the type advice; a stable trend, which includes a pair with a single
  // entry, adds nothing.
  switch (analyze_relationship_trend(first, second)) {
    case RelationshipTrend::kImproving:
      suggestions.push_back("Continue the positive momentum with meaningful interactions");
      suggestions.push_back("Consider a milestone moment in their relationship");
      break;
    case RelationshipTrend::kDeteriorating:
      suggestions.push_back("Address the underlying issues causing the decline");
      suggestions.push_back("Create a turning point: reconciliation or final break");
      break;
    case RelationshipTrend::kVolatile:
      suggestions.push_back("Stabilize the relationship or embrace the dramatic tension");
      suggestions.push_back("Explore why their relationship is so unstable");
      break;
    case RelationshipTrend::kStable:
      break;
  }
  // For a related pair, shared contacts are mentioned from four upwards.
  if (common_count > 3) {
    suggestions.push_back("Leverage their " + std::to_string(common_count) +
                          " mutual connections for plot development");
  }
  return suggestions;
}

}  // namespace vellumor::domain::bible
