#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/shared/identifiers.h"

// The bible's relationship vocabulary and the in-memory graph that keeps the
// history of each pair's relationship. Nothing here is stored.
namespace vellumor::domain::bible {

enum class RelationType {
  kStranger,      // "stranger", 1.0
  kAcquaintance,  // "acquaintance", 3.0
  kFriend,        // "friend", 6.0
  kCloseFriend,   // "close_friend", 8.0
  kLover,         // "lover", 9.0
  kEnemy,         // "enemy", 2.0
  kRival,         // "rival", 4.0
  kFamily,        // "family", 10.0
};

std::string_view to_text(RelationType type);
// Throws std::invalid_argument for a text that is no member.
RelationType relation_type_from_text(std::string_view text);
// The engine's base strength of the type.
double base_strength(RelationType type);

// How a pair stands to each other from a given chapter on. Immutable.
class Relationship {
 public:
  // Throws std::invalid_argument (in Chinese, for the author) for a chapter
  // below 1, then for a blank description.
  Relationship(RelationType relation_type, int established_in_chapter, std::string description);

  RelationType relation_type() const { return relation_type_; }
  int established_in_chapter() const { return established_in_chapter_; }
  const std::string& description() const { return description_; }

  bool operator==(const Relationship&) const = default;

 private:
  RelationType relation_type_;
  int established_in_chapter_;
  std::string description_;
};

enum class RelationshipTrend {
  kImproving,      // "improving"
  kDeteriorating,  // "deteriorating"
  kStable,         // "stable"
  kVolatile,       // "volatile"
};

std::string_view to_text(RelationshipTrend trend);

// Symmetric adjacency of characters with each pair's history, oldest first.
// Neighbours are reported in the order in which they were first related.
// Not thread-safe.
class RelationshipGraph {
 public:
  // Appends the value to A's history with B and to B's history with A.
  void add_relationship(const CharacterId& first, const CharacterId& second,
                        const Relationship& relationship);
  // Empty when the pair was never related.
  std::vector<Relationship> get_relationship_history(const CharacterId& first,
                                                     const CharacterId& second) const;
  std::optional<Relationship> get_current_relationship(const CharacterId& first,
                                                       const CharacterId& second) const;
  // (neighbour, current relationship) for each neighbour, in neighbour order.
  std::vector<std::pair<CharacterId, Relationship>> get_all_relationships(
      const CharacterId& id) const;

 private:
  struct Neighbour {
    CharacterId id;
    std::vector<Relationship> history;
  };
  struct Node {
    CharacterId id;
    std::vector<Neighbour> neighbours;
  };
  Node* find_node(const CharacterId& id);
  const Node* find_node(const CharacterId& id) const;
  Node& node(const CharacterId& id);
  static Neighbour& neighbour(Node& node, const CharacterId& other);

  std::vector<Node> nodes_;  // insertion order; graphs of a novel hold hundreds at most
};

// Answers graph questions over a relationship graph and scores pairs. Borrows
// the graph, which must outlive the engine; the engine adds to it.
class RelationshipEngine {
 public:
  explicit RelationshipEngine(RelationshipGraph& graph) : graph_(graph) {}

  void add_relationship(const CharacterId& first, const CharacterId& second,
                        const Relationship& relationship);
  std::optional<Relationship> get_current_relationship(const CharacterId& first,
                                                       const CharacterId& second) const;
  std::vector<Relationship> get_relationship_history(const CharacterId& first,
                                                     const CharacterId& second) const;

  // Shortest list of ids from `from` to `to`, both included, with at most
  // `max_depth` steps; nullopt when there is none.
  std::optional<std::vector<CharacterId>> find_path(const CharacterId& from, const CharacterId& to,
                                                    int max_depth = 3) const;
  // Ids related to both, the two themselves excluded; in no particular order.
  std::vector<CharacterId> get_common_connections(const CharacterId& first,
                                                  const CharacterId& second) const;
  // Every id within `depth` steps, the start excluded; in no particular order.
  std::vector<CharacterId> get_relationship_cluster(const CharacterId& id, int depth = 2) const;
  double calculate_relationship_strength(const CharacterId& first, const CharacterId& second) const;
  RelationshipTrend analyze_relationship_trend(const CharacterId& first,
                                               const CharacterId& second) const;
  std::vector<std::string> suggest_relationship_development(const CharacterId& first,
                                                            const CharacterId& second) const;

 private:
  RelationshipGraph& graph_;
};

}  // namespace vellumor::domain::bible
