/*
 * Turns a prose outline into plan atoms through one streamed model call. The prompt comes from the
 * caller or from the prompt library; the streamed pieces are both collected and passed on to the
 * caller's callback. The whole answer is then cleaned, parsed with growing tolerance and
 * normalised into atoms that satisfy the PlanAtomSpec limits. Inner steps report trouble by
 * throwing, and llm_decompose_outline turns every such failure into a warning and nullopt, so its
 * caller can choose another decomposition.
 */
#include "application/chapter_craft/dag/plan/outline_llm_decompose.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <tuple>

#include "application/ai/structured_output.h"
#include "application/chapter_craft/dag/plan/outline_structure.h"
#include "common/json/json_fields.h"
#include "common/json/json_numbers.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "domain/ports/llm_service.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/prompts/library/prompt_manager.h"
#include "infrastructure/prompts/registry/prompt_registry.h"

namespace vellumor::application::chapter_craft {
namespace {

using Json = nlohmann::ordered_json;

constexpr int kPartitionMaxTokens = 2000;
constexpr double kPartitionTemperature = 0.45;

// Appended to the library's user text: the runtime director fields every
// atom must carry, whatever the author's edited node says.
constexpr char kDirectorContractFieldsBlock[] =
    "### 运行时导演合同字段（必须输出）\n"
    "每个 atom 除 id/intent/weight/focus/transition_hint 外，必须补齐：\n"
    "- function: setup|pressure|payoff|reveal|transition|aftermath|hook\n"
    "- visible_action: 本拍必须写出的可见动作/对白/选择，禁止空泛\n"
    "- conflict: 本拍的阻碍、误判、压迫或信息差\n"
    "- delta: 本拍结束后改变的事实、关系或认知\n"
    "- handoff_to_next: 交给下一拍的承接点\n"
    "- pov, cast_refs, location_refs, prop_refs, knowledge_refs, must_include, must_not_include "
    "可为空数组/空串\n"
    "如果没有稳定实体 id，refs 留空，不要编造 token id。";

// The logger is fetched on first use, and C++ guarantees that this initialisation runs once even
// with several threads.
const auto& planner_log() {
  static const auto log = logging::get_logger("application.engine.dag.plan.planner");
  return log;
}

// Null, "", [] and {} count as missing, so they cannot overwrite a value already in the
// extensions; false and 0 count as present.
bool atom_value_present(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// The first key whose value is a non-blank text, trimmed; "" when none.
std::string first_atom_text(const Json& entry, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const auto found = entry.find(key);
    // A null or blank value does not end the search; the next key is tried. Values that are not
    // text are converted, so a numeric id can be used.
    if (found == entry.end() || found->is_null()) continue;
    std::string value = text::strip(json_fields::value_text(*found));
    if (!value.empty()) return value;
  }
  return "";
}

// A non-blank text value under the first of `keys` that holds one.
std::string first_nonblank_string(const Json& entry, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const auto found = entry.find(key);
    // Stricter than first_atom_text: a number or list under the key is passed over, not converted.
    if (found != entry.end() && found->is_string()) {
      std::string value = text::strip(found->get_ref<const std::string&>());
      if (!value.empty()) return value;
    }
  }
  return "";
}

// Normalises one entry so that the PlanAtomSpec constructor accepts it: the intent has at least 2
// characters, the id is filled in and shortened, the weight is brought into range and the
// extensions are an object. nullopt means the intent was too short.
std::optional<PlanAtomSpec> model_atom(const Json& entry, std::size_t index) {
  std::string intent = first_atom_text(entry, {"intent", "summary", "purpose"});
  if (text::code_point_length(intent) < 2) return std::nullopt;
  std::string id = first_atom_text(entry, {"id"});
  // `index` counts from 0, so the first entry becomes "b1".
  if (id.empty()) id = "b" + std::to_string(index + 1);
  id = text::head(id, kMaxAtomIdLength);
  double weight = 1.0;
  if (const auto found = entry.find("weight"); found != entry.end() && found->is_number()) {
    const double given = found->get<double>();
    // Clamped rather than refused: 0.001 becomes 0.01 and 250 becomes 100. Zero, negative and
    // non-numeric weights keep 1.0.
    if (given > 0) weight = std::clamp(given, kMinAtomWeight, kMaxAtomWeight);
  }
  std::optional<std::string> source_hint;
  if (std::string hint = first_atom_text(entry, {"source_hint", "anchor"}); !hint.empty())
    source_hint = hint;
  Json extensions = Json::object();
  if (const auto found = entry.find("extensions"); found != entry.end() && found->is_object())
    extensions = *found;
  // Added only when missing, so a mode supplied by the model stays.
  if (!extensions.contains("decomposition_mode"))
    extensions["decomposition_mode"] = "llm_outline_decompose";
  if (std::string focus = first_nonblank_string(entry, {"focus", "type"}); !focus.empty())
    extensions["focus"] = focus;
  if (std::string transition =
          first_nonblank_string(entry, {"transition_hint", "transition_from_prev"});
      !transition.empty()) {
    // Either source key ends up under this one name, replacing a value the entry's own extensions
    // had there.
    extensions["transition_from_prev"] = transition;
  }
  // Director fields are lifted from the top level of the entry into the extensions, where they win
  // over equal keys in its nested map. Unlisted keys are dropped.
  for (const char* key : {"function", "pov", "cast_refs", "location_refs", "prop_refs",
                          "knowledge_refs", "visible_action", "conflict", "delta",
                          "handoff_to_next", "must_include", "must_not_include"}) {
    if (const auto found = entry.find(key); found != entry.end() && atom_value_present(*found))
      extensions[key] = *found;
  }
  return PlanAtomSpec(std::move(id), std::move(intent), weight, std::move(source_hint),
                      std::move(extensions));
}

std::optional<std::vector<PlanAtomSpec>> decompose_or_throw(
    std::string_view outline, int target_chapter_words, std::string_view system,
    std::string_view user, const PlanDeltaCallback& on_delta,
    const std::shared_ptr<domain::LLMService>& llm_service, const PromptLibraryAccess& library) {
  std::string system_text;
  std::string user_text;
  // A caller's own user text is sent without the director-contract block, which only the library
  // path appends.
  if (!text::is_blank(user)) {
    system_text = text::strip(system);
    user_text = text::strip(user);
  } else {
    std::tie(system_text, user_text) =
        render_library_outline_partition_prompts(outline, target_chapter_words, library);
  }
  // Also covers a failed library render, which returns two empty texts; no model call is made
  // then.
  if (text::is_blank(user_text)) return std::nullopt;
  const domain::Prompt prompt(system_text, user_text);  // a blank system text throws here
  const domain::GenerationConfig config("", kPartitionMaxTokens, kPartitionTemperature);
  if (!llm_service) throw std::runtime_error("no language-model service");
  std::string answer;
  std::exception_ptr callback_failure;
  // Returning false asks the service to stop. Empty pieces are skipped, and each piece joins the
  // answer before the callback sees it.
  llm_service->stream_generate(prompt, config, [&](std::string_view piece) {
    if (piece.empty()) return true;
    answer.append(piece);
    if (!on_delta) return true;
    // The caller's callback must not unwind through the provider's stream.
    try {
      on_delta(piece);
      return true;
    } catch (...) {
      callback_failure = std::current_exception();
      return false;
    }
  });
  // Rethrown only once the stream call has returned. llm_decompose_outline then logs it, so a
  // throwing callback costs the whole answer, including pieces already received.
  if (callback_failure) std::rethrow_exception(callback_failure);
  const std::string cleaned = ai::sanitize_llm_output(text::strip(answer));
  const Json payload = extract_outline_partition_payload(cleaned);
  // The key is tested first because operator[] on a const JSON object requires it to exist.
  // Without it the list is empty and the result is nullopt.
  auto atoms = normalize_model_atoms(payload.contains("atoms") ? payload["atoms"] : Json::array());
  if (atoms.empty()) return std::nullopt;
  return atoms;
}

}  // namespace

