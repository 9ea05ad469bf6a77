/*
 * Has the model review a chapter in five ways and turns its answers into node outputs. Character,
 * timeline and storyline reviews share revn_scored, which collects the findings and subtracts
 * points by severity according to a ScoredReview. The foreshadowing and improvement reviews only
 * pass a list on. In all five the outputs are preset before the model is asked, and an answer that
 * is not JSON is kept as one raw_text entry, so a reader of the list must expect that shape too.
 */
#include <functional>
#include <stdexcept>

#include "application/chapter_craft/dag/nodes/node_bodies.h"

// The model's review of a chapter against a character, the timeline, the
// storylines and the foreshadowings, and its suggestions. Three condense
// their findings into a score; an unmade review keeps the full score.
namespace vellumor::application::chapter_craft::dag {
namespace {

using domain::WorkflowJson;

// Texts as they are; the character profile goes in as its value, which the
// prompt writes out as JSON.
WorkflowJson revn_variables(const WorkflowJson& inputs, std::initializer_list<const char*> keys) {
  WorkflowJson variables = WorkflowJson::object();
  for (const char* key : keys) variables[key] = input_text(inputs, key);
  if (const auto* profile = input_value(inputs, "character_profile");
      profile && variables.contains("character_profile")) {
    variables["character_profile"] = *profile;
  }
  return variables;
}

// A scored review: the list under `list_key`, each entry lowering the score
// by `deduction(severity)`. Not JSON: the answer as one entry.
struct ScoredReview {
  const char* list_key;
  const char* score_key;
  // Score before deductions, and also the result when the model gives no answer.
  double start;
  // Gets the severity as the model wrote it; unknown words must yield a number too, so the
  // functions below end in a catch-all value.
  std::function<double(const std::string& severity)> deduction;
  bool warns_below_70;
};

// Starts from the full score and walks the list once, subtracting per entry. For a character
// review with one "critical", one "warning" and one "minor" entry that gives 100 - 20 - 10 - 5 =
// 65, which is below 70 and sets the warning status. No answer leaves an empty list and the
// starting score.
domain::NodeResult revn_scored(WorkflowNode& node, const WorkflowJson& inputs,
                               std::initializer_list<const char*> keys,
                               const ScoredReview& review) {
  WorkflowJson found = WorkflowJson::array();
  double score = review.start;
  if (const auto answer = node.ask_model(revn_variables(inputs, keys))) {
    node.guarded("LLM 调用失败: ", [&] {
      const auto parsed = strict_json(*answer);
      if (!parsed) {
        // The raw text is kept for the reader but costs no points, since no severity can be read
        // from it.
        found = WorkflowJson::array({WorkflowJson{{"raw_text", *answer}}});
        return;
      }
      if (!parsed->is_object()) throw std::invalid_argument("审稿回答不是 JSON 对象");
      const auto* entries = input_value(*parsed, review.list_key);
      if (entries && entries->is_array()) {
        for (const auto& entry : *entries) {
          if (!entry.is_object()) throw std::invalid_argument("审稿条目不是 JSON 对象");
          found.push_back(entry);
          const auto* severity = input_value(entry, "severity");
          // An entry without a severity is charged as a "warning": 10 points for character and
          // timeline, 15 for the storyline.
          score -= review.deduction(severity ? prompt_text(*severity) : "warning");
        }
      }
      // Keeps a long list from going negative: six critical character findings would give 100 -
      // 120 = -20 and are reported as 0.
      if (score < 0) score = 0;
    });
  }
  // The limit is strict: three character warnings leave exactly 70 and still succeed, a fourth
  // gives 60 and warns.
  const auto status = review.warns_below_70 && score < 70 ? domain::NodeStatus::kWarning
                                                          : domain::NodeStatus::kSuccess;
  return node_result({{review.list_key, found}, {review.score_key, score}}, status,
                     {{review.score_key, score}});
}

domain::NodeResult character_review_body(WorkflowNode& node, const WorkflowJson& inputs,
                                         const WorkflowJson&) {
  return revn_scored(node, inputs, {"character_name", "character_profile", "chapter_content"},
                     {"inconsistencies", "ooc_score", 100.0,
                      [](const std::string& s) {
                        return s == "critical" ? 20.0 : s == "warning" ? 10.0 : 5.0;
                      },
                      true});
}

// Two steps only: one critical conflict leaves 75 and succeeds, two leave 50 and warn.
domain::NodeResult timeline_review_body(WorkflowNode& node, const WorkflowJson& inputs,
                                        const WorkflowJson&) {
  return revn_scored(node, inputs, {"current_events", "previous_events", "chapter_content"},
                     {"conflicts", "timeline_score", 100.0,
                      [](const std::string& s) { return s == "critical" ? 25.0 : 10.0; }, true});
}

// Starts at 80 and has the warning switched off, so two warnings bring it to 50 and the node still
// reports success.
domain::NodeResult storyline_review_body(WorkflowNode& node, const WorkflowJson& inputs,
                                         const WorkflowJson&) {
  return revn_scored(node, inputs, {"active_storylines", "chapter_content"},
                     {"gaps", "storyline_progress", 80.0,
                      [](const std::string& s) { return s == "warning" ? 15.0 : 10.0; }, false});
}

// No score here: the list is taken over whole, without the check of each entry that revn_scored
// makes.
domain::NodeResult foreshadowing_review_body(WorkflowNode& node, const WorkflowJson& inputs,
                                             const WorkflowJson&) {
  WorkflowJson missed = WorkflowJson::array();
  if (const auto answer =
          node.ask_model(revn_variables(inputs, {"foreshadowings", "chapter_content"}))) {
    node.guarded("LLM 调用失败: ", [&] {
      const auto parsed = strict_json(*answer);
      if (!parsed) {
        missed = WorkflowJson::array({WorkflowJson{{"raw_text", *answer}}});
        return;
      }
      if (!parsed->is_object()) throw std::invalid_argument("审稿回答不是 JSON 对象");
      if (const auto* list = input_value(*parsed, "missed_opportunities"); list && list->is_array())
        missed = *list;
    });
  }
  return node_result({{"missed_opportunities", missed}});
}

domain::NodeResult improvement_review_body(WorkflowNode& node, const WorkflowJson& inputs,
                                           const WorkflowJson&) {
  WorkflowJson suggestions = WorkflowJson::array();
  std::string priority = "normal";
  if (const auto answer =
          node.ask_model(revn_variables(inputs, {"chapter_content", "review_reports"}))) {
    node.guarded("LLM 调用失败: ", [&] {
      const auto parsed = strict_json(*answer);
      if (!parsed) {
        suggestions = WorkflowJson::array({WorkflowJson{{"raw_text", *answer}}});
        return;
      }
      if (!parsed->is_object()) throw std::invalid_argument("审稿回答不是 JSON 对象");
      if (const auto* list = input_value(*parsed, "suggestions"); list && list->is_array())
        suggestions = *list;
      // The presence check keeps "normal" when the model names no priority; reading the key
      // unconditionally would overwrite it.
      if (input_value(*parsed, "priority")) priority = input_text(*parsed, "priority");
    });
  }
  return node_result({{"suggestions", suggestions}, {"priority", priority}});
}

}  // namespace

// The 0.0 scores in this table are separate from the starting scores in the bodies: a run without
// a model answer still returns 100 or 80.
NodeBodies review_node_bodies() {
  const WorkflowJson empty = WorkflowJson::array();
  return {
      {"review_character",
       node_factory(character_review_body, {{"inconsistencies", empty}, {"ooc_score", 0.0}})},
      {"review_timeline",
       node_factory(timeline_review_body, {{"conflicts", empty}, {"timeline_score", 0.0}})},
      {"review_storyline",
       node_factory(storyline_review_body, {{"gaps", empty}, {"storyline_progress", 0.0}})},
      {"review_foreshadowing",
       node_factory(foreshadowing_review_body, {{"missed_opportunities", empty}})},
      {"review_improvement",
       node_factory(improvement_review_body, {{"suggestions", empty}, {"priority", "normal"}})},
  };
}

}  // namespace vellumor::application::chapter_craft::dag
