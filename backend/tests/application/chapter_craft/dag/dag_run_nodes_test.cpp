// The node families over fake collaborators: each type's reading of its
// inputs, its model answer and its defaults, table by table.
#include <gtest/gtest.h>

#include "application/chapter_craft/dag/dag_run_fixture.h"
#include "application/chapter_craft/dag/nodes/node_services.h"
#include "support/port_stubs.h"
#include "support/scoped_env.h"

namespace vellumor::application::chapter_craft::dag {
namespace {

using namespace testing;

// A prompt for every model-calling key: a system text and a user template
// that names its variables, so a test sees what was rendered.
std::map<std::string, LibraryPrompt> family_prompts() {
  // The map is filled in steps whose order matters: bare entries, own user templates, the shared
  // template for those still blank, and last the entries whose user text must stay blank or
  // differ.
  std::map<std::string, LibraryPrompt> prompts;
  for (const char* key :
       {"review-character-consistency", "review-timeline-consistency",
        "review-storyline-consistency", "review-foreshadowing-usage", "workflow-review-improvement",
        "chapter-state-extraction", "style-analysis", "chapter-narrative-sync",
        "summary-checkpoint", "summary-volume", "beat-sheet-decomposition", "planning-quick-macro",
        "planning-act", "bible-all", "bible-worldbuilding", "bible-characters", "bible-locations",
        "anti-ai-chapter-audit"}) {
    // The system text carries the key, so a test can tell from the recorded prompt which entry a
    // node fetched.
    prompts[key] = {std::string("系统：") + key, "", WorkflowJson::object()};
  }
  prompts["chapter-generation-basic"] = {"写一章。", "第{{ chapter_number }}章",
                                         WorkflowJson::object()};
  prompts["workflow-dialogue-scene"] = {"写对白。", "张力：{{ tension_level }}",
                                        WorkflowJson::object()};
  // These two lines change entries the loop above created; placed before it, they would be
  // overwritten.
  prompts["planning-quick-macro"].user_template = "目标{{ target_chapters }}章";
  prompts["planning-act"].user_template = "共{{ chapter_count }}章";
  for (auto& [key, prompt] : prompts) {
    // Both names stand in one template because nodes pass their text as either chapter_content or
    // content.
    if (prompt.user_template.empty())
      prompt.user_template = "正文：{{ chapter_content }}{{ content }}";
  }
  // Added after the fill loop, so its user text stays empty. The writer test relies on that to see
  // the writer's own opening request.
  prompts["chapter-generation-main"] = {"你是主笔。{{ behavior_protocol }}", "",
                                        WorkflowJson::object()};
  // The conditional part shows whether the habits arrived: "协议：搓手" with them, plain "协议" without.
  prompts["anti-ai-behavior-protocol"] = {
      "协议{% if nervous_habits %}：{{ nervous_habits }}{% endif %}", "", WorkflowJson::object()};
  prompts["anti-ai-allowlist-explain"] = {"豁免说明", "场景={{ scene_type }}",
                                          WorkflowJson::object()};
  prompts["anti-ai-finale-enhancement"] = {"终章增强", "", WorkflowJson::object()};
  return prompts;
}

class DagNodeFamiliesTest : public ::testing::Test {
 protected:
  // The worldbuilding contract is read from the source tree.
  DagNodeFamiliesTest() {
    env_.set("VELLUMOR_ROOT", std::string(VELLUMOR_SOURCE_DIR) + "/backend");
  }
  // Runs one execution of `type` with the model answering `answer` ("": the
  // call fails).
  domain::NodeResult run(const std::string& type, const WorkflowJson& inputs,
                         const std::string& answer = "",
                         const WorkflowJson& context = WorkflowJson::object(),
                         std::optional<domain::NodeConfig> config = std::nullopt) {
    // A new model per run means asked() holds the calls of the latest run only, so at(0) is that
    // run's first call. library_ lives as long as the test, and its fetch counts add up over runs.
    model_ = std::make_shared<ScriptedModel>(answer);
    // The lambda keeps its own shared_ptr, so this model stays valid for the nodes even after
    // model_ is replaced.
    services_->llm = [model = model_] { return model; };
    NodeRegistry registry;
    register_builtin_nodes(registry, services_);
    // The node is executed directly, without the engine and without validate_inputs, so a test may
    // leave out inputs and see the defaults.
    return registry.create_instance(type, std::move(config))->execute(inputs, context);
  }
  std::shared_ptr<TextLibrary> library_ = std::make_shared<TextLibrary>(family_prompts());
  // Members are initialised in declaration order, so library_ must stay above services_, whose
  // initialiser reads it. A test may change services_ between runs, since each run registers the
  // node types again.
  std::shared_ptr<WorkflowNodeServices> services_ = [this] {
    auto services = std::make_shared<WorkflowNodeServices>();
    services->prompts = library_;
    return services;
  }();
  std::shared_ptr<ScriptedModel> model_;
  ScopedEnv env_;
};

TEST_F(DagNodeFamiliesTest, ReviewScoresDeductPerSeverity) {
  struct Case {
    const char* type;
    const char* answer;
    const char* score_key;
    double score;
    domain::NodeStatus status;
  };
  // Two critical entries, one warning and one minor take 55 off the full 100, leaving 45. Six
  // critical ones would go below zero and stop at 0. An entry without a severity still costs
  // points: with one critical conflict it brings the timeline to 65. The status does not follow
  // the number alone, as 65 is a warning for the timeline but a success for the storyline.
  const std::vector<Case> cases = {
      {"review_character",
       R"({"inconsistencies":[{"severity":"critical"},{"severity":"critical"},{"severity":"warning"},{"severity":"minor"}]})",
       "ooc_score", 45.0, domain::NodeStatus::kWarning},
      {"review_character",
       R"({"inconsistencies":[{"severity":"critical"},{"severity":"critical"},{"severity":"critical"},
        {"severity":"critical"},{"severity":"critical"},{"severity":"critical"}]})",
       "ooc_score", 0.0, domain::NodeStatus::kWarning},
      {"review_timeline", R"({"conflicts":[{"severity":"critical"},{}]})", "timeline_score", 65.0,
       domain::NodeStatus::kWarning},
      {"review_storyline", R"({"gaps":[{"severity":"critical"}]})", "storyline_progress", 70.0,
       domain::NodeStatus::kSuccess},
      {"review_storyline", R"({"gaps":[{}]})", "storyline_progress", 65.0,
       domain::NodeStatus::kSuccess},
      // Not JSON: the answer is kept as one entry and the score stays full.
      {"review_character", "这不是 JSON", "ooc_score", 100.0, domain::NodeStatus::kSuccess},
      // No answer: the defaults, still a success.
      {"review_timeline", "", "timeline_score", 100.0, domain::NodeStatus::kSuccess},
  };
  for (const auto& row : cases) {
    // Rows have no name, so type and answer together mark the failing one.
    SCOPED_TRACE(std::string(row.type) + " " + row.answer);
    const auto result =
        run(row.type, {{"chapter_content", "正文"}, {"character_name", "林"}}, row.answer);
    EXPECT_DOUBLE_EQ(result.outputs[row.score_key].get<double>(), row.score);
    EXPECT_EQ(result.status, row.status);
  }
  const auto prose = run("review_improvement", {{"chapter_content", "正文"}}, "改得更紧凑些。");
  // Prose becomes a list with one object holding the text, so readers of "suggestions" get a list
  // either way.
  EXPECT_EQ(prose.outputs["suggestions"],
            (WorkflowJson::array({{{"raw_text", "改得更紧凑些。"}}})));
  EXPECT_EQ(prose.outputs["priority"], "normal");
  // A map put into a prompt goes in as JSON text, not escaped.
  run("review_character", {{"chapter_content", "正文"}, {"character_profile", {{"性格", "沉稳"}}}},
      "{}");
  EXPECT_NE(model_->asked().at(0).user.find("正文"), std::string::npos);
}