std::pair<std::string, std::string> render_library_outline_partition_prompts(
    std::string_view outline, int target_chapter_words, const PromptLibraryAccess& library) {
  // A seeding failure is only logged; rendering is still tried, as the node may already be there.
  try {
    (library.manager ? *library.manager : infrastructure::prompts::get_prompt_manager())
        .ensure_seeded();
  } catch (const std::exception& error) {
    VLOG_WARN(planner_log(), "ensure_seeded 失败（章纲节拍划分）: {}", error.what());
  }
  std::optional<infrastructure::prompts::RenderResult> rendered;
  try {
    auto& registry =
        library.registry ? *library.registry : infrastructure::prompts::get_prompt_registry();
    rendered =
        registry.render(kOutlinePartitionNode,
                        Json{{"outline", text::strip(outline)},
                             {"target_chapter_words", std::to_string(target_chapter_words)}});
  } catch (const std::exception& error) {
    VLOG_WARN(planner_log(), "outline-beat-partition 渲染异常: {}", error.what());
  }
  if (!rendered || text::is_blank(rendered->user)) {
    VLOG_WARN(planner_log(), "Vellumor {} 渲染失败或 user 为空；无法 LLM 拆节拍",
              kOutlinePartitionNode);
    return {"", ""};
  }
  return {text::strip(rendered->system),
          text::strip(rendered->user) + "\n\n" + kDirectorContractFieldsBlock};
}

