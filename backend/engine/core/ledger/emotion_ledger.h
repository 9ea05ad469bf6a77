#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellumor::engine {

// A core loss: not the event but its effect on the character's mind.
struct EmotionalWound {
  std::string description;
  std::string impact;
  int chapter_number = 0;
  // "【核心损失】{description}（心境变化：{impact}）".
  std::string to_summary_line() const;
  bool operator==(const EmotionalWound&) const = default;
};

// A core gain.
struct EmotionalBoon {
  std::string description;
  std::string value;
  int chapter_number = 0;
  // "【核心获得】{description}（价值：{value}）".
  std::string to_summary_line() const;
  bool operator==(const EmotionalBoon&) const = default;
};

// A change of the balance of power of a character or situation.
struct PowerShift {
  std::string from_state;
  std::string to_state;
  std::string trigger;
  // "【势能转化】从「{from_state}」→「{to_state}」".
  std::string to_summary_line() const;
  bool operator==(const PowerShift&) const = default;
};

// An unresolved question that is tracked, not necessarily paid off.
struct OpenLoop {
  std::string description;
  std::string hint;
  int planted_chapter = 0;
  double urgency = 0.5;  // 0.0..1.0
  // "【未解悬念】{description}（暗示：{hint}）".
  std::string to_summary_line() const;
  bool operator==(const OpenLoop&) const = default;
};

// What the characters carry, in place of a running summary: losses, gains,
// shifts of power and open questions, each list in order of addition and
// without a size limit (the prompt section limits what it shows). Immutable:
// every change returns a new ledger, so ledgers are shared between threads
// without locks.
class EmotionLedger {
 public:
  EmotionLedger() = default;
  EmotionLedger(std::vector<EmotionalWound> wounds, std::vector<EmotionalBoon> boons,
                std::vector<PowerShift> power_shifts, std::vector<OpenLoop> open_loops);

  static EmotionLedger create_empty() { return {}; }

  EmotionLedger add_wound(EmotionalWound wound) const;
  EmotionLedger add_boon(EmotionalBoon boon) const;
  EmotionLedger add_power_shift(PowerShift shift) const;
  EmotionLedger add_open_loop(OpenLoop loop) const;
  // Without every open loop whose description equals `description` exactly.
  EmotionLedger close_loop(const std::string& description) const;

  // "[情绪账本]", the 3 newest wounds, 3 newest boons, 2 newest shifts (each
  // oldest first) and every open loop, joined by "\n".
  std::string to_t0_section() const;
  // Up to four lines ("核心损失：" …), entries joined by "；"; "" when empty.
  std::string to_chapter_summary() const;

  // {"wounds": [{description, impact, chapter}], "boons": [{description,
  // value, chapter}], "power_shifts": [{from, to, trigger}], "open_loops":
  // [{description, hint, planted_chapter, urgency}]}.
  nlohmann::ordered_json to_dict() const;
  // Reads the JSON form and the older key names (chapter_number, from_state,
  // to_state). Throws std::invalid_argument when a list is not an array, an
  // entry is not an object, or a chapter is a text that is no whole number.
  static EmotionLedger from_dict(const nlohmann::ordered_json& data);

  const std::vector<EmotionalWound>& wounds() const { return wounds_; }
  const std::vector<EmotionalBoon>& boons() const { return boons_; }
  const std::vector<PowerShift>& power_shifts() const { return power_shifts_; }
  const std::vector<OpenLoop>& open_loops() const { return open_loops_; }

  bool operator==(const EmotionLedger&) const = default;

 private:
  std::vector<EmotionalWound> wounds_;
  std::vector<EmotionalBoon> boons_;
  std::vector<PowerShift> power_shifts_;
  std::vector<OpenLoop> open_loops_;
};

// The "urgency" of an open loop as stored or as a model gave it: a number or
// numeric text clamped to [0, 1]; 0.5 when absent, unreadable or NaN.
double loop_urgency(const nlohmann::ordered_json& entry);

}  // namespace vellumor::engine