TEST_F(DagNodeFamiliesTest, GatewaysDecideAndWriteBothReviewKeys) {
  // One configuration raises the error limit for the breaker, the other allows the retry gateway a
  // second attempt.
  domain::NodeConfig five;
  five.thresholds = {{"max_errors", 5}};
  domain::NodeConfig two;
  two.max_retries = 2;
  struct Case {
    const char* name;
    const char* type;
    WorkflowJson inputs;
    // Kept apart from the inputs because gw_retry reads its earlier count from the shared state
    // inside the context.
    WorkflowJson context;
    std::optional<domain::NodeConfig> config;
    WorkflowJson expected;
    domain::NodeStatus status;
  };
  // The breaker opens when the count reaches the limit: 3 of 3 is open, 2 of 3 closed, and a
  // configured 5 beats an input limit of 1. The condition passes its input to one output and null
  // to the other, an empty error text counting as no error. The retry gateway hands its input on
  // in each row: a missing count becomes 1, while a count at the limit (1 by default, 2 when
  // configured) stays put and warns.
  const std::vector<Case> cases = {
      {"breaker opens at the limit",
       "gw_circuit",
       {{"error_count", 3}, {"max_errors", 3}},
       {},
       std::nullopt,
       {{"breaker_status", "open"}},
       domain::NodeStatus::kWarning},
      {"breaker closed below it",
       "gw_circuit",
       {{"error_count", 2}, {"max_errors", 3}},
       {},
       std::nullopt,
       {{"breaker_status", "closed"}},
       domain::NodeStatus::kSuccess},
      {"configured limit wins",
       "gw_circuit",
       {{"error_count", 2}, {"max_errors", 1}},
       {},
       five,
       {{"breaker_status", "closed"}},
       domain::NodeStatus::kSuccess},
      {"drift refuses approval",
       "gw_review",
       {{"metrics", {{"drift_alert", true}}}},
       {},
       std::nullopt,
       {{"approved", false}, {"review_approved", false}},
       domain::NodeStatus::kSuccess},
      {"list metrics approve",
       "gw_review",
       {{"metrics", WorkflowJson::array()}},
       {},
       std::nullopt,
       {{"approved", true}, {"review_approved", true}},
       domain::NodeStatus::kSuccess},
      {"empty error meets the condition",
       "gw_condition",
       {{"input", {{"error", ""}}}},
       {},
       std::nullopt,
       {{"output_true", {{"error", ""}}}, {"output_false", nullptr}},
       domain::NodeStatus::kSuccess},
      {"an error fails it",
       "gw_condition",
       {{"input", {{"error", "x"}}}},
       {},
       std::nullopt,
       {{"output_true", nullptr}, {"output_false", {{"error", "x"}}}},
       domain::NodeStatus::kSuccess},
      {"first attempt",
       "gw_retry",
       {{"input", 1}},
       {{"shared_state", WorkflowJson::object()}},
       std::nullopt,
       {{"output", 1}, {"attempts_used", 1}, {"retry_count", 1}},
       domain::NodeStatus::kSuccess},
      {"limit of one reached",
       "gw_retry",
       {{"input", 1}},
       {{"shared_state", {{"retry_count", 1}}}},
       std::nullopt,
       {{"output", 1}, {"attempts_used", 1}, {"retry_count", 1}},
       domain::NodeStatus::kWarning},
      {"limit of two reached",
       "gw_retry",
       {{"input", 1}},
       {{"shared_state", {{"retry_count", 2}}}},
       two,
       {{"output", 1}, {"attempts_used", 2}, {"retry_count", 2}},
       domain::NodeStatus::kWarning},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const auto result = run(row.type, row.inputs, "", row.context, row.config);
    // Whole objects are compared, so an extra output key fails a row as surely as a missing one.
    EXPECT_EQ(result.outputs, row.expected);
    EXPECT_EQ(result.status, row.status);
  }
}

