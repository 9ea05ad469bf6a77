#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vellumor::domain {

enum class CausalType { kCauses, kMotivates, kTriggers, kPrevents, kResolves };
// "causes", "motivates", ...
std::string_view to_text(CausalType type);
// Throws std::invalid_argument for a text that is no member.
CausalType causal_type_from_text(std::string_view text);

// One story event that led to another, with the chapter of each. Immutable.
struct CausalEdge {
  // Throws std::invalid_argument, in this order: "因果线的起始章节不能为负数，请修改后重试",
  // "因果强度须在 0 到 1 之间，请修改后重试", "因果置信度须在 0 到 1 之间，请修改后重试",
  // "已解决的因果线须注明解决章节，请填写后重试". An empty id becomes a UUID.
  CausalEdge(std::string id = "", std::string novel_id = "", std::string source_event_summary = "",
             int source_chapter = 0, CausalType causal_type = CausalType::kCauses,
             std::string target_event_summary = "",
             std::optional<int> target_chapter = std::nullopt, double strength = 0.8,
             double confidence = 0.7, std::string state_change = "",
             std::vector<std::string> involved_characters = {}, bool is_resolved = false,
             std::optional<int> resolved_chapter = std::nullopt);

  CausalEdge resolve(int chapter) const;
  // Strength 0.7 or more.
  bool is_high_strength() const;
  // "→导致→", "→驱动→", "→触发→", "→阻止→", "→解决→".
  std::string_view display_label() const;

  nlohmann::ordered_json to_dict() const;
  static CausalEdge from_dict(const nlohmann::ordered_json& data);
  bool operator==(const CausalEdge&) const = default;

  std::string id;
  std::string novel_id;
  std::string source_event_summary;
  int source_chapter;
  CausalType causal_type;
  std::string target_event_summary;
  std::optional<int> target_chapter;  // null: the effect has not happened yet
  double strength;
  double confidence;
  std::string state_change;
  std::vector<std::string> involved_characters;
  bool is_resolved;
  std::optional<int> resolved_chapter;
};

// Store of causal edges, insert-or-replace by id.
class CausalEdgeRepository {
 public:
  virtual ~CausalEdgeRepository() = default;
  virtual void save(const CausalEdge& edge) = 0;
  virtual void save_batch(const std::vector<CausalEdge>& edges) = 0;
  virtual std::vector<CausalEdge> get_by_novel(std::string_view novel_id) = 0;
  virtual std::vector<CausalEdge> get_unresolved(std::string_view novel_id) = 0;
  // Edges whose involved characters hold exactly `character_id`.
  virtual std::vector<CausalEdge> get_by_character(std::string_view novel_id,
                                                   std::string_view character_id) = 0;
  // Edges naming `entity_name` anywhere in cause, effect or characters.
  virtual std::vector<CausalEdge> get_chains_involving(std::string_view novel_id,
                                                       std::string_view entity_name) = 0;
  virtual void resolve(std::string_view edge_id, int chapter) = 0;
  virtual std::vector<CausalEdge> get_high_strength_unresolved(std::string_view novel_id,
                                                               double min_strength = 0.7) = 0;
  virtual bool delete_(std::string_view edge_id) = 0;
};

}  // namespace vellumor::domain
