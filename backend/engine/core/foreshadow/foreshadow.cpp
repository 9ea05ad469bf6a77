/*
 * Carries one foreshadowing thread from planting to payoff or abandonment and renders it as prompt
 * text and JSON. The constructor rejects bad input by throwing, while the transition methods test
 * the current status and leave it alone when the move does not apply. No transition method reopens
 * a resolved or abandoned thread. The reminder text depends on the same status, so awaken()
 * normally comes first.
 */
#include "engine/core/foreshadow/foreshadow.h"

#include <algorithm>
#include <stdexcept>

#include "common/ids/ids.h"
#include "common/text/unicode.h"
#include "domain/shared/enum_text.h"

namespace vellumor::engine {

namespace {

// Read in both directions, by to_text and by foreshadow_status_from_text, so a new status needs a
// row here to be written and parsed.
constexpr std::pair<ForeshadowStatus, std::string_view> kStatuses[] = {
    {ForeshadowStatus::kPlanted, "planted"},     {ForeshadowStatus::kReferenced, "referenced"},
    {ForeshadowStatus::kAwakening, "awakening"}, {ForeshadowStatus::kResolved, "resolved"},
    {ForeshadowStatus::kAbandoned, "abandoned"},
};

}  // namespace

std::string_view to_text(ForeshadowStatus status) {
  for (const auto& [member, text] : kStatuses) {
    if (member == status) return text;
  }
  // Reached only by a value without a row, such as an integer cast to the enum.
  return "planted";
}

ForeshadowStatus foreshadow_status_from_text(std::string_view text) {
  for (const auto& [member, value] : kStatuses) {
    if (value == text) return member;
  }
  // The list of allowed names is built only on failure, for the error message.
  std::vector<std::string_view> allowed;
  for (const auto& row : kStatuses) allowed.push_back(row.second);
  throw std::invalid_argument(domain::not_a_member_message(text, "ForeshadowStatus", allowed));
}

std::string_view binding_name(int level) {
  switch (level) {
    case 1:
      return "character";
    case 2:
      return "faction";
    case 3:
      return "event";
    case 4:
      return "world";
    default:
      return "unknown";
  }
}

ForeshadowId ForeshadowId::generate() { return ForeshadowId(ids::uuid4()); }

Foreshadow::Foreshadow(ForeshadowId id, std::string description, int planted_in_chapter,
                       double emotional_weight, int binding_level)
    : id(std::move(id)),
      description(std::move(description)),
      planted_in_chapter(planted_in_chapter),
      emotional_weight(emotional_weight),
      binding_level(binding_level) {
  if (this->planted_in_chapter < 1)
    throw std::invalid_argument("伏笔的埋设章节须从第 1 章起，请修改后重试");
  // The parameter of the same name has already been moved from, so the check must read the member
  // through this->.
  if (text::is_blank(this->description))
    throw std::invalid_argument("描述不能为空，请填写描述后重试");
  // Written as a negated range test so that NaN, for which both comparisons are false, is rejected
  // too.
  if (!(this->emotional_weight >= 0.0 && this->emotional_weight <= 1.0)) {
    throw std::invalid_argument("伏笔的情感权重须在 0.0 到 1.0 之间，请修改后重试");
  }
}

Foreshadow Foreshadow::create(std::string description, int planted_in_chapter,
                              double emotional_weight, int binding_level,
                              std::string planting_atmosphere, std::string echo_instruction,
                              std::optional<int> suggested_resolve_chapter) {
  Foreshadow thread(ForeshadowId::generate(), std::move(description), planted_in_chapter,
                    emotional_weight, binding_level);
  thread.planting_atmosphere = std::move(planting_atmosphere);
  thread.echo_instruction = std::move(echo_instruction);
  thread.suggested_resolve_chapter = suggested_resolve_chapter;
  return thread;
}

void Foreshadow::reference(int chapter) {
  // A chapter already listed is not counted again: references in 4, 7 and 4 leave the list {4, 7}
  // and a count of 2.
  if (std::find(reference_chapters.begin(), reference_chapters.end(), chapter) ==
      reference_chapters.end()) {
    reference_chapters.push_back(chapter);
    ++reference_count;
  }
  // Only a planted thread moves, so a reference to an awakening thread does not set it back.
  if (status == ForeshadowStatus::kPlanted) status = ForeshadowStatus::kReferenced;
}

void Foreshadow::awaken() {
  if (status == ForeshadowStatus::kPlanted || status == ForeshadowStatus::kReferenced) {
    status = ForeshadowStatus::kAwakening;
  }
}

void Foreshadow::resolve(int chapter) {
  // A second call finds the thread already resolved and keeps the first payoff chapter.
  if (status == ForeshadowStatus::kPlanted || status == ForeshadowStatus::kReferenced ||
      status == ForeshadowStatus::kAwakening) {
    status = ForeshadowStatus::kResolved;
    resolved_in_chapter = chapter;
  }
}

void Foreshadow::abandon() { status = ForeshadowStatus::kAbandoned; }

// The weight test is strict: 0.9 at level 2 fails, 0.9 at level 3 passes, and exactly 0.8 passes
// at level 1.
bool validate_binding(const Foreshadow& thread) {
  return !(thread.emotional_weight > 0.8 &&
           thread.binding_level < static_cast<int>(ForeshadowBinding::kEvent));
}

// The qualifier is needed because the member's own name hides the free function here.
bool Foreshadow::validate_binding() const { return engine::validate_binding(*this); }

std::string Foreshadow::to_t0_awakening_instruction() const {
  if (status != ForeshadowStatus::kAwakening) return "";
  std::vector<std::string> lines = {
      "[伏笔苏醒提醒 - 第" + std::to_string(planted_in_chapter) + "章埋设]",
      "伏笔内容：" + description};
  if (!planting_atmosphere.empty()) lines.push_back("埋设氛围：" + planting_atmosphere);
  // Without an instruction of its own the thread gets a general one, so the reminder always ends
  // by telling the writer what to do.
  lines.push_back(echo_instruction.empty() ? "请在描写相关场景时自然呼应此伏笔的氛围和意象"
                                           : "呼应指令：" + echo_instruction);
  return text::join(lines, "\n");
}

nlohmann::ordered_json Foreshadow::to_dict() const {
  // Status and binding are written as names, not numbers, and the payoff chapter is null until one
  // is set. The atmosphere, echo instruction and list of referencing chapters are left out, so a
  // thread cannot be fully rebuilt from this.
  return {{"id", id.value()},
          {"description", description},
          {"planted_in_chapter", planted_in_chapter},
          {"status", std::string(to_text(status))},
          {"emotional_weight", emotional_weight},
          {"binding_level", std::string(binding_name(binding_level))},
          {"reference_count", reference_count},
          {"resolved_in_chapter",
           resolved_in_chapter ? nlohmann::ordered_json(*resolved_in_chapter) : nullptr}};
}

}  // namespace vellumor::engine
