#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/ports/prompt.h"

// The keyless mock's answers per built-in prompt node. A node's caller parses
// the answer in the node's own output shape, so the mock answers each node in
// that shape: a JSON node gets a small valid sample, a prose node plain
// Chinese prose (a chapter as long as its prompt asks). Every answer is marked as a sample ("示例")
// or is neutral structure, never story material.
namespace vellumor::llm {

// The answers of the intent rules, for the nodes whose shape is one of them.
enum class MockIntent {
  kPremiseLock,
  kMainPlotOptions,
  kPlotOutline,
  kMacroPlan,
  kWorldbuilding,
  kCharacters,
  kLocations,
  kChapterReview,
  kStyle,
  kProse,
  kScript,
  kOutlinePoints,
  kOutlinePartition,
  kDefault,
};

// The compact answer of one intent (defined with the intent rules).
std::string mock_intent_answer(MockIntent intent);

// The built-in node `prompt` was rendered from, told by a phrase of the
// node's own system text (and, where two nodes share a system text, of the
// user text); nullopt for any other prompt.
std::optional<std::string_view> mock_node_of(const domain::Prompt& prompt);

// The mock's answer for `node_key` (a key mock_node_of gives), in that node's
// output shape; `prompt` supplies what the shape depends on (the number of
// chapters asked for, the skeleton's node ids).
std::string mock_node_answer(std::string_view node_key, const domain::Prompt& prompt);

}  // namespace vellumor::llm
