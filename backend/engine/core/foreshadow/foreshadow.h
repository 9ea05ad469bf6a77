#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellumor::engine {

// planted → referenced → awakening → resolved; abandoned ends a thread
// without payoff.
enum class ForeshadowStatus { kPlanted, kReferenced, kAwakening, kResolved, kAbandoned };

std::string_view to_text(ForeshadowStatus status);
// Throws std::invalid_argument for a text that is no status.
ForeshadowStatus foreshadow_status_from_text(std::string_view text);

// What a thread is bound to, from small to large.
enum class ForeshadowBinding { kCharacter = 1, kFaction = 2, kEvent = 3, kWorld = 4 };

// "character", "faction", "event", "world"; "unknown" outside 1..4.
std::string_view binding_name(int level);

class ForeshadowId {
 public:
  explicit ForeshadowId(std::string value) : value_(std::move(value)) {}
  static ForeshadowId generate();
  const std::string& value() const { return value_; }
  bool operator==(const ForeshadowId&) const = default;

 private:
  std::string value_;
};

// The engine's own foreshadowing thread (apart from the domain's registry).
// A call the transition table does not allow changes nothing.
//
// Thread safety: a plain value owned by its caller.
class Foreshadow {
 public:
  // Checks, in this order, and throws std::invalid_argument with:
  // "伏笔的埋设章节须从第 1 章起，请修改后重试", "描述不能为空，请填写描述后重试",
  // "伏笔的情感权重须在 0.0 到 1.0 之间，请修改后重试".
  Foreshadow(ForeshadowId id, std::string description, int planted_in_chapter,
             double emotional_weight = 0.5,
             int binding_level = static_cast<int>(ForeshadowBinding::kCharacter));

  // A new planted thread with a generated id, bound to an event by default.
  static Foreshadow create(std::string description, int planted_in_chapter,
                           double emotional_weight = 0.5,
                           int binding_level = static_cast<int>(ForeshadowBinding::kEvent),
                           std::string planting_atmosphere = "", std::string echo_instruction = "",
                           std::optional<int> suggested_resolve_chapter = std::nullopt);

  // Records the chapter once; a planted thread becomes referenced.
  void reference(int chapter);
  void awaken();              // from planted or referenced
  void resolve(int chapter);  // from planted, referenced or awakening
  void abandon();             // from any status

  bool is_core() const { return emotional_weight > 0.8; }
  // False only for a core thread bound below an event.
  bool validate_binding() const;
  // The awakening reminder, "" unless the thread is awakening.
  std::string to_t0_awakening_instruction() const;
  nlohmann::ordered_json to_dict() const;

  ForeshadowId id;
  std::string description;
  int planted_in_chapter;
  ForeshadowStatus status = ForeshadowStatus::kPlanted;
  int importance = 2;
  double emotional_weight;
  std::string planting_atmosphere;
  std::string echo_instruction;
  int binding_level;
  std::optional<int> suggested_resolve_chapter;
  std::optional<int> resolved_in_chapter;
  std::vector<int> reference_chapters;
  int reference_count = 0;
};

// The binding rule: a core thread (weight above 0.8) must be bound to an
// event or the world.
bool validate_binding(const Foreshadow& thread);

}  // namespace vellumor::engine
