/*
 * Turns a novel's setup context into main-plot suggestions, and gives the outline stage the same
 * kind of context. For a suggestion, the context is built from the novel id, flattened into dotted
 * prompt variables and rendered through the prompt registry; the model's answer is then normalised
 * against that same context. The plain call returns the finished options, while the streaming call
 * passes events to a sink whose false return ends the run. Prompt rendering comes before error
 * handling in both calls, so its errors reach the caller unchanged.
 */
#include "application/planning/setup/setup_services.h"

#include <set>

#include "application/ai/invocation/variable_hub_port.h"
#include "application/planning/setup/main_plot_options.h"
#include "application/planning/setup/setup_stage_contracts.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "common/text/whole_message.h"
#include "domain/ports/llm_service.h"
#include "infrastructure/llm_json/llm_json_parse.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/prompts/registry/prompt_registry.h"

namespace vellumor::application::planning::setup {

namespace {

using OrderedJson = nlohmann::ordered_json;

auto& setup_services_log() {
  static auto logger = logging::get_logger("application.planning.setup.main_plot");
  return logger;
}

// A missing key and a JSON null both give "", so templates never see the word null; other value
// types are turned into text by text::str.
std::string text_field(const OrderedJson& map, const char* key) {
  const auto found = map.find(key);
  return found == map.end() || found->is_null() ? "" : text::str(*found);
}

// Null, {}, [] and "" count as empty. Numbers and booleans do not, so 0 and false pass as real
// values.
bool non_empty(const OrderedJson& value) {
  return !value.is_null() &&
         !((value.is_object() || value.is_array() || value.is_string()) && value.empty());
}

// The dotted variables of the direct prompt, from the setup context.
OrderedJson direct_variables(const OrderedJson& ctx) {
  // A theme_metadata that is absent or not an object becomes {}, so the lookups below yield empty
  // strings instead of failing.
  const OrderedJson theme = ctx.contains("theme_metadata") && ctx["theme_metadata"].is_object()
                                ? ctx["theme_metadata"]
                                : OrderedJson::object();
  const std::string genre = text_field(theme, "genre_label");
  std::vector<std::string> parts;
  // The first piece of the label is the major genre and the rest form the theme. "A / B / C" gives
  // "A" and "B / C"; "A" alone gives an empty theme. Blank pieces are dropped, so "A//B" still
  // gives "A" and "B".
  for (const auto& part : text::split(genre, "/")) {
    std::string piece = text::strip(part);
    if (!piece.empty()) parts.push_back(std::move(piece));
  }
  OrderedJson variables = OrderedJson::object();
  variables["novel.title"] = text_field(ctx, "novel_title");
  variables["novel.premise"] = text_field(ctx, "premise");
  variables["novel.genre_major"] = parts.empty() ? "" : parts[0];
  variables["novel.genre_theme"] =
      parts.size() >= 2
          ? text::join(std::vector<std::string>(parts.begin() + 1, parts.end()), " / ")
          : "";
  // The label goes out exactly as stored, not rebuilt from the pieces.
  variables["novel.genre_label"] = genre;
  for (const char* field : {"world_preset", "story_structure", "pacing_control", "writing_style",
                            "special_requirements"}) {
    variables[std::string("novel.") + field] = text_field(theme, field);
  }
  variables["novel.target_chapters"] = ctx.value("target_chapters", 0);
  variables["novel.target_words_per_chapter"] = ctx.value("target_words_per_chapter", 0);
  variables["plot.fusion_contract"] = text_field(ctx, "fusion_contract");
  // A null or empty protagonist becomes {}, so the variable keeps a stable empty shape for the
  // template.
  variables["characters.protagonist"] = ctx.contains("protagonist") && non_empty(ctx["protagonist"])
                                            ? ctx["protagonist"]
                                            : OrderedJson::object();
  // other_characters is used only when characters is missing or empty; the two lists are not
  // merged.
  OrderedJson cast = ctx.value("characters", OrderedJson::array());
  if (cast.empty()) cast = ctx.value("other_characters", OrderedJson::array());
  variables["characters.list"] = cast;
  variables["locations.list"] = ctx.value("locations", OrderedJson::array());
  variables["worldbuilding.style"] = text_field(ctx, "style_hint");
  // A filled worldbuilding object wins outright. Otherwise the object is put together from the
  // separate top-level dimension keys, leaving out the empty ones, so a context holding only
  // geography gives {"geography": ...}.
  OrderedJson world = ctx.value("worldbuilding", OrderedJson::object());
  if (!non_empty(world)) {
    world = OrderedJson::object();
    for (const char* dimension : {"core_rules", "geography", "society", "culture", "daily_life"}) {
      if (ctx.contains(dimension) && non_empty(ctx[dimension])) world[dimension] = ctx[dimension];
    }
  }
  variables["worldbuilding.content"] = world;
  return OrderedJson(
      invocation::variable_hub_port().aliases_with_dotted_variables(domain::JsonMap(variables)));
}

}  // namespace

// Keeps the context beside the prompt made from it, so the answer is normalised against the same
// data the model was shown and the context is not built twice.
struct SetupMainPlotSuggestionService::DirectPrompt {
  domain::Prompt prompt;
  OrderedJson ctx;
};

// The registry pointer is not owned: one that is passed in must outlive the service.
SetupMainPlotSuggestionService::SetupMainPlotSuggestionService(
    std::shared_ptr<domain::LLMService> llm, SetupContextBuilder builder,
    infrastructure::prompts::PromptRegistry* registry)
    : llm_(std::move(llm)), builder_(std::move(builder)), registry_(registry) {}

SetupMainPlotSuggestionService::DirectPrompt SetupMainPlotSuggestionService::direct_prompt(
    const std::string& novel_id) const {
  OrderedJson ctx = build_context(novel_id);
  // The fallback registry is looked up on each call, not stored at construction.
  auto& registry = registry_ ? *registry_ : infrastructure::prompts::get_prompt_registry();
  auto prompt = registry.render_to_prompt(kMainPlotNode, direct_variables(ctx));
  if (!prompt)
    throw vellumor::text::RuntimeError(std::string("Vellumor prompt node unavailable: ") +
                                       kMainPlotNode);
  return DirectPrompt{std::move(*prompt), std::move(ctx)};
}

// The call and the normalisation share one try block, so an unreachable model and an unreadable
// answer look the same to the caller. The specific cause goes to the log only.
OrderedJson SetupMainPlotSuggestionService::suggest_options(const std::string& novel_id) const {
  const DirectPrompt direct = direct_prompt(novel_id);
  try {
    // The streaming call passes these same settings; change both together to keep the two paths
    // alike.
    const auto result = llm_->generate(direct.prompt, domain::GenerationConfig("", 8192, 0.85));
    return normalize_main_plot_options(result.content, direct.ctx);
  } catch (const std::exception& error) {
    VLOG_WARN(setup_services_log(), "Main plot suggestion LLM parse failed: {}", error.what());
    throw MainPlotSuggestionContractError(kDirectGenerationFailed);
  }
}

// Options are sent as soon as their JSON object is complete in the stream. If fewer than three
// came that way, the whole text is parsed once more at the end. A sink that returns false ends the
// run with neither a done nor an error event.
void SetupMainPlotSuggestionService::stream_suggest_options(const std::string& novel_id,
                                                            const SuggestionEventSink& emit) const {
  const DirectPrompt direct = direct_prompt(novel_id);
  OrderedJson emitted = OrderedJson::array();
  std::set<std::string> ids;
  bool open = true;
  // Sends one option and reports whether the stream is still open. A repeated id is skipped and
  // returns true, because the sink refused nothing. The event is built before the option is
  // stored, so the first option has index 0.
  const auto send_option = [&](OrderedJson option) {
    const std::string id = option.value("id", "");
    if (ids.count(id)) return true;
    ids.insert(id);
    OrderedJson event =
        OrderedJson{{"type", "option"}, {"option", option}, {"index", emitted.size()}};
    emitted.push_back(std::move(option));
    return emit(event);
  };
  try {
    std::string full;
    // Lives outside the callback because one option's JSON may be spread over several pieces.
    PlotOptionStreamExtractor extractor;
    llm_->stream_generate(
        direct.prompt, domain::GenerationConfig("", 8192, 0.85), [&](std::string_view piece) {
          // Once the sink has refused an event, later pieces are neither stored nor forwarded.
          if (piece.empty() || !open) return open;
          full.append(piece);
          open = emit(OrderedJson{{"type", "chunk"}, {"text", std::string(piece)}});
          for (const auto& object : extractor.feed(piece)) {
            if (!open) break;
            // Each streamed option stands alone: its defaults are those of the first place.
            OrderedJson single = normalize_option_list(OrderedJson::array({object}));
            complete_option_architecture(single, direct.ctx);
            if (!single.empty()) open = send_option(single[0]);
          }
          return open;
        });
    if (!open) return;
    // Options already sent are filtered out by id. If two were streamed and the full text holds
    // those two ids and a third, only the third goes out.
    if (emitted.size() < 3) {
      try {
        const auto parsed = llm_json::parse_llm_json_to_dict(full);
        if (parsed.value && parsed.value->contains("plot_options")) {
          OrderedJson all = normalize_option_list((*parsed.value)["plot_options"]);
          complete_option_architecture(all, direct.ctx);
          for (auto& option : all) {
            if (!send_option(std::move(option))) return;
          }
        }
      } catch (const std::exception&) {
        // The full-text fallback only adds what it can read.
      }
    }
    // Caught just below, so too few options ends as an error event, not as an exception to the
    // caller.
    if (emitted.size() < 3) throw MainPlotSuggestionContractError(kTooFewOptions);
    // More than three options may have been sent as events; the final list holds the first three
    // in sending order.
    OrderedJson first_three = OrderedJson::array({emitted[0], emitted[1], emitted[2]});
    emit(OrderedJson{{"type", "done"}, {"plot_options", first_three}});
  } catch (const std::exception& error) {
    VLOG_WARN(setup_services_log(), "Main plot suggestion stream failed: {}", error.what());
    emit(OrderedJson{
        {"type", "error"}, {"message", kDirectGenerationFailed}, {"detail", error.what()}});
  }
}

nlohmann::ordered_json SetupMainPlotSuggestionService::build_context(
    const std::string& novel_id) const {
  return builder_.build_context(novel_id);
}

nlohmann::ordered_json SetupMainPlotSuggestionService::parse_suggested_options(
    const std::string& raw, const nlohmann::ordered_json& ctx,
    const std::optional<std::string>& novel_id) const {
  // The default argument is a JSON null, not an object, so leaving out ctx falls through to the
  // novel id.
  if (ctx.is_object() && !ctx.empty()) return normalize_main_plot_options(raw, ctx);
  if (novel_id) return normalize_main_plot_options(raw, build_context(*novel_id));
  return normalize_main_plot_options(raw, nlohmann::ordered_json::object());
}

// Makes no model call here; it holds the model service so that callers can fetch it through
// llm_service().
SetupPlotOutlineService::SetupPlotOutlineService(std::shared_ptr<domain::LLMService> llm,
                                                 SetupContextBuilder builder)
    : llm_(std::move(llm)), builder_(std::move(builder)) {}

nlohmann::ordered_json SetupPlotOutlineService::build_context(const std::string& novel_id) const {
  return builder_.build_context(novel_id);
}

}  // namespace vellumor::application::planning::setup
