#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// The values a character collects as the story goes on: scars, motivations
// and the points of the emotional arc. Immutable; operations return copies.
// Each has a map form whose reader fills missing keys with the defaults and
// runs the range checks.
namespace vellumor::domain {

// A lasting wound left by an event. Its effect fades by one point for every
// ten chapters since the wound; only deactivate() ends it.
struct Scar {
  // Throws std::invalid_argument "强度须在 1 到 10 之间，请修改后重试".
  Scar(std::string id = "", std::string source_event = "", int source_chapter = 0,
       std::string impact = "", std::vector<std::string> sensitivity_tags = {}, int intensity = 7,
       bool is_active = true,
       std::optional<int> faded_chapter = std::nullopt);  // an empty id becomes a fresh UUID

  Scar fade(int chapter) const;
  Scar deactivate() const;
  // 0 when inactive; else intensity minus whole tens of chapters since the
  // wound, never below 1.
  int effective_intensity(int current_chapter) const;
  bool matches_sensitivity(const std::vector<std::string>& tags) const;

  nlohmann::ordered_json to_dict() const;
  static Scar from_dict(const nlohmann::ordered_json& data);
  bool operator==(const Scar&) const = default;

  std::string id;
  std::string source_event;
  int source_chapter;
  std::string impact;
  std::vector<std::string> sensitivity_tags;
  int intensity;
  bool is_active;
  std::optional<int> faded_chapter;
};

// A goal that currently drives the character.
struct Motivation {
  // Throws std::invalid_argument "优先级须在 1 到 10 之间，请修改后重试".
  Motivation(std::string id = "", std::string description = "", std::string source_event = "",
             int source_chapter = 0, int priority = 5, bool is_active = true,
             std::optional<int> resolved_chapter = std::nullopt);

  // The goal was reached in `chapter`.
  Motivation resolve(int chapter) const;
  // The character stopped caring: priority 1, resolved chapter -1.
  Motivation dissolve() const;

  nlohmann::ordered_json to_dict() const;
  static Motivation from_dict(const nlohmann::ordered_json& data);
  bool operator==(const Motivation&) const = default;

  std::string id;
  std::string description;
  std::string source_event;
  int source_chapter;
  int priority;
  bool is_active;
  std::optional<int> resolved_chapter;
};

struct EmotionalArcNode {
  // Throws std::invalid_argument "章节号须从第 1 章起，请修改后重试", then "intensity must
  // be between 1 and 10".
  EmotionalArcNode(int chapter, std::string emotion, std::string trigger, int intensity,
                   bool is_breakout = false);

  nlohmann::ordered_json to_dict() const;
  static EmotionalArcNode from_dict(const nlohmann::ordered_json& data);
  bool operator==(const EmotionalArcNode&) const = default;

  int chapter;
  std::string emotion;
  std::string trigger;
  int intensity;
  bool is_breakout;
};

}  // namespace vellumor::domain
