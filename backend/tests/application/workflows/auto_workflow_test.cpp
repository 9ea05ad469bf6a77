// The chapter workflow over a scripted model and a context builder that
// answers at once: bundle signals, the chapter prompt, the two-stage stream,
// outline suggestion.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <stdexcept>

#include "application/ports/generation_services.h"
#include "application/workflows/auto_novel_generation_workflow.h"
#include "application/workflows/chapter_prompt_texts.h"
#include "application/workflows/prose_discipline.h"
#include "application/workflows/workflow_fakes.h"
#include "common/text/code_points.h"
#include "domain/ports/llm_service.h"
#include "fake_model_server/damage.h"
#include "fake_model_server/fake_model_server.h"
#include "infrastructure/llm/answer_gate.h"
#include "infrastructure/llm/llm_errors.h"
#include "infrastructure/llm/providers/openai_provider.h"
#include "infrastructure/persistence/repositories/in_memory_novel_repository.h"

namespace vellumor::application::workflows {
namespace {

using Json = nlohmann::ordered_json;

// `paragraph` `times` over, joined by blank lines.
std::string repeated(const std::string& paragraph, int times) {
  std::string text;
  // The separator goes before each copy but the first, so the text has no blank line at either
  // end. The ten-character desk paragraph taken 25 times gives 250 + 24 × 2 = 298 characters, the
  // count the first stream test expects. Zero copies give an empty text.
  for (int i = 0; i < times; ++i) text += (i == 0 ? "" : "\n\n") + paragraph;
  return text;
}

// A chapter that meets the length floor of the book's 500-word target (200
// words; a third of the target is 167).
const std::string kDeskProse = repeated("他推门出去。雨很大。", 25);

// Builds workflows over fakes and turns their event streams into lists a test can compare. The
// members are read when the workflow calls its collaborators, so a test steers it by setting a
// score, a node text or the builder's failure flag. Googletest makes a new fixture for each test,
// so none of this carries over to the next.
class AutoWorkflowTest : public ::testing::Test {
 protected:
  // The model hands out the answers in order, one for each call, so a chapter needs the script
  // first and the prose second. It is also kept in model_, where a test reads the prompts sent.
  // Each call replaces it, so model_ belongs to the workflow made last.
  std::unique_ptr<AutoNovelGenerationWorkflow> make(std::deque<std::string> answers) {
    model_ = std::make_shared<ScriptedModel>(std::move(answers));
    return make_over(model_);
  }

  // Takes any model service, so the damaged-answer tests can pass a real provider through the same
  // wiring. Two of the callbacks hold a pointer to the fixture, so the workflow must not outlive
  // it.
  std::unique_ptr<AutoNovelGenerationWorkflow> make_over(std::shared_ptr<domain::LLMService> llm) {
    AutoWorkflowCollaborators parts;
    parts.context_builder = builder_;
    parts.llm = std::move(llm);
    parts.novel_repository = novels_;
    // A chapter without an entry gives no row at all, which is not the same as a score of zero.
    // The fixed 50 and 40 show up later as plot and emotion in the tension line, and the absent
    // last value is printed there as 0.
    parts.chapter_tension = [this](const std::string&,
                                   int number) -> std::optional<ChapterTensionRow> {
      const auto found = tensions_.find(number);
      if (found == tensions_.end()) return std::nullopt;
      return ChapterTensionRow{found->second, 50, 40, std::nullopt};
    };
    // The chapter node is the one a test can change, through chapter_node_. Other nodes get a
    // system text made from their name and an empty user text.
    parts.node_texts = [this](const std::string& node) -> std::pair<std::string, std::string> {
      if (node == "chapter-generation-main") return chapter_node_;
      return {node + " 的系统提示", ""};
    };
    // Writes the node name, a bar and the variables as JSON into the user prompt. A test can then
    // tell which stage made a call, and parse what follows the bar to check the variables it was
    // given.
    parts.render_stage = [](const std::string& node,
                            const Json& variables) -> std::pair<std::string, std::string> {
      return {node + " 的系统提示", node + "|" + variables.dump()};
    };
    return std::make_unique<AutoNovelGenerationWorkflow>(std::move(parts));
  }