TEST_F(DagNodeFamiliesTest, InjectFragmentsTakeTheirTextWithoutAModelCall) {
  // Without a scene type in the inputs, the node fills the template with "default".
  EXPECT_EQ(run("anti_ai_allowlist", WorkflowJson::object()).outputs["allowlist_block"],
            "场景=default");
  EXPECT_EQ(run("anti_ai_behavior", {{"nervous_habits", "搓手"}}).outputs["behavior_protocol"],
            "协议：搓手");
  EXPECT_EQ(run("anti_ai_behavior", WorkflowJson::object()).outputs["behavior_protocol"], "协议");
  // The fragment exists in the library, yet the block stays empty until the chapter is marked as
  // final.
  EXPECT_EQ(run("anti_ai_finale", {{"content", "x"}, {"is_final_chapter", false}})
                .outputs["finale_block"],
            "");
  EXPECT_EQ(
      run("anti_ai_finale", {{"content", "x"}, {"is_final_chapter", true}}).outputs["finale_block"],
      "终章增强");
  EXPECT_TRUE(model_->asked().empty());
  // Unlike the fragments, the audit does ask the model. A severity of 51 is enough for a warning,
  // and the keys the answer lacks are filled with defaults.
  const auto audit = run("anti_ai_audit", {{"content", "x"}}, R"({"severity_score": 51})");
  EXPECT_EQ(audit.status, domain::NodeStatus::kWarning);
  EXPECT_EQ(audit.outputs["total_hits"], 0.0);
  EXPECT_EQ(audit.outputs["hits"], WorkflowJson::array());
  EXPECT_EQ(audit.outputs["overall_assessment"], "未检测");
}

