#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "application/chapter_craft/dtos/scene_director_dtos.h"
#include "application/ports/generation_services.h"

namespace vellumor::domain {
class LLMService;
}
namespace vellumor::infrastructure::prompts {
class PromptRegistry;
}

namespace vellumor::application::chapter_craft {

inline constexpr char kSceneDirectorNode[] = "scene-director";
inline constexpr char kSceneDirectorStage[] = "engine.scene.director";

// Reads a chapter (or scene) outline with the model and returns who takes
// part, where, which actions and trigger words, the mood, the point of view,
// performance notes and the locations' transition graph. One model call per
// analysis; the service holds only its collaborators and may be shared
// between threads.
class SceneDirectorService : public ports::SceneDirectorService {
 public:
  static constexpr int kMaxTokens = 4096;
  static constexpr double kTemperature = 0.2;

  // `llm` must not be null. An empty `model` takes the system model of the
  // model environment. Null `registry`: the process-wide prompt library.
  explicit SceneDirectorService(std::shared_ptr<domain::LLMService> llm, std::string model = "",
                                infrastructure::prompts::PromptRegistry* registry = nullptr);

  // Throws PromptTemplateUnavailable when the node is missing and the model's
  // errors; an unreadable reply is an empty analysis (logged as a warning).
  SceneDirectorAnalysis analyze(int chapter_number, const std::string& outline) override;

 private:
  std::shared_ptr<domain::LLMService> llm_;
  std::string model_;
  infrastructure::prompts::PromptRegistry* registry_;
};

// The analysis in a model reply object, coerced field by field: list fields
// take a list's non-null items as text or a lone value as a one-item list;
// `pov` blank is null; the graph is `atg`, else `action_transition_graph`,
// when it is an object, dropped (with a warning) when it fails its shape.
SceneDirectorAnalysis coerce_scene_director_reply(const nlohmann::ordered_json& reply);

// The analysis of a raw model reply: no JSON object gives an empty analysis
// and the warning "scene director JSON parse failed: …".
SceneDirectorAnalysis parse_scene_director_reply(const std::string& raw);

// The scene director input as the engine reads it: absent stays absent, a
// map is returned unchanged, an analysis becomes the map of its fields.
using SceneDirectorInput =
    std::variant<std::monostate, SceneDirectorAnalysis, nlohmann::ordered_json>;
// Throws std::invalid_argument for a JSON value that is neither null nor a
// map, naming the accepted kinds and the given one.
std::optional<nlohmann::ordered_json> coerce_scene_director(const SceneDirectorInput& input);

}  // namespace vellumor::application::chapter_craft