  // Gathers all events before returning, so tests check the finished sequence and not the timing.
  // The callback answers true to each event.
  std::vector<Json> stream(AutoNovelGenerationWorkflow& workflow,
                           ports::ChapterStreamRequest request) {
    std::vector<Json> events;
    workflow.generate_chapter_stream(request, [&](const Json& event) {
      events.push_back(event);
      return true;
    });
    return events;
  }

  // Reduces events to tags such as "phase:script" or "chunk:prose". How many pieces an answer is
  // cut into doesn't matter to these tests, so a run of chunks of one stage becomes a single tag.
  static std::vector<std::string> shape(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const Json& event : events) {
      std::string tag = event.value("type", "");
      if (tag == "phase") tag += ":" + event.value("phase", "");
      if (tag == "chunk") tag += ":" + event.value("stage", "");
      // Only chunk tags are merged. A phase, error or done event sent twice in a row stays twice
      // in the list and fails the comparison.
      if (out.empty() || out.back() != tag || tag.rfind("chunk", 0) != 0) out.push_back(tag);
    }
    return out;
  }

  // The book "n1", with the shortest chapter target a book can have.
  static std::shared_ptr<domain::NovelRepository> book_of_short_chapters() {
    auto novels = std::make_shared<persistence::InMemoryNovelRepository>();
    domain::Novel novel(domain::NovelId("n1"), "渡口", "作者", 10);
    // Set by hand so that length checks and prompts work from 500 words. A book that isn't stored
    // gets 2500, as the bundle test shows.
    novel.target_words_per_chapter = 500;
    novels->save(novel);
    return novels;
  }