TEST_F(DagNodeFamiliesTest, WorldAnswersAreReadTolerantly) {
  // The answer has a code fence and two trailing commas, neither of which strict JSON accepts; the
  // title must still come through.
  const auto bible = run("world_bible_all", {{"premise", "p"}},
                         "```json\n{\"title\": \"书\", \"tags\": [1, 2,],}\n```");
  EXPECT_EQ(bible.outputs["bible_json"]["title"], "书");
  // The answer breaks off inside the second character. The complete first entry is kept and the
  // cut one dropped, which leaves one.
  const auto cast = run("world_characters", {{"worldbuilding_full", "世界"}},
                        R"({"characters": [{"name": "甲", "role": "主角"}, {"name": "乙", "ro)");
  ASSERT_TRUE(cast.outputs["characters_json"]["characters"].is_array());
  EXPECT_EQ(cast.outputs["characters_json"]["characters"].size(), 1u);
  // Each dimension is given as a plain string instead of an object of fields. Such values are not
  // taken over, so all six outputs are empty.
  const auto plain = run(
      "world_worldbuilding", {{"premise", "p"}},
      R"({"core_rules": "a", "geography": "b", "society": "c", "culture": "d", "daily_life": "e"})");
  for (const char* key :
       {"worldbuilding_full", "core_rules", "geography", "society", "culture", "daily_life"}) {
    EXPECT_EQ(plain.outputs[key], "") << key;
  }
  // The same content comes once wrapped in a "worldbuilding" object and once at the top level;
  // both shapes must give the same text.
  const auto nested = run("world_worldbuilding", {{"premise", "p"}},
                          R"({"worldbuilding": {"core_rules": {"power_system": "以声驭火"}}})");
  const auto flat = run("world_worldbuilding", {{"premise", "p"}},
                        R"({"core_rules": {"power_system": "以声驭火"}})");
  // Checked first, because two empty texts would also pass the equality below.
  EXPECT_NE(nested.outputs["worldbuilding_full"], "");
  EXPECT_EQ(nested.outputs["worldbuilding_full"], flat.outputs["worldbuilding_full"]);
}