Json extract_outline_partition_payload(std::string_view text) {
  if (text.empty()) throw std::runtime_error("empty payload");
  // With exceptions off, bad input gives a discarded value that is neither array nor object, so it
  // falls through to the repairer, as does a bare number or string.
  const Json strict = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (strict.is_array()) return Json{{"atoms", strict}};
  if (strict.is_object()) return strict;
  auto repaired = ai::parse_and_repair_json(text);
  if (repaired.value && repaired.value->is_object()) return Json(*repaired.value);
  std::string first_error = repaired.errors.empty() ? "" : repaired.errors.front();
  // Last attempt: cut from the first "{" to the last "}", which drops prose around the object, as
  // in `Plan: {"atoms": []} done`. The error from the whole text is kept in preference to that of
  // the slice.
  const auto open = text.find('{');
  const auto close = text.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    auto sliced = ai::parse_and_repair_json(text.substr(open, close - open + 1));
    if (sliced.value && sliced.value->is_object()) return Json(*sliced.value);
    if (first_error.empty() && !sliced.errors.empty()) first_error = sliced.errors.front();
  }
  throw std::runtime_error(first_error.empty() ? "no json object" : first_error);
}

std::vector<PlanAtomSpec> normalize_model_atoms(const Json& entries) {
  if (entries.is_null()) return {};
  if (!entries.is_array()) throw std::runtime_error("\"atoms\" is not a list");
  std::vector<PlanAtomSpec> atoms;
  std::size_t kept = 0;
  for (const auto& entry : entries) {
    Json map;
    if (entry.is_object()) {
      map = entry;
    } else if (entry.is_string()) {
      map = Json{{"intent", entry}};
    } else {
      // Numbers, nulls and nested lists are skipped without using up a position.
      continue;
    }
    if (auto atom = model_atom(map, kept)) atoms.push_back(std::move(*atom));
    // Advances even when model_atom drops the entry, so default ids follow positions: for ["雨夜",
    // "x", "渡口"] the atoms are "b1" and "b3".
    ++kept;
  }
  return limit_plan_atoms(std::move(atoms));
}

std::optional<std::vector<PlanAtomSpec>> llm_decompose_outline(
    std::string_view outline, int target_chapter_words, std::string_view system,
    std::string_view user, const PlanDeltaCallback& on_delta,
    const std::shared_ptr<domain::LLMService>& llm_service, const PromptLibraryAccess& library) {
  try {
    return decompose_or_throw(outline, target_chapter_words, system, user, on_delta, llm_service,
                              library);
  } catch (const std::exception& error) {
    VLOG_WARN(planner_log(), "outline LLM decomposition failed: {}", error.what());
  } catch (...) {
    // Catches what is not a std::exception, which a caller's callback may throw.
    VLOG_WARN(planner_log(), "outline LLM decomposition failed: unknown error");
  }
  return std::nullopt;
}

}  // namespace vellumor::application::chapter_craft
