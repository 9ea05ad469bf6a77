/*
 * Estimates how many tokens a text takes and renders a finished allocation as prompt text. The
 * estimate is the measure by which slots are later fitted into a budget, while rendering only
 * reads the slots and changes none. Rendering therefore belongs after all cutting is done, since a
 * slot emptied by then simply disappears from the text.
 */
#include "application/chapter_craft/services/context/context_budget.h"

#include <algorithm>
#include <cmath>

#include "common/text/code_points.h"
#include "common/text/unicode.h"

namespace vellumor::application::chapter_craft {

namespace {

// The rendering loop follows this array, so it fixes the order of tiers in the prompt.
constexpr PriorityTier kTierOrder[] = {PriorityTier::kT0Critical, PriorityTier::kT1Compressible,
                                       PriorityTier::kT2Dynamic, PriorityTier::kT3Sacrificial};

}  // namespace

std::string_view to_text(PriorityTier tier) {
  switch (tier) {
    case PriorityTier::kT0Critical:
      return "t0_critical";
    case PriorityTier::kT1Compressible:
      return "t1_compressible";
    case PriorityTier::kT2Dynamic:
      return "t2_dynamic";
    case PriorityTier::kT3Sacrificial:
      // Leaving the switch here lets the final return serve this tier and give every path a value.
      break;
  }
  return "t3_sacrificial";
}

int estimate_tokens(std::string_view text) {
  // Besides being quick, this keeps the ratio below from dividing zero by zero.
  if (text.empty()) return 0;
  std::size_t offset = 0;
  std::size_t chinese_count = 0;
  std::size_t all_count = 0;
  // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative and fail
  // the range tests.
  const auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto continuation = [&](std::size_t i) {
    return i < text.size() && (byte_at(i) & 0xC0) == 0x80;
  };
  // Whole contexts are counted on every allocation: ASCII and the three-byte
  // sequences whose every continuation is valid (leads E1–EC, EE, EF, which
  // hold all of U+4E00–U+9FFF) are read here; anything else by the decoder.
  while (offset < text.size()) {
    const unsigned char lead = byte_at(offset);
    ++all_count;
    if (lead < 0x80) {
      ++offset;
      continue;
    }
    // Leads E0 and ED are excluded because UTF-8 restricts their second byte further, which the
    // simple continuation test doesn't check.
    if (lead >= 0xE1 && lead <= 0xEF && lead != 0xED && continuation(offset + 1) &&
        continuation(offset + 2)) {
      // For 你, bytes E4 BD A0 give 0x4000 | 0xF40 | 0x20 = 0x4F60, which lies in the counted
      // range.
      const char32_t code_point = (static_cast<char32_t>(lead & 0x0F) << 12) |
                                  (static_cast<char32_t>(byte_at(offset + 1) & 0x3F) << 6) |
                                  static_cast<char32_t>(byte_at(offset + 2) & 0x3F);
      if (code_point >= 0x4E00 && code_point <= 0x9FFF) ++chinese_count;
      offset += 3;
      continue;
    }
    // The loop depends on this call to move `offset` forward.
    const char32_t code_point = text::decode_next(text, offset);
    if (code_point >= 0x4E00 && code_point <= 0x9FFF) ++chinese_count;
  }
  const double chinese = static_cast<double>(chinese_count);
  const double all = static_cast<double>(all_count);
  const double ratio = chinese / all;
  // Example: 你好abcd has 2 Chinese characters of 6, so 1.33 × 1/3 + 1.0 × 2/3 = 1.11, which rounds
  // to 1. A very short text can come out as 0.
  const double weighted = (chinese / 1.5) * ratio + ((all - chinese) / 4.0) * (1 - ratio);
  return static_cast<int>(std::floor(weighted + 0.5));
}

std::string slot_heading(std::string_view name) { return text::ascii_upper(name); }

const ContextSlot* BudgetAllocation::slot(std::string_view key) const {
  for (const auto& [slot_key, slot] : slots) {
    // The pointer refers into the `slots` vector, so adding slots afterwards may invalidate it.
    if (slot_key == key) return &slot;
  }
  return nullptr;
}

std::string BudgetAllocation::get_final_context() const {
  std::vector<std::string> sections;
  for (PriorityTier tier : kTierOrder) {
    std::vector<const ContextSlot*> in_tier;
    for (const auto& entry : slots) {
      if (entry.second.tier == tier) in_tier.push_back(&entry.second);
    }
    std::stable_sort(
        in_tier.begin(), in_tier.end(),
        [](const ContextSlot* a, const ContextSlot* b) { return a->priority > b->priority; });
    for (const ContextSlot* slot : in_tier) {
      if (text::is_blank(slot->content)) continue;
      // Each section starts with a newline and the join adds another, which leaves a blank line
      // between sections.
      sections.push_back("\n=== " + slot_heading(slot->name) + " ===\n" + slot->content);
    }
  }
  // These items stand outside the tiers: they appear even if the slot they came from was cut, and
  // their text is not part of the token totals.
  if (!expired_foreshadows.empty()) {
    std::string section =
        "\n=== 强制剧情收束令 ===\n"
        "以下伏笔已超出预期揭晓章节，必须在本章或本节拍的行文中，通过回忆、对话、意外发展或直接揭露"
        "等方式去解答或明显推进悬念：";
    for (const auto& item : expired_foreshadows) section += "\n- " + item;
    section += "\n【如果你无视此指令，长篇小说的情节网将陷入崩溃】";
    sections.push_back(std::move(section));
  }
  return text::join(sections, "\n");
}

}  // namespace vellumor::application::chapter_craft