TEST_F(DagNodeFamiliesTest, OutlinePartitionModesAndTheTargetClamp) {
  struct Case {
    const char* name;
    WorkflowJson inputs;
    std::size_t atoms;
    const char* mode;
    double target;
  };
  // The mode tells which source produced the atoms. Three numbered lines give three atoms, and two
  // scenes in the beat sheet give two, although an outline is present as well. A target that is
  // not a number falls back to 2500, and 50 is raised to the lower bound of 200.
  const std::vector<Case> cases = {
      {"empty outline", {{"outline", ""}}, 0, "empty_outline", 2500},
      {"numbered lines", {{"outline", "1. 出城\n2. 遇伏\n3. 脱身"}}, 3, "structured_outline", 2500},
      {"no model, one paragraph",
       {{"outline", "一段大纲"}, {"use_llm", false}},
       1,
       "raw_outline_single",
       2500},
      {"beat sheet wins",
       {{"outline", "一段"},
        {"beat_sheet_json", R"({"scenes":[{"goal":"出城"},{"goal":"遇伏"}]})"}},
       2,
       "beat_sheet",
       2500},
      {"word as target",
       {{"outline", "一段"}, {"use_llm", false}, {"target_chapter_words", "很多"}},
       1,
       "raw_outline_single",
       2500},
      {"target clamped",
       {{"outline", "一段"}, {"use_llm", false}, {"target_chapter_words", 50}},
       1,
       "raw_outline_single",
       200},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const auto result = run("planning_outline_partition", row.inputs, "",
                            {{"novel_id", "n1"}, {"chapter_number", 3}});
    const auto& plan = result.outputs["chapter_plan_json"];
    EXPECT_EQ(plan["atoms"].size(), row.atoms);
    EXPECT_EQ(plan["provenance"]["mode"], row.mode);
    // The target is read from the metrics, where at() throws if the node left the entry out.
    EXPECT_DOUBLE_EQ(result.metrics.at("target_words"), row.target);
    EXPECT_EQ(result.status, domain::NodeStatus::kSuccess);
  }
  EXPECT_TRUE(model_->asked().empty());
  // The model-calling planners keep a fenced answer as raw text.
  const auto act = run("planning_act", {{"context", "c"}}, "```json\n{}\n```");
  // This planner does not strip the fence the way the world nodes do, so even an empty object
  // inside one ends up under "raw_text".
  EXPECT_EQ(act.outputs["act_chapters_json"], (WorkflowJson{{"raw_text", "```json\n{}\n```"}}));
  // No chapter count was given, so the rendered prompt shows the default of 5.
  EXPECT_NE(model_->asked().at(0).user.find("共5章"), std::string::npos);
  run("planning_quick_macro", {{"premise", "p"}}, "{}");
  // Likewise, the macro planner asks for 100 chapters when no target is given.
  EXPECT_NE(model_->asked().at(0).user.find("目标100章"), std::string::npos);
}

TEST_F(DagNodeFamiliesTest, WriterAndGenerationKeepTheirTextInTheState) {
  std::string chinese;
  // Each of these characters takes three bytes in UTF-8, so the text is 9000 bytes long. A
  // word_count of 3000 shows that characters are counted, not bytes.
  for (int i = 0; i < 3000; ++i) chinese += "字";
  const auto written = run("exec_writer", WorkflowJson::object(), chinese);
  EXPECT_EQ(written.outputs["word_count"], 3000);
  // The main prompt has an empty user text, so the writer sends its own short request in its
  // place.
  EXPECT_EQ(model_->asked().at(0).user, "请开始写作");
  // An upstream protocol wins over the library's fragment, which is then
  // not fetched.
  run("exec_writer", {{"behavior_protocol", "上游协议"}}, "正文");
  EXPECT_NE(model_->asked().at(0).system.find("上游协议"), std::string::npos);
  // The one fetch belongs to the first writer run, which had no protocol in its inputs; the second
  // run added none.
  EXPECT_EQ(library_->fetches("anti-ai-behavior-protocol"), 1);
  // An ordinary model failure is absorbed: the content is empty and the node still succeeds. A
  // stop through the cancel token is different and ends a run as an error.
  const auto failed = run("exec_writer", WorkflowJson::object(), "");
  EXPECT_EQ(failed.outputs["content"], "");
  EXPECT_EQ(failed.status, domain::NodeStatus::kSuccess);
  run("gen_dialogue", {{"scene_description", "对峙"}}, "对白");
  // No tension was passed, so the template shows the default "medium".
  EXPECT_EQ(model_->asked().at(0).user, "张力：medium");
  run("gen_chapter_basic", {{"outline", "o"}, {"novel_title", "t"}}, "正文");
  // With no chapter number in the inputs or the context, the template receives 0.
  EXPECT_EQ(model_->asked().at(0).user, "第0章");
  // The summary key is chosen per call; the registry keeps its own.
  run("ext_summary", {{"content", "c"}, {"summary_type", "volume"}}, "卷摘要");
  EXPECT_EQ(model_->asked().at(0).system, "系统：summary-volume");
  // "saga" is not a known summary type, so the node falls back to the checkpoint prompt.
  run("ext_summary", {{"content", "c"}, {"summary_type", "saga"}}, "摘要");
  EXPECT_EQ(model_->asked().at(0).system, "系统：summary-checkpoint");
  // A bare JSON array is accepted as state; the answer need not be an object.
  EXPECT_EQ(run("ext_state", {{"content", "c"}}, "[1, 2]").outputs["state_json"],
            WorkflowJson::array({1, 2}));
}

