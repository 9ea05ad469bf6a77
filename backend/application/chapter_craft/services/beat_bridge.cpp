/*
 * Asks a helper model how the next beat should pick up from the end of the previous one, and
 * renders the answer as prompt text. `compute_beat_bridge` sends the request through an invoker
 * made by the given or installed factory, `parse_beat_bridge` turns the JSON answer into a
 * `BeatBridge`, and `to_prompt_block` formats that for the writing prompt. The bridge is optional:
 * failures are logged at debug level and give an empty result, so callers must handle having none.
 * A process-wide factory has to be installed first unless the options bring one.
 */
#include "application/chapter_craft/services/beat_bridge.h"

#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application::chapter_craft {
namespace {

using Json = nlohmann::ordered_json;

constexpr int kBridgeMaxTokens = 400;
constexpr double kBridgeTemperature = 0.25;
constexpr std::size_t kBridgeLogPreview = 30;

const auto& bridge_log() {
  static const auto log = logging::get_logger("application.engine.services.beat_bridge");
  return log;
}

std::mutex& bridge_factory_mutex() {
  static std::mutex mu;
  return mu;
}

// Touch this only with `bridge_factory_mutex` held; the returned reference itself gives no
// protection.
ports::AutopilotHelperInvokerFactory& bridge_factory_slot() {
  static ports::AutopilotHelperInvokerFactory factory;
  return factory;
}

// A member as trimmed text: missing or null give "", another kind its JSON text.
std::string bridge_text(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return "";
  // A number or list is kept as its JSON text, so 3 becomes "3", and an unexpected type does not
  // discard the whole bridge.
  return text::strip(found->is_string() ? found->get<std::string>() : found->dump());
}

// The piece of a fenced answer that holds the object: the first piece that,
// trimmed and without a leading "json", starts with "{".
std::string unfenced_bridge_answer(const std::string& trimmed) {
  if (trimmed.find("```") == std::string::npos) return trimmed;
  // An answer fenced as json splits into an empty piece, a piece with "json" and the object, and
  // another empty piece; the middle one is returned without "json". If no piece fits, the whole
  // text goes on to the brace search in `parse_beat_bridge`.
  for (const auto& piece : text::split(trimmed, "```")) {
    std::string candidate = text::strip(piece);
    if (text::starts_with(candidate, "json")) candidate = text::strip(candidate.substr(4));
    if (text::starts_with(candidate, "{")) return candidate;
  }
  return trimmed;
}

}  // namespace

// Empty parts are left out, but the heading is always there, so a bridge without content still
// gives one line. `transition.type` is not rendered.
std::string BeatBridge::to_prompt_block() const {
  std::vector<std::string> lines = {"【叙事衔接指令（承接上一节拍）】"};
  std::vector<std::string> scene;
  if (!active_scene.location.empty()) scene.push_back("地点：" + active_scene.location);
  if (!active_scene.atmosphere.empty()) scene.push_back("氛围：" + active_scene.atmosphere);
  if (!scene.empty()) lines.push_back("当前场景：" + text::join(scene, " | "));
  if (!active_scene.characters_present.empty()) {
    lines.push_back("人物状态：" + text::join(active_scene.characters_present, "；"));
  }
  if (!narrative_momentum.empty()) lines.push_back("读者此刻关注：" + narrative_momentum);
  if (!transition.carry_forward.empty()) lines.push_back("必须延续：" + transition.carry_forward);
  if (!transition.opening_line.empty())
    lines.push_back("你的第一句话（直接写入正文）：\n「" + transition.opening_line + "」");
  if (!risk.empty()) lines.push_back("刻意规避：" + risk);
  return text::join(lines, "\n");
}