  // Shared by all workflows of one test, so setting its failure flag also affects workflows made
  // afterwards.
  std::shared_ptr<InstantContextBuilder> builder_ = std::make_shared<InstantContextBuilder>();
  std::shared_ptr<domain::NovelRepository> novels_ = book_of_short_chapters();
  std::shared_ptr<ScriptedModel> model_;
  // Tension scores by chapter number. To influence chapter 7, a test sets the entry for chapter 6.
  std::map<int, double> tensions_;
  // System and user template of the chapter node, in that order. Two empty texts stand for a node
  // that isn't there and bring in the built-in template.
  std::pair<std::string, std::string> chapter_node_;
};

// The book id must be the one book_of_short_chapters stores, or the workflow would fall back to
// the default target.
ports::ChapterStreamRequest chapter(int number, std::string outline) {
  ports::ChapterStreamRequest request;
  request.novel_id = "n1";
  request.chapter_number = number;
  request.outline = std::move(outline);
  return request;
}

TEST_F(AutoWorkflowTest, StreamWritesTheScriptThenTheProseAndEndsWithDone) {
  auto workflow = make({"一、场景：雨夜", kDeskProse});
  const auto events = stream(*workflow, chapter(1, "雨夜出城"));
  EXPECT_EQ(shape(events), (std::vector<std::string>{"phase:planning", "phase:context",
                                                     "phase:script", "chunk:script", "phase:prose",
                                                     "chunk:prose", "phase:post", "done"}));
  const Json& done = events.back();
  EXPECT_EQ(done["content"], kDeskProse);
  // Counted in characters, not bytes: 25 paragraphs of ten characters and 24 breaks of two
  // newlines make 298.
  EXPECT_EQ(done["chars"], 298);
  // Two thirds of 298 is 198.67, and the fraction is dropped. The total below adds the 120 tokens
  // of the context: 120 + 198 = 318.
  EXPECT_EQ(done["output_tokens"], 198);
  EXPECT_EQ(done["token_count"], 120);
  EXPECT_EQ(done["total_tokens"], 318);
  EXPECT_EQ(done["beats"], Json::array());
  // Json is the ordered kind, which compares keys in their order too, so the three lists must come
  // in just this sequence.
  EXPECT_EQ(done["consistency_report"], (Json{{"issues", Json::array()},
                                              {"warnings", Json::array()},
                                              {"suggestions", Json::array()}}));
  // The script stage first, over the bundle; the prose stage gets the
  // streamed script and the bundle's context.
  ASSERT_EQ(model_->prompts.size(), 2u);
  EXPECT_EQ(model_->prompts[0].user().rfind("script-generation|", 0), 0u);
  EXPECT_NE(model_->prompts[0].user().find("=== RECENT CHAPTERS ==="), std::string::npos);
  // The rendered prompt is the node name, a bar and a JSON object, so cutting off the prefix
  // leaves text that parses. If another node had been rendered, the cut would fall in the wrong
  // place and the parse would fail.
  const Json prose_variables =
      Json::parse(model_->prompts[1].user().substr(std::string("prose-from-script|").size()));
  EXPECT_EQ(prose_variables["script"], "一、场景：雨夜");
  // Both section headings stay in the context even when nothing stands under them.
  EXPECT_EQ(prose_variables["context"],
            "核心设定\n\n=== RECENT CHAPTERS ===\n\n\n=== VECTOR RECALL ===\n");
  // The target reaches the template as text, not as a number.
  EXPECT_EQ(prose_variables["target_words"], "500");
}

TEST_F(AutoWorkflowTest, OutputTokensAreTwoThirdsOfTheCharacters) {
  std::string prose;
  // One ideograph takes three bytes in UTF-8, so a count of bytes would give 8997 here instead of
  // 2999. Two thirds of 2999 is 1999.33, which tells rounding down apart from rounding up.
  for (int i = 0; i < 2999; ++i) prose += "字";
  auto workflow = make({"剧本", prose});
  // Copied, not referenced, because the vector of events is gone at the end of this statement.
  const Json done = stream(*workflow, chapter(2, "大纲")).back();
  EXPECT_EQ(done["chars"], 2999);
  EXPECT_EQ(done["output_tokens"], 1999);
}

// Bad arguments are refused before any phase event, so the error stands alone. Blank prose is
// known only once the stream has ended, so its error follows the chunks already sent. An answer
// holding nothing but a think block counts as blank too.
TEST_F(AutoWorkflowTest, BadArgumentsAndBlankProseEndInOneError) {
  const struct {
    int chapter;
    const char* outline;
    std::string prose;
    std::vector<std::string> shape;
    const char* message;
  } kCases[] = {
      {0, "大纲", "正文", {"error"}, "章节号须从 1 起，请选择一个已有的章节后再试"},
      {3, "  ", "正文", {"error"}, "本章章纲为空，请先填写章纲再生成"},
      {3,
       "大纲",
       "   \n ",
       {"phase:planning", "phase:context", "phase:script", "chunk:script", "phase:prose",
        "chunk:prose", "error"},
       "正文撰写失败：模型返回了空内容，请重试或换用其他模型"},
      {3,
       "大纲",
       "<think>只是推理</think>",
       {"phase:planning", "phase:context", "phase:script", "chunk:script", "phase:prose",
        "chunk:prose", "error"},
       "正文撰写失败：模型返回了空内容，请重试或换用其他模型"},
  };
  for (const auto& c : kCases) {
    auto workflow = make({"剧本", c.prose});
    const auto events = stream(*workflow, chapter(c.chapter, c.outline));
    EXPECT_EQ(shape(events), c.shape) << c.message;
    EXPECT_EQ(events.back()["message"], c.message);
  }
  // A failing model: the step and the error text, after what was already sent.
  auto workflow = make({});
  // With no scripted answers the first call fails, so the message names the script stage, followed
  // by the model's own error text.
  const auto events = stream(*workflow, chapter(1, "大纲"));
  EXPECT_EQ(events.back(), (Json{{"type", "error"}, {"message", "章节剧本生成失败：model down"}}));
}

// Author templates replace the user prompt of a stage, while its system text still comes from the
// node. Values are filled into exact {{name}} marks, so an unknown name and a name with blanks
// inside the braces stay as written.
TEST_F(AutoWorkflowTest, CustomTemplatesTakeTheStageVariablesAndTheAuthorsOverThem) {
  auto workflow = make({"剧本正文", kDeskProse});
  auto request = chapter(1, "原大纲");
  request.script_prompt_template =
      "写剧本：{{outline}}，{{target_words}}字{{regeneration_guidance}}";
  request.prose_prompt_template = "按{{script}}写；大纲={{outline}}；{{unknown}}；{{ outline }}";
  // This value wins over the request's own outline, so neither prompt may contain "原大纲".
  request.prompt_variables = Json{{"outline", "作者的大纲"}};
  request.regeneration_guidance = "加强冲突";
  stream(*workflow, request);
  ASSERT_EQ(model_->prompts.size(), 2u);
  EXPECT_EQ(model_->prompts[0].system(), "script-generation 的系统提示");
  // This template has a place for the guidance, so the block is filled in there. The prose
  // template has none, and the block is added after a blank line instead, so the author's wish
  // isn't lost.
  EXPECT_EQ(model_->prompts[0].user(),
            "写剧本：作者的大纲，500字" + regeneration_guidance_block("加强冲突"));
  EXPECT_EQ(model_->prompts[1].user(),
            "按剧本正文写；大纲=作者的大纲；{{unknown}}；{{ outline }}\n\n" +
                regeneration_guidance_block("加强冲突"));
}

TEST_F(AutoWorkflowTest, AProfileIdUsesItsOwnModelForBothStages) {
  // Has no answers, so a stage that went to it by mistake would fail the stream as well as the
  // check for empty prompts below.
  auto workflow_model = std::make_shared<ScriptedModel>(std::deque<std::string>{});
  auto profile_model = std::make_shared<ScriptedModel>(std::deque<std::string>{"剧本", kDeskProse});
  AutoWorkflowCollaborators parts;
  parts.context_builder = builder_;
  parts.llm = workflow_model;
  parts.novel_repository = novels_;
  parts.profile_llm = [&](const std::string& id) -> std::shared_ptr<domain::LLMService> {
    EXPECT_EQ(id, "p-unknown");
    return profile_model;
  };
  parts.render_stage = [](const std::string& node,
                          const Json&) -> std::pair<std::string, std::string> {
    return {"系统", node};
  };
  AutoNovelGenerationWorkflow workflow(std::move(parts));
  auto request = chapter(1, "大纲");
  request.profile_id = "p-unknown";
  EXPECT_EQ(stream(workflow, request).back()["content"], kDeskProse);
  EXPECT_EQ(profile_model->prompts.size(), 2u);
  EXPECT_TRUE(workflow_model->prompts.empty());
}

// A suggestion is used only if it reads as plain text. A failing model, a JSON object, a fenced
// JSON array and a failing context builder all lead to the same seed sentence; a usable answer is
// returned with its outer blanks cut.
TEST_F(AutoWorkflowTest, SuggestedOutlineFallsBackToTheSeed) {
  const std::string seed = "第5章：承接前情，推进主线与人物节拍；保持人设与叙事节奏一致。";
  EXPECT_EQ(make({})->suggest_outline("n1", 5), seed);
  EXPECT_EQ(make({"{\"outline\": \"x\"}"})->suggest_outline("n1", 5), seed);
  EXPECT_EQ(make({"```json\n[1, 2]\n```"})->suggest_outline("n1", 5), seed);
  EXPECT_EQ(make({"  1. 出城\n2. 遇敌  "})->suggest_outline("n1", 5), "1. 出城\n2. 遇敌");
  // Reads the model of the workflow made just above, since each make call replaces model_.
  EXPECT_EQ(model_->prompts[0].user().rfind(
                "以下为背景信息（节选）：\n\n背景资料\n\n请写第5章的要点大纲。", 0),
            0u);
  // From here on the builder fails. The model has a good answer ready, yet the seed must come
  // back.
  builder_->fail = true;
  EXPECT_EQ(make({"1. 出城"})->suggest_outline("n1", 5), seed);
}

// The scores 30, 45, 55, 65 and 80 land in five different bands, and 55 is the one that adds no
// directive. Chapter 2 takes its own opening directive, even though a score of 20 would count as
// an emergency later in the book.
TEST_F(AutoWorkflowTest, TensionDirectivesFollowThePreviousChapter) {
  const struct {
    int chapter;
    std::optional<double> previous;
    const char* directive;  // "" for none
  } kCases[] = {{7, 30, "⚠ 紧急指令："}, {7, 45, "⚡ 调整指令："}, {7, 55, ""},
                {7, 65, "📊 维持指令："}, {7, 80, "📊 缓冲指令："}, {2, 20, "⚡【次章加速】"}};
  for (const auto& c : kCases) {
    // Removes the score of the case before, so each case sees just the one row it sets.
    tensions_.clear();
    if (c.previous) tensions_[c.chapter - 1] = *c.previous;
    const std::string text = make({})->plot_tension("n1", c.chapter);
    const std::string line = "前章（第" + std::to_string(c.chapter - 1) + "章）实际张力评分：" +
                             std::to_string(static_cast<int>(*c.previous)) +
                             "/100（情节=50 情绪=40 节奏=0）";
    EXPECT_EQ(text.rfind(line, 0), 0u) << text;
    // Looks at the first character of the text, which is the closing zero for "", so the case
    // without a directive goes to the other branch.
    if (*c.directive) {
      // The added one steps over the single character between the score line and the directive.
      EXPECT_EQ(text.substr(line.size() + 1).rfind(c.directive, 0), 0u) << text;
    } else {
      EXPECT_EQ(text, line);
    }
    EXPECT_EQ(text.find("⚠ 紧急指令") != std::string::npos, c.chapter > 3 && *c.previous <= 30)
        << text;
  }
  // A negative score counts as no score, so chapter 7 gets the plain fallback text. Chapter 1 has
  // no chapter before it and gets its opening directive without a row.
  tensions_ = {{6, -1}};
  EXPECT_EQ(make({})->plot_tension("n1", 7), "No plot arc defined");
  EXPECT_EQ(make({})->plot_tension("n1", 1).rfind("🔥【首章铁律】", 0), 0u);
}

// Without a gate the bundle still carries both gate keys, as null and false, so a reader needn't
// test whether they exist. A missing storyline source likewise gives a fixed text.
TEST_F(AutoWorkflowTest, BundleHasBothHeadersAndNoGateWhenTheGateIsAbsent) {
  const Json bundle = make({})->prepare_chapter_generation("n1", 4, "大纲", std::nullopt, false);
  EXPECT_EQ(bundle["context"], "核心设定\n\n=== RECENT CHAPTERS ===\n\n\n=== VECTOR RECALL ===\n");
  EXPECT_EQ(bundle["context_tokens"], 120);
  EXPECT_EQ(bundle["evolution_gate"], nullptr);
  EXPECT_EQ(bundle["evolution_gate_blocked"], false);
  EXPECT_EQ(bundle["storyline_context"], "Storyline context unavailable");
  EXPECT_EQ(make({})->target_words_per_chapter("n1"), 500);
  EXPECT_EQ(make({})->target_words_per_chapter("n-unknown"), 2500)
      << "a book not stored has the default target";
}

TEST_F(AutoWorkflowTest, ChapterPromptTemplates) {
  const std::string discipline = build_prose_discipline_block();
  ports::ChapterPromptRequest request;
  request.novel_id = "n1";
  request.chapter_number = 1;
  request.context = "CTX";
  request.outline = "大纲";

  // No node: the built-in template, with the discipline block inside and the
  // name rule appended.
  chapter_node_ = {"", ""};
  auto built_in = make({})->build_chapter_prompt(request);
  EXPECT_EQ(built_in.system.rfind("你是一位专业的网络小说作家。根据以下上下文撰写章节内容。\n", 0),
            0u);
  EXPECT_NE(built_in.system.find("【首章爽文原则】"), std::string::npos);
  EXPECT_NE(built_in.system.find("7. 章节长度：3000-4000字"), std::string::npos);
  EXPECT_EQ(built_in.system.substr(built_in.system.size() - name_rule_block().size()),
            name_rule_block());
  EXPECT_EQ(
      built_in.user.rfind("请根据以下大纲撰写本章内容：\n\n大纲\n\n关键要求（必须遵守）：", 0), 0u);
  // The closing words are five characters of three bytes each in UTF-8, so the last 15 bytes are
  // compared.
  EXPECT_EQ(built_in.user.substr(built_in.user.size() - 5 * 3), "开始撰写：");

  // A known name in single braces is filled in; an unknown name, an open brace and an attribute
  // path stay as they are. The last case uses template syntax: the context is filled in, and the
  // conditional part and the genre block vanish because they have no value.
  const struct {
    const char* system;
    std::string expected_head;
  } kNodes[] = {
      {"角色：{context}{unknown}", "角色：CTX{unknown}"},
      {"角色：{context", "角色：{context"},
      {"角色：{context.upper}", "角色：{context.upper}"},
      {"角色：{{ context }}{% if fact_lock %}锁{% endif %}{{ genre_profile_block }}。",
       "角色：CTX。"},
  };
  for (const auto& c : kNodes) {
    chapter_node_ = {c.system, "大纲：{outline}"};
    const auto prompt = make({})->build_chapter_prompt(request);
    // A node's own text has no place for the discipline block, so it is added at the end, before
    // the name rule.
    EXPECT_EQ(prompt.system, c.expected_head + "\n\n" + discipline + "\n\n" + name_rule_block())
        << c.system;
    EXPECT_EQ(prompt.user, "大纲：大纲\n\n开始撰写：") << c.system;
  }
}

TEST_F(AutoWorkflowTest, BeatPromptsCarryPositionTransitionAndPayoff) {
  chapter_node_ = {"", ""};
  ports::ChapterPromptRequest request;
  request.chapter_number = 9;
  request.context = "CTX";
  request.outline = "主角出城";
  request.beat_prompt = "  他亮出身份，原来是旧识，局面反转  ";
  request.total_beats = 5;

  // Beats count from 0 in the request and from 1 in the prompt, so index 0 of 5 reads as 1/5 and
  // index 2 as 3/5.
  request.beat_index = 0;
  auto first = make({})->build_chapter_prompt(request);
  EXPECT_NE(first.system.find("\n9. 本章第 1/5 段：与前后节拍保持连贯"), std::string::npos);
  EXPECT_NE(first.system.find("📍【节奏: 章节开篇】"), std::string::npos);
  EXPECT_NE(first.system.find("【题材内爽文·身份反转】"), std::string::npos);
  // The beat mentions a reversal, which suits more than one thrill pattern. Only the best match
  // may appear, and "身份" tips it to identity.
  EXPECT_EQ(first.system.find("【题材内爽文·打脸反转】"), std::string::npos);
  EXPECT_NE(first.system.find("7. 按下方节拍说明控制篇幅，勿写章节标题"), std::string::npos);
  EXPECT_NE(first.user.find("【节拍 "
                            "1/"
                            "5】\n他亮出身份，原来是旧识，局面反转\n\n本段只写该节拍对应正文，与全"
                            "章其它节拍情节连贯。"),
            std::string::npos);
  // Continuity rules are built from the draft so far, and the first beat has none.
  EXPECT_EQ(first.user.find("连贯性要求"), std::string::npos);

  request.beat_index = 2;
  request.chapter_draft_so_far = "他转身走了";
  auto third = make({})->build_chapter_prompt(request);
  EXPECT_NE(third.system.find("📍【节奏: 升温蓄力】"), std::string::npos);
  EXPECT_NE(
      third.user.find(
          "【🔗 连贯性要求（基于上文尾部状态动态生成）】\n1. 从上文最后的情节发展自然过渡\n2. "),
      std::string::npos);
  EXPECT_NE(third.user.find("【🔗 节拍过渡参考（第3/5节拍）】"), std::string::npos);

  request.beat_index = 4;
  request.beat_target_words = 0;
  auto last = make({})->build_chapter_prompt(request);
  EXPECT_NE(last.system.find("📍【节奏: 收尾钩子】"), std::string::npos);
  EXPECT_EQ(last.system.find("爽点爆发"), std::string::npos);

  // Equal scores keep the earlier pattern of the table.
  request.beat_prompt = "反转";
  request.outline = "身份";
  auto tie = make({})->build_chapter_prompt(request);
  EXPECT_NE(tie.system.find("【题材内爽文·身份反转】"), std::string::npos);
}

// The two fillers read braces differently. The single one turns a doubled brace into a literal
// one, so {{a}} becomes {a}; the doubled one fills {{a}} and leaves {a} alone. Neither looks
// inside a name, so index and conversion forms stay untouched.
TEST(ChapterPromptTextsTest, SingleAndDoubleBraceFillers) {
  const TemplateValues values{{"a", "甲"}, {"名字", "乙"}};
  const struct {
    const char* text;
    const char* single;
    const char* doubled;
  } kCases[] = {
      {"{a}/{b}", "甲/{b}", "{a}/{b}"},
      {"{{a}}", "{a}", "甲"},
      {"{{ a }}", "{ a }", "{{ a }}"},
      {"{{名字}}", "{名字}", "乙"},
      {"x {", "x {", "x {"},
      {"{}", "{}", "{}"},
      {"{0}", "{0}", "{0}"},
      {"{a[0]}", "{a[0]}", "{a[0]}"},
      {"{a!r}", "{a!r}", "{a!r}"},
      {"}", "}", "}"},
      {"", "", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(safe_format(c.text, values), c.single) << c.text;
    EXPECT_EQ(render_double_brace(c.text, values), c.doubled) << c.text;
  }
  // A value is never scanned again.
  EXPECT_EQ(render_double_brace("{{a}}", {{"a", "{{b}}"}, {"b", "x"}}), "{{b}}");
}

// The desk's chapter stream over a real provider and the answer gate,
// against the fake model server replaying each damaged prose answer.
class DamagedProseTest : public AutoWorkflowTest {
 protected:
  // Damages one stage and leaves the other clean: the prose by default, the script if asked.
  // Replies are registered in the order the workflow calls, script before prose.
  std::vector<Json> stream_damaged(const std::vector<fake_model::damage::Mode>& modes,
                                   bool damage_script = false) {
    fake_model::damage::Options options;
    options.first_byte_delay_ms = 3500;  // longer than the waiting heartbeat's interval
    const auto script = damage_script ? fake_model::damage::apply(modes, "一、场景：雨夜", options)
                                      : fake_model::damage::Damaged{"一、场景：雨夜"};
    const auto prose = damage_script ? fake_model::damage::Damaged{kProse}
                                     : fake_model::damage::apply(modes, kProse, options);
    server_.on("POST", "/v1/chat/completions",
               {fake_model::damage::chat_reply(script, true),
                fake_model::damage::chat_reply(prose, true)});
    llm::Settings settings;
    settings.api_key = "sk-test-0123456789";
    settings.base_url = server_.base_url() + "/v1";
    settings.default_model = "fake-model";
    settings.use_legacy_chat_completions = true;
    // The gate wraps the provider, so the workflow sees each answer after the gate has handled it.
    auto workflow = make_over(
        std::make_shared<llm::GatedLLMService>(std::make_shared<llm::OpenAIProvider>(settings)));
    return stream(*workflow, chapter(1, "雨夜出城"));
  }

  static bool has(const std::vector<Json>& events, const char* type) {
    return std::any_of(events.begin(), events.end(),
                       [type](const Json& event) { return event["type"] == type; });
  }

  // Long enough that its English rendering too meets the length floor of
  // the book's target.
  static inline const std::string kProse =
      repeated("他推门出去。雨很大，街上没有人。\n\n他在城门下站了很久，回头看了一眼来路。", 20);
  // A member, so it outlives the workflow that stream_damaged creates and drops on each call.
  fake_model::FakeModelServer server_;
};

// A chapter that breaks off must end in an error that carries the text received so far, marked as
// cut off, so it can be kept without passing for a finished one.
TEST_F(DamagedProseTest, ACutOffChapterIsKeptAsADraftNeverDone) {
  using fake_model::damage::Mode;
  for (const Mode mode : {Mode::kCutAtLength, Mode::kDroppedConnection}) {
    SCOPED_TRACE(fake_model::damage::name(mode));
    const auto events = stream_damaged({mode});
    EXPECT_FALSE(has(events, "done"));
    const Json& last = events.back();
    ASSERT_EQ(last["type"], "error");
    EXPECT_EQ(last["cut_off"], true);
    EXPECT_EQ(last["message"].get<std::string>().rfind("正文撰写失败：模型的回答", 0), 0u)
        << last["message"];
    const std::string partial = last["partial_content"];
    // An empty text is a prefix of anything, so the prefix check below would pass without this
    // one. The last check rules out the full chapter.
    EXPECT_FALSE(partial.empty());
    EXPECT_EQ(std::string(kProse).rfind(partial, 0), 0u) << partial;
    EXPECT_NE(partial, kProse);
  }
}

TEST_F(DamagedProseTest, WrappingTokensAndThinkingNeverReachTheChapter) {
  using fake_model::damage::Mode;
  const auto events =
      stream_damaged({Mode::kTemplateTokens, Mode::kPreambleSignOff, Mode::kThinkBlock});
  ASSERT_EQ(events.back()["type"], "done") << events.back().dump();
  EXPECT_EQ(events.back()["content"], kProse);
  // The pieces are checked as well as the final text, because a marker could be streamed and then
  // be missing from the finished content.
  for (const Json& event : events) {
    if (event["type"] != "chunk") continue;
    const std::string piece = event["text"];
    EXPECT_EQ(piece.find("<think>"), std::string::npos);
    EXPECT_EQ(piece.find("<|"), std::string::npos);
  }
}

TEST_F(DamagedProseTest, EmptyEnglishAndSilentAnswersAreToldInChinese) {
  using fake_model::damage::Mode;
  const auto empty = stream_damaged({Mode::kEmpty});
  EXPECT_EQ(empty.back(),
            (Json{{"type", "error"},
                  {"message", "正文撰写失败：" + std::string(llm::kEmptyAnswerText)}}));

  // English prose isn't refused: the chapter ends with done and carries a warning. The undamaged
  // run below must have no such key at all.
  const auto english = stream_damaged({Mode::kEnglish});
  ASSERT_EQ(english.back()["type"], "done");
  EXPECT_NE(english.back().value("language_warning", "").find("本章正文大部分不是中文"),
            std::string::npos);
  EXPECT_FALSE(stream_damaged({}).back().contains("language_warning"));

  // A model silent before its first piece: the page hears that it waits.
  const auto silent = stream_damaged({Mode::kFirstByteDelay}, /*damage_script=*/true);
  const auto heartbeat = std::find_if(silent.begin(), silent.end(),
                                      [](const Json& e) { return e["type"] == "heartbeat"; });
  ASSERT_NE(heartbeat, silent.end());
  EXPECT_EQ((*heartbeat)["message"], "等待模型响应");
  EXPECT_EQ((*heartbeat)["stage"], "script");
  EXPECT_EQ(silent.back()["type"], "done");
}

}  // namespace
}  // namespace vellumor::application::workflows
