#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/ports/autopilot_services.h"

// The seam between two beats: one light model call ("autopilot.beat.bridge"
// over the prompt node "beat-cot-bridge") reads the previous beat's tail and
// the next beat's intent, and its answer becomes an instruction block for
// the next beat's prompt. Wholly optional: any failure gives no bridge.
namespace vellumor::application::chapter_craft {

inline constexpr char kBeatBridgeOperation[] = "autopilot.beat.bridge";
inline constexpr char kBeatBridgeNode[] = "beat-cot-bridge";
inline constexpr std::size_t kBeatBridgeTailLength = 500;  // characters of the previous beat sent

struct BeatActiveScene {
  std::string location;
  std::vector<std::string> characters_present;
  std::string atmosphere;
};

struct BeatTransition {
  std::string type = "emotion_continue";
  std::string opening_line;
  std::string carry_forward;
};

struct BeatBridge {
  BeatActiveScene active_scene;
  std::string narrative_momentum;
  BeatTransition transition;
  std::string risk;

  const std::string& opening_line() const { return transition.opening_line; }
  const std::string& carry_forward() const { return transition.carry_forward; }

  // "【叙事衔接指令（承接上一节拍）】" and a line for each present part
  // (scene, characters, momentum, carry-forward, opening line, risk); the
  // transition's type is not shown.
  std::string to_prompt_block() const;
};

struct BeatBridgeOptions {
  std::shared_ptr<domain::LLMService> llm_service;  // handed to the invoker factory; may be null
  std::string chapter_outline;
  // Builds the helper invoker for this one bridge; empty: the process's
  // installed factory (install_beat_bridge_invoker_factory), if any.
  ports::AutopilotHelperInvokerFactory invoker_factory;
};

// The bridge for the seam, or nullopt: an empty previous text or intent
// (no call), no invoker, a failed or incomplete invocation, an empty or
// malformed answer. Failures are logged at debug level "[BeatCoTBridge] LLM
// 调用失败（不影响主流程）: …"; nothing is thrown. Blocks for the call.
std::optional<BeatBridge> compute_beat_bridge(std::string_view prev_beat_text,
                                              std::string_view next_beat_intent,
                                              const BeatBridgeOptions& options = {});

// Reads a model answer (optionally fenced, optionally marked "json"); nullopt
// when it holds no JSON object. A `characters_present` text counts as one name.
std::optional<BeatBridge> parse_beat_bridge(std::string_view answer);

// The factory the bridge uses when its caller names none; the autopilot
// installs it in each process. Thread safe.
void install_beat_bridge_invoker_factory(ports::AutopilotHelperInvokerFactory factory);
ports::AutopilotHelperInvokerFactory installed_beat_bridge_invoker_factory();

}  // namespace vellumor::application::chapter_craft