TEST_F(DagNodeFamiliesTest, ContextAndCheckNodesUseTheirCollaborators) {
  // The three entries come back as one line each, in the order given here.
  services_->waiting_foreshadowings = [](const std::string&) {
    return std::vector<WaitingForeshadowing>{{"旧剑", 2}, {"玉佩", 5}, {"信", 9}};
  };
  services_->foreshadowing_statuses = [](const std::string&) {
    // Three resolved against one planted gives 3 / 4 = 75 percent. The abandoned entry is in
    // neither count; including it would give 60.
    return std::vector<std::string>{"resolved", "resolved", "resolved", "planted", "abandoned"};
  };
  // val_style is expected to call check_text alone, so score_chapter is left unscripted. The false
  // in the pair does not decide the alert, as the same pair gives an alert under the default limit
  // and none under the higher one.
  class FixedVoice final : public vellumor::testing::VoiceDriftStub {
   public:
    nlohmann::ordered_json score_chapter(const std::string&, int, const std::string&,
                                         const std::optional<std::string>&) override {
      vellumor::testing::unscripted("score_chapter");
    }
    std::pair<std::optional<double>, bool> check_text(const std::string&,
                                                      const std::string&) override {
      return {0.4, false};
    }
  };
  services_->voice_drift = [] { return std::make_shared<FixedVoice>(); };
  int beat_chapter = 0;
  // The chapter number is captured by reference, which lets the test see what the node asked for.
  services_->beats = [&](const BeatRequest& request) {
    beat_chapter = request.chapter_number;
    return WorkflowJson::array({{{"id", "b1"}}});
  };
  // The lines are joined by newlines with none after the last.
  EXPECT_EQ(run("ctx_foreshadow", {{"novel_id", "n1"}}).outputs["foreshadowing_block"],
            "【待回收】旧剑（第2章埋）\n【待回收】玉佩（第5章埋）\n【待回收】信（第9章埋）");
  const auto radar = run("val_foreshadow", {{"novel_id", "n1"}});
  EXPECT_EQ(radar.outputs["recovered"], 3);
  EXPECT_EQ(radar.outputs["pending"], 1);
  EXPECT_DOUBLE_EQ(radar.outputs["recovery_rate"].get<double>(), 75.0);
  // Similarity 0.4 is a drift of 0.6: above the default 0.5, not above 0.7.
  const auto drift = run("val_style", {{"content", ""}});
  EXPECT_DOUBLE_EQ(drift.outputs["drift_score"].get<double>(), 0.6);
  EXPECT_EQ(drift.outputs["drift_alert"], true);
  EXPECT_EQ(drift.status, domain::NodeStatus::kWarning);
  domain::NodeConfig lenient;
  // The configured limit replaces the default, so the same drift of 0.6 now stays below it.
  lenient.thresholds = {{"drift_warning", 0.7}};
  EXPECT_EQ(run("val_style", {{"content", ""}}, "", {}, lenient).outputs["drift_alert"], false);
  run("exec_beat", {{"outline", "o"}}, "", {{"chapter_number", 0}});
  // The context said chapter 0, but the request carries 1: the node raises the number to the first
  // chapter.
  EXPECT_EQ(beat_chapter, 1);
  // Absent collaborators: empty texts and defaults, status success.
  const auto blueprint = run("ctx_blueprint", WorkflowJson::object());
  // The keys are present even without a collaborator, so later nodes find empty texts and not
  // missing entries.
  EXPECT_EQ(blueprint.outputs,
            (WorkflowJson{{"world_rules", ""}, {"taboos", ""}, {"atmosphere", ""}}));
  EXPECT_EQ(blueprint.status, domain::NodeStatus::kSuccess);
  const auto tension = run("val_tension", {{"content", "c"}});
  EXPECT_EQ(tension.outputs["composite"], 0.0);
  // A collaborator that returns untouched scores gives -1, while having no collaborator gives 0,
  // so the two cases can be told apart.
  services_->tension = [](const std::string&, int) { return TensionScores{}; };
  EXPECT_EQ(run("val_tension", {{"content", "c"}}).outputs["composite"], -1.0);
}

}  // namespace
}  // namespace vellumor::application::chapter_craft::dag
