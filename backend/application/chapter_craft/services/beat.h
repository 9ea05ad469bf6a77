#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/chapter_craft/dtos/emotion_beat_card.h"

namespace vellumor::application::chapter_craft {

// One sub-beat's rendered card prompt with its share of the target length.
struct SubbeatCardBlock {
  int target_words = 0;
  std::string block;
};

// A beat of a chapter's execution plan as the chapter engine writes it: the
// prose brief and its writing contract. A beat merged from several keeps the
// unmerged parts in the `subbeat_*` lists and all their cards in
// `emotion_beat_cards`; a plain beat leaves those empty.
struct Beat {
  std::string description;
  int target_words = 0;
  std::string focus;
  std::vector<std::string> expansion_hints;
  std::string scene_goal;
  std::string transition_from_prev;
  std::string location_id;
  std::string function;
  std::string pov;
  std::vector<std::string> cast_refs;
  std::vector<std::string> location_refs;
  std::vector<std::string> prop_refs;
  std::vector<std::string> knowledge_refs;
  // {"novel_id", "chapter_number", "refs": [{"kind", "id", ...}]}, or null.
  nlohmann::ordered_json entity_manifest;
  std::string visible_action;
  std::string conflict;
  std::string delta;
  std::string handoff_to_next;
  std::vector<std::string> must_include;
  std::vector<std::string> must_not_include;
  EmotionBeatCardPtr emotion_beat_card;  // may be null
  std::string card_prompt_block;

  // Filled on merged beats.
  std::vector<EmotionBeatCardPtr> emotion_beat_cards;
  std::vector<std::string> subbeat_descriptions;
  std::vector<SubbeatCardBlock> subbeat_card_blocks;
};

}  // namespace vellumor::application::chapter_craft
