/*
 * Publishes the contracts for two ways of writing a chapter and supplies the continuation that
 * turns accepted text into a chapters-table plan. Each publisher reads the node's active version,
 * builds its bindings and definition around that version id, and hands them to publish_contract.
 * The prose contract uses a fixed input list and an output set, while the manual one derives its
 * inputs from the templates and has no output set. Both definitions name a continuation key, and
 * both keys are registered with the same handler, so a change to that handler affects both
 * contracts.
 */
#include "application/ai/invocation/contracts/chapter_contracts.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "application/ai/invocation/continuation_registry.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "common/text/whole_message.h"
#include "infrastructure/persistence/repositories/chapter_prose_projection.h"
#include "infrastructure/persistence/repositories/sqlite_invocation_definition_repository.h"

namespace vellumor::application::invocation {
namespace {

using domain::JsonMap;
using domain::VariableBinding;

// The node keys also form the binding set ids and the definition ids, and find_publisher repeats
// the operation and node key pairs as literals. Renaming one here means changing it there too, or
// the pair no longer finds its publisher.
constexpr char kProseOperation[] = "chapter.generate.prose";
constexpr char kProseNode[] = "chapter-prose-generation";
constexpr char kManualOperation[] = "chapter.generate";
constexpr char kManualNode[] = "chapter-generation-main";
// Goes into the definition's metadata, the projection plan and the idempotency key. The
// commit_policy_key of the prose contract spells the same text out after "projection:", so the two
// must change together.
constexpr char kProjectionKey[] = "chapter_prose_to_chapters_v1";

// Inputs built here are never required, so each caller has to pass a fallback of the type it
// declares: 2500 for an "integer", an empty string for a "string".
VariableBinding chapter_input(const char* alias, const char* key, JsonMap fallback,
                              const char* type, const char* display_name) {
  return VariableBinding{.alias = alias,
                         .variable_key = key,
                         .required = false,
                         .default_value = std::move(fallback),
                         .source = "library_template",
                         .value_type = type,
                         .scope = "chapter",
                         .stage = "writing",
                         .display_name = display_name};
}

// Unlike an input, an output gets no default value, and its stage varies: "writing" for the prose
// itself, "review" for notes and flags.
VariableBinding chapter_output(const char* alias, const char* key, bool required, const char* stage,
                               const char* type, const char* display_name) {
  return VariableBinding{.alias = alias,
                         .variable_key = key,
                         .required = required,
                         .source = "ai_invocation_output",
                         .value_type = type,
                         .scope = "chapter",
                         .stage = stage,
                         .display_name = display_name};
}

// Holds plain pointers rather than strings so that the table below can be constexpr.
struct GlobalGenreBinding {
  const char* alias;
  const char* display_name;
  const char* value_type;
  const char* stage;
  bool required;
};

// These aliases are bound even when the node's templates do not mention them. The order of the
// rows does not matter, because the aliases are sorted in a set before the bindings are built.
constexpr GlobalGenreBinding kGlobalGenreBindings[] = {
    {"genre_profile_block", "类型画像提示块", "string", "writing", true},
    {"genre_opening_profile", "类型开篇画像", "object", "planning", false},
    {"genre_reader_contract", "读者留存契约", "object", "planning", false},
    {"genre_rhythm_constraints", "类型节奏约束", "object", "planning", false},
};

// A name listed here is required only if it is bound at all: "context" and "outline" get a binding
// only when a template refers to them. "genre_profile_block" is also flagged as required in the
// table above, so making it optional takes a change in both places.
const std::set<std::string> kManualRequiredAliases = {"context", "outline", "genre_profile_block"};

// Merges the template's names with the global genre aliases, then builds one binding per distinct
// name, in sorted order. With the templates naming "outline" and "genre_profile_block", the result
// has five bindings: the four genre ones and "outline", with "genre_profile_block" present once.
std::vector<VariableBinding> manual_chapter_input_bindings(
    const std::vector<std::string>& template_names) {
  std::set<std::string> aliases(template_names.begin(), template_names.end());
  for (const auto& global : kGlobalGenreBindings) aliases.insert(global.alias);
  std::vector<VariableBinding> bindings;
  for (const auto& alias : aliases) {
    // A linear search is enough for four rows. Reaching the end marks the alias as the template's
    // own, which then gets chapter scope and its alias as display name.
    const auto global =
        std::find_if(std::begin(kGlobalGenreBindings), std::end(kGlobalGenreBindings),
                     [&](const GlobalGenreBinding& row) { return alias == row.alias; });
    VariableBinding binding{.alias = alias};
    if (global != std::end(kGlobalGenreBindings)) {
      binding.source = "derived_config";
      binding.value_type = global->value_type;
      binding.scope = "global";
      binding.stage = global->stage;
      binding.display_name = global->display_name;
    } else {
      binding.source = "library_template";
      binding.scope = "chapter";
      binding.stage = "writing";
      binding.display_name = alias;
    }
    // The end check must come before the dereference, since a template alias has no table row.
    binding.required = kManualRequiredAliases.count(alias) > 0 ||
                       (global != std::end(kGlobalGenreBindings) && global->required);
    if (!binding.required) binding.default_value = "";
    bindings.push_back(std::move(binding));
  }
  return bindings;
}

// The accepted text with notes and the plan that writes it into the chapters
// table; shared by both chapter contracts.
JsonMap chapter_prose_continuation(const ContinuationContext& context) {
  // Blank text is rejected after trimming, so a decision holding only whitespace yields no plan.
  // The trimmed text is what is returned, projected and counted from here on.
  const std::string content = text::strip(context.decision.accepted_content);
  if (content.empty()) throw vellumor::text::InvalidArgument("accepted prose content is empty");
  const JsonMap& session_context = context.session.context;
  const auto novel = session_context.find("novel_id");
  // A missing or null novel id becomes an empty string instead of an error, so the plan can leave
  // here without a usable novel.
  const std::string novel_id =
      novel == session_context.end() || novel->is_null() ? std::string() : text::str(*novel);
  const auto chapter = session_context.find("chapter_number");
  // The chapter number keeps the JSON type it has in the session context, and is null when the
  // context lacks it.
  const JsonMap chapter_number = chapter == session_context.end() ? JsonMap(nullptr) : *chapter;
  // The three top-level names without an underscore match the output aliases of the prose
  // contract. "quality_flags" is not produced here; its output binding is optional. The
  // idempotency key joins session, decision and projection, so session "s1" with decision "d1"
  // gives "s1:d1:chapter_prose_to_chapters_v1". Running the same decision again gives the same
  // key, while another decision in that session gives a different one.
  return JsonMap{
      {"content", content},
      {"accepted_content", content},
      {"generation_notes",
       {{"source", context.session.operation},
        {"session_id", context.session.id},
        {"attempt_id", context.decision.attempt_id}}},
      {"_projection",
       {{"projection_key", kProjectionKey},
        {"adapter", "chapters_table"},
        {"novel_id", novel_id},
        {"chapter_number", chapter_number},
        {"content", content},
        {"word_count", persistence::prose_word_count(content)},
        {"status", "draft"},
        {"idempotency_key",
         context.session.id + ":" + context.decision.id + ":" + kProjectionKey}}},
  };
}

}  // namespace

std::vector<VariableBinding> chapter_prose_input_bindings() {
  return {chapter_input("target_words", "chapter.target_words", 2500, "integer", "文章目标字数"),
          chapter_input("chapter_outline", "chapter.outline", "", "string", "正文细纲"),
          chapter_input("previous_summary", "chapter.previous.summary", "", "string", "前章摘要"),
          chapter_input("previous_ending", "chapter.previous.ending", "", "string", "前章结尾")};
}

std::vector<VariableBinding> chapter_prose_output_bindings() {
  return {
      chapter_output("content", "chapter.prose.generated", true, "writing", "string", "生成正文"),
      chapter_output("accepted_content", "chapter.prose.accepted", true, "writing", "string",
                     "采纳正文"),
      chapter_output("generation_notes", "chapter.generation.notes", false, "review", "string",
                     "生成说明"),
      chapter_output("quality_flags", "chapter.generation.quality_flags", false, "review", "list",
                     "质量标记")};
}

domain::InvocationDefinition ensure_chapter_prose_generation_contract(
    const ContractStores& stores) {
  // With strict seeding, a seeding error leaves this function before anything is published.
  const ActiveNode node =
      read_active_node(stores, kProseNode, SeedMode::kStrict,
                       "Vellumor node is not published: ", "Vellumor node has no active version: ");
  // The definition is pinned to the version just read. After another version becomes active, it
  // stays on the old one until this publisher runs again.
  domain::InvocationDefinition definition{
      .operation = kProseOperation,
      .node_key = kProseNode,
      .prompt_node_version_id = node.version_id,
      .input_binding_set_id = std::string(kProseNode) + ":input:v1",
      .output_binding_set_id = std::string(kProseNode) + ":output:v1",
      .default_policy = domain::InvocationPolicy::kFullInteractive,
      .risk_level = "medium",
      .supports_stream = false,
      .continuation_handler_key = kChapterProseContinuationKey,
      .commit_policy_key = "projection:chapter_prose_to_chapters_v1",
      .metadata =
          JsonMap{{"projection_key", kProjectionKey},
                  {"projection",
                   {{"source", {{"variable_key", "chapter.prose.accepted"}}},
                    {"target",
                     {{"adapter", "chapters_table"},
                      {"fields",
                       {{"content", "$.value"},
                        {"word_count", "$.computed.length"},
                        {"status", "draft"}}}}},
                    {"context", {{"novel_id", "required"}, {"chapter_number", "required"}}}}}},
  };
  // The ids end in a fixed "v1", as in "spec:chapter-prose-generation:v1", so publishing again
  // addresses the same binding sets and definition id instead of creating new ones.
  publish_contract(stores, definition, std::string("spec:") + kProseNode + ":v1",
                   chapter_prose_input_bindings(), chapter_prose_output_bindings());
  // Comes after the publish, so a failed publish registers nothing. It runs on every call, in
  // addition to the registration at start-up.
  register_chapter_prose_generation_continuation(continuation_registry());
  return definition;
}

domain::InvocationDefinition ensure_manual_chapter_generation_contract(
    const ContractStores& stores) {
  // No seeding here: the node must already be in the library, otherwise the read throws with the
  // default message prefixes.
  const ActiveNode node = read_active_node(stores, kManualNode, SeedMode::kNone);
  // The output set id stays empty, which makes publish_contract skip the output bindings.
  domain::InvocationDefinition definition{
      .operation = kManualOperation,
      .node_key = kManualNode,
      .prompt_node_version_id = node.version_id,
      .input_binding_set_id = std::string(kManualNode) + ":input:v1",
      .default_policy = domain::InvocationPolicy::kFullInteractive,
      .risk_level = "medium",
      .supports_stream = false,
      .continuation_handler_key = kManualChapterContinuationKey,
      .metadata =
          JsonMap{{"source", "manual_chapter_generation"}, {"library_node_key", kManualNode}},
  };
  // The aliases come from the same node read that supplied the version id, so the bindings and the
  // pinned version describe the same templates. No continuation is registered here, so the key in
  // the definition relies on register_manual_chapter_generation_continuation having been called.
  publish_contract(stores, definition, std::string("spec:") + kManualNode + ":v1",
                   manual_chapter_input_bindings(template_aliases(stores, node)));
  return definition;
}

void register_chapter_prose_generation_continuation(ContinuationRegistry& registry) {
  registry.register_handler(kChapterProseContinuationKey, chapter_prose_continuation);
}

void register_manual_chapter_generation_continuation(ContinuationRegistry& registry) {
  registry.register_handler(kManualChapterContinuationKey, chapter_prose_continuation);
}

}  // namespace vellumor::application::invocation