std::optional<BeatBridge> parse_beat_bridge(std::string_view answer) {
  const std::string body = unfenced_bridge_answer(text::strip(answer));
  // Cutting from the first "{" to the last "}" drops chatter around the object: Sure: {"risk":"x"}
  // done leaves {"risk":"x"}. The order check below rejects text such as "} {".
  const auto open = body.find('{');
  const auto close = body.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  const Json parsed = Json::parse(body.begin() + static_cast<std::ptrdiff_t>(open),
                                  body.begin() + static_cast<std::ptrdiff_t>(close) + 1, nullptr,
                                  /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  BeatBridge bridge;
  if (const auto scene = parsed.find("active_scene"); scene != parsed.end() && scene->is_object()) {
    bridge.active_scene.location = bridge_text(*scene, "location");
    bridge.active_scene.atmosphere = bridge_text(*scene, "atmosphere");
    if (const auto present = scene->find("characters_present"); present != scene->end()) {
      if (present->is_array()) {
        for (const auto& name : *present) {
          bridge.active_scene.characters_present.push_back(
              name.is_string() ? name.get<std::string>() : name.dump());
        }
      } else if (present->is_string() && !text::is_blank(present->get<std::string>())) {
        // One text is one name, never a list of its characters.
        bridge.active_scene.characters_present.push_back(text::strip(present->get<std::string>()));
      }
    }
  }
  bridge.narrative_momentum = bridge_text(parsed, "narrative_momentum");
  bridge.risk = bridge_text(parsed, "risk");
  if (const auto transition = parsed.find("transition");
      transition != parsed.end() && transition->is_object()) {
    const std::string type = bridge_text(*transition, "type");
    // A missing, null or blank type falls back to "emotion_continue" here, but only when the
    // answer has a transition object.
    bridge.transition.type = type.empty() ? "emotion_continue" : type;
    bridge.transition.opening_line = bridge_text(*transition, "opening_line");
    bridge.transition.carry_forward = bridge_text(*transition, "carry_forward");
  }
  return bridge;
}

std::optional<BeatBridge> compute_beat_bridge(std::string_view prev_beat_text,
                                              std::string_view next_beat_intent,
                                              const BeatBridgeOptions& options) {
  // Both sides are needed for a bridge; with either one empty the model is not called.
  if (prev_beat_text.empty() || next_beat_intent.empty()) return std::nullopt;
  try {
    // The caller's factory wins over the installed one. The installed one is copied out, so its
    // mutex is not held while the factory runs and the model answers.
    const auto factory =
        options.invoker_factory ? options.invoker_factory : installed_beat_bridge_invoker_factory();
    if (!factory) throw std::runtime_error("no autopilot helper invoker is installed");
    const auto invoker = factory(options.llm_service);
    if (!invoker) throw std::runtime_error("autopilot helper invoker unavailable");
    ports::AutopilotHelperRequest request;
    request.novel_id = "global";
    request.stage = "writing";
    request.operation = kBeatBridgeOperation;
    request.node_key = kBeatBridgeNode;
    // Only the end of the previous beat is sent. Stripping first keeps trailing blank space from
    // using up the tail length.
    request.explicit_variables = {
        {"prev_beat_tail", text::tail(text::strip(prev_beat_text), kBeatBridgeTailLength)},
        {"next_beat_intent", std::string(next_beat_intent)},
        {"chapter_outline", options.chapter_outline}};
    request.context = Json::object();
    request.metadata = {{"source", "beat_cot_bridge"}};
    request.config = {{"max_tokens", kBridgeMaxTokens}, {"temperature", kBridgeTemperature}};
    const std::string answer = text::strip(invoker->invoke_text(request));
    // An empty answer ends quietly, while a malformed one is thrown below so that the shared
    // handler logs it.
    if (answer.empty()) return std::nullopt;
    auto bridge = parse_beat_bridge(answer);
    if (!bridge) throw std::runtime_error("malformed bridge answer");
    VLOG_DEBUG(bridge_log(), "[BeatCoTBridge] 衔接就绪：momentum={} opening={} risk={}",
               text::head(bridge->narrative_momentum, kBridgeLogPreview),
               text::head(bridge->opening_line(), kBridgeLogPreview), bridge->risk);
    return bridge;
  } catch (const std::exception& error) {
    VLOG_DEBUG(bridge_log(), "[BeatCoTBridge] LLM 调用失败（不影响主流程）: {}", error.what());
  } catch (...) {
    VLOG_DEBUG(bridge_log(), "[BeatCoTBridge] LLM 调用失败（不影响主流程）: unknown error");
  }
  return std::nullopt;
}

// Replaces the earlier factory. Passing an empty one uninstalls it, after which calls without a
// factory of their own give no bridge.
void install_beat_bridge_invoker_factory(ports::AutopilotHelperInvokerFactory factory) {
  std::lock_guard lock(bridge_factory_mutex());
  bridge_factory_slot() = std::move(factory);
}

ports::AutopilotHelperInvokerFactory installed_beat_bridge_invoker_factory() {
  std::lock_guard lock(bridge_factory_mutex());
  return bridge_factory_slot();
}

}  // namespace vellumor::application::chapter_craft
