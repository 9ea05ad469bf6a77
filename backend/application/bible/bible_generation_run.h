#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "application/novels/novel_dto.h"

namespace vellumor::application {

class AutoBibleGenerator;
class AutoKnowledgeGenerator;

// What one bible generation run needs. `read_novel` answers nothing for an
// unknown id and throws when the read itself fails.
struct BibleGenerationDeps {
  AutoBibleGenerator& generator;
  AutoKnowledgeGenerator& knowledge;
  std::function<std::optional<NovelDTO>(const std::string& novel_id)> read_novel;
};

// Sends one server-sent event ("phase", "data", "error", "done"); false
// when the client has gone, which ends the run.
using BibleEventEmitter =
    std::function<bool(const std::string& event, const nlohmann::ordered_json& payload)>;

// The streamed generation of a novel's bible: the blocks the stage selects
// (worldbuilding with the style convention, characters, locations) in that
// order, each result stored the moment it is parsed, then the initial
// knowledge. Streamed locations whose parent has not been stored yet are
// held back and stored after the stream, parents first.
void run_bible_generation_stream(const BibleGenerationDeps& deps, const std::string& novel_id,
                                 const std::string& stage, const BibleEventEmitter& emit);

// Marks the novel's background generation as running and forgets its last
// failure; call before scheduling run_background_bible_generation, which
// marks it finished.
void begin_background_bible_generation(const std::string& novel_id);

// The single-call generation of the stage followed by the initial
// knowledge; failures go to the failure store only, in Chinese.
void run_background_bible_generation(const BibleGenerationDeps& deps, const std::string& novel_id,
                                     const std::string& stage);

// The novel routes' older way in: the stage from the stored premise (its
// title when empty), then the initial knowledge for "all" and
// "worldbuilding"; a failure is logged only.
void run_novel_bible_generation(const BibleGenerationDeps& deps, const NovelDTO& novel,
                                const std::string& stage);

// "主要角色：{name（role）…}。重要地点：{…}。文风：{style}。" from generated data.
std::string bible_summary_from_data(const nlohmann::ordered_json& data);

// The novel's premise (its title when empty) without server-written prefixes.
std::string generation_premise(const NovelDTO& novel);

// A model failure text without key material (API keys, bearer tokens,
// key-bearing query parameters), safe to show and to keep.
std::string scrub_secrets(const std::string& text);

}  // namespace vellumor::application
