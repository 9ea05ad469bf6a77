// The generation and confluence groups on the real program with the keyless
// mock model: storylines, plot arc, confluence points, the chapter streams'
// refusals, the keyless chapter stream, the hosted writer's unavailable
// frame, and the one-call actions.

#include <string>
#include <vector>

#include "common/text/code_points.h"
#include "interfaces/api/manuscript_http_fixture.h"

namespace {

using Json = nlohmann::ordered_json;

// Adds path and storyline helpers to the shared HTTP fixture. Each test creates novels under its
// own ids (sl, arc, cp, gen, act), so the list sizes and positions it checks count only what it
// wrote itself. Keep that when adding a test.
class GenerationRoutesTest : public ManuscriptHttpTest {
 protected:
  static std::string novel(const std::string& id) { return "/api/v1/novels/" + id; }

  // Posts a romance storyline over the chapters start to end and returns its id for later calls.
  // Keys in extra are laid over the three defaults, so a caller can add a name or replace the
  // type.
  static std::string create_storyline(const std::string& novel_id, int start, int end,
                                      const Json& extra = {}) {
    Json body{{"storyline_type", "romance"},
              {"estimated_chapter_start", start},
              {"estimated_chapter_end", end}};
    // The default argument builds a null Json, not an empty object, and update throws on null,
    // hence the check.
    if (extra.is_object()) body.update(extra);
    const auto created = call("POST", novel(novel_id) + "/storylines", body);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string. After a refused create the test therefore goes on, with an
    // empty id if the answer has none.
    EXPECT_EQ(created.status, 201) << created.body.dump();
    return created.body.value("id", std::string());
  }
};

// Three lines cover chapters 1-10, 8-12 and 30-31. The first two overlap and the third stands
// apart, which gives the graph one merge and one gap to handle. The later steps change, refuse and
// delete the dark line, so they depend on the state left by the earlier ones.
TEST_F(GenerationRoutesTest, StorylinesKeepRoleParentAndWeightAndMeetInTheGraph) {
  create_novel("sl");
  // The padded name is sent on purpose: the list below must give it back without the spaces around
  // it.
  const std::string main_line = create_storyline("sl", 1, 10, {{"name", "  主线  "}});
  const auto dark = call("POST", novel("sl") + "/storylines",
                         Json{{"storyline_type", "mystery"},
                              {"estimated_chapter_start", 8},
                              {"estimated_chapter_end", 12},
                              {"role", "dark"},
                              {"parent_id", main_line},
                              {"chapter_weight", 0.5}});
  ASSERT_EQ(dark.status, 201) << dark.body.dump();
  EXPECT_EQ(dark.body["role"], "dark");
  EXPECT_EQ(dark.body["status"], "active");
  const auto hero = call("POST", novel("sl") + "/storylines",
                         Json{{"storyline_type", "growth"},
                              {"estimated_chapter_start", 30},
                              {"estimated_chapter_end", 31},
                              {"role", "hero"}});
  // A role the server does not know is not refused but stored as main, unlike an unknown status or
  // storyline_type, which gets 400 further down.
  EXPECT_EQ(hero.body["role"], "main");

  const auto list = call("GET", novel("sl") + "/storylines");
  ASSERT_EQ(list.status, 200) << list.body.dump();
  ASSERT_EQ(list.body.size(), 3u);
  EXPECT_EQ(list.body[0]["name"], "主线");
  EXPECT_EQ(list.body[1]["role"], "dark");
  EXPECT_EQ(list.body[1]["parent_id"], main_line);
  EXPECT_EQ(list.body[1]["chapter_weight"], 0.5);

  const auto graph = call("GET", novel("sl") + "/storylines/graph-data");
  ASSERT_EQ(graph.status, 200) << graph.body.dump();
  // The total counts distinct covered chapters, not the highest chapter number: 1-10 and 8-12
  // together cover 12 chapters, 30-31 adds 2, and the gap 13-29 adds nothing, so 14.
  EXPECT_EQ(graph.body["total_chapters"], 14);
  ASSERT_EQ(graph.body["merge_points"].size(), 1u);
  // Chapters 8, 9 and 10 lie in both of the first two lines. They form one run, so there is one
  // merge point, placed at the first shared chapter.
  EXPECT_EQ(graph.body["merge_points"][0]["chapter_number"], 8);
  EXPECT_EQ(graph.body["merge_points"][0]["merge_type"], "convergence");
  EXPECT_EQ(graph.body["merge_points"][0]["description"], "第8-10章：多线汇合推进");

  const std::string dark_id = dark.body["id"];
  // The update is partial: only status and the end chapter are sent, and the start must stay 8.
  // Reading the list again afterwards shows that the change was stored and not just echoed.
  const auto updated = call("PUT", novel("sl") + "/storylines/" + dark_id,
                            Json{{"status", "completed"}, {"estimated_chapter_end", 20}});
  ASSERT_EQ(updated.status, 200) << updated.body.dump();
  EXPECT_EQ(updated.body["status"], "completed");
  EXPECT_EQ(updated.body["estimated_chapter_end"], 20);
  EXPECT_EQ(updated.body["estimated_chapter_start"], 8);
  EXPECT_EQ(call("GET", novel("sl") + "/storylines").body[1]["estimated_chapter_end"], 20);

  // Another novel's path, a refused value, bad bodies.
  create_novel("sl-other");
  // A storyline is looked up within the novel named in the path, so a real id under another book
  // answers the same 404 as a deleted one. The successful delete at the end shows that the refused
  // delete left the row in place.
  expect_refusal(call("PUT", novel("sl-other") + "/storylines/" + dark_id, Json{{"name", "x"}}),
                 404, "故事线“" + dark_id + "”不存在，可能已被删除，请刷新后重试");
  expect_refusal(call("DELETE", novel("sl-other") + "/storylines/" + dark_id), 404,
                 "故事线“" + dark_id + "”不存在，可能已被删除，请刷新后重试");
  // The refusals differ in status: a word outside the accepted set, such as paused or the type
  // main, gives 400, while a chapter number of 0 gives 422.
  EXPECT_EQ(call("PUT", novel("sl") + "/storylines/" + dark_id, Json{{"status", "paused"}}).status,
            400);
  EXPECT_EQ(call("POST", novel("sl") + "/storylines",
                 Json{{"storyline_type", "main"},
                      {"estimated_chapter_start", 1},
                      {"estimated_chapter_end", 2}})
                .status,
            400);
  EXPECT_EQ(call("POST", novel("sl") + "/storylines",
                 Json{{"storyline_type", "romance"},
                      {"estimated_chapter_start", 0},
                      {"estimated_chapter_end", 2}})
                .status,
            422);

  EXPECT_EQ(call("DELETE", novel("sl") + "/storylines/" + dark_id).status, 204);
  EXPECT_EQ(call("GET", novel("sl") + "/storylines").body.size(), 2u);
}

// Covers the arc from its absence, through one write, to refused writes that must leave the stored
// points as they were.
TEST_F(GenerationRoutesTest, PlotArcWriteIsReadBackInChapterOrder) {
  create_novel("arc");
  expect_refusal(call("GET", novel("arc") + "/plot-arc"), 404,
                 "小说“arc”还没有情节弧，请先创建情节弧后再试");
  // The points are sent out of order, as chapters 9, 3, 3. Two share chapter 3 so that the order
  // among equals is tested too, and the first of those has no point_type so that the default
  // shows.
  const Json points =
      Json::array({Json{{"chapter_number", 9},
                        {"tension", 4},
                        {"description", "决战"},
                        {"point_type", "climax"}},
                   Json{{"chapter_number", 3}, {"tension", 2}, {"description", "起"}},
                   Json{{"chapter_number", 3},
                        {"tension", 3},
                        {"description", "承"},
                        {"point_type", "turning"}}});
  const auto written = call("POST", novel("arc") + "/plot-arc", Json{{"key_points", points}});
  ASSERT_EQ(written.status, 200) << written.body.dump();
  // The arc's id is derived from the novel's id with -arc appended.
  EXPECT_EQ(written.body["id"], "arc-arc");
  std::vector<std::string> order;
  for (const auto& point : written.body["key_points"]) order.push_back(point["description"]);
  // Sorted by chapter with ties left in sending order: the two points of chapter 3 come first, 起
  // before 承, and chapter 9 comes last. Sorting without keeping ties in order could swap the first
  // two.
  EXPECT_EQ(order, (std::vector<std::string>{"起", "承", "决战"}));
  EXPECT_EQ(written.body["key_points"][0]["point_type"], "rising");

  // The read route shows the write at once, without a worker.
  const auto read = call("GET", novel("arc") + "/plot-arc");
  ASSERT_EQ(read.status, 200) << read.body.dump();
  EXPECT_EQ(read.body["key_points"], written.body["key_points"]);

  // Sends a whole arc made of one point. If any of these were accepted, the stored arc would no
  // longer match the three points counted at the end.
  const auto bad = [&](Json point) {
    return call("POST", novel("arc") + "/plot-arc", Json{{"key_points", Json::array({point})}});
  };
  EXPECT_EQ(bad({{"chapter_number", 1}, {"tension", 5}, {"description", "过高"}}).status, 422);
  // An unknown point_type gives 400, while the tension of 5 above gives 422. A description made
  // only of spaces counts as empty and is refused with its own message.
  EXPECT_EQ(
      bad({{"chapter_number", 1}, {"tension", 2}, {"description", "x"}, {"point_type", "twist"}})
          .status,
      400);
  expect_refusal(bad({{"chapter_number", 1}, {"tension", 2}, {"description", "  "}}), 400,
                 "情节点的描述不能为空，请写下这一情节点发生了什么后再保存");
  EXPECT_EQ(call("GET", novel("arc") + "/plot-arc").body["key_points"].size(), 3u);
}

// Uses two books so that each route can be tried with ids from the wrong one. The point kept in id
// targets chapter 12 and the second one chapter 4; later checks rely on that order.
TEST_F(GenerationRoutesTest, ConfluencePointsBelongToTheirNovel) {
  create_novel("cp");
  create_novel("cp-other");
  const std::string base = novel("cp") + "/confluence-points";
  const std::string s1 = create_storyline("cp", 1, 20);
  const std::string s2 = create_storyline("cp", 1, 30);
  const std::string s3 = create_storyline("cp", 2, 9);
  const std::string other_book_line = create_storyline("cp-other", 1, 9);
  const auto created = call("POST", base,
                            Json{{"source_storyline_id", s1},
                                 {"target_storyline_id", s2},
                                 {"target_chapter", 12},
                                 {"behavior_guards", Json::array({"不得提前相认"})}});
  ASSERT_EQ(created.status, 201) << created.body.dump();
  // No merge_type was sent, so absorb is the default, and a new point starts unresolved.
  EXPECT_EQ(created.body["merge_type"], "absorb");
  EXPECT_EQ(created.body["resolved"], false);
  const std::string id = created.body["id"];
  ASSERT_EQ(call("POST", base,
                 Json{{"source_storyline_id", s3},
                      {"target_storyline_id", s2},
                      {"target_chapter", 4},
                      {"merge_type", "reveal"}})
                .status,
            201);
  const auto listed = call("GET", base);
  ASSERT_EQ(listed.body.size(), 2u);
  // The list runs by target chapter, not by creation: the point for chapter 4 was created second
  // but comes first. The point held in id is therefore at position 1, which the check after the
  // refused PATCH relies on.
  EXPECT_EQ(listed.body[0]["target_chapter"], 4);
  EXPECT_TRUE(call("GET", novel("cp-other") + "/confluence-points").body.empty());
  // A point joins storylines of its own book: another book's storyline, or
  // one that exists nowhere, is refused by its field and nothing is stored.
  const struct {
    std::string source;
    std::string target;
    std::string field;
  } foreign_lines[] = {
      {other_book_line, s2, "body.source_storyline_id"},
      {s1, other_book_line, "body.target_storyline_id"},
      {s1, "no-such-line", "body.target_storyline_id"},
  };
  for (const auto& line : foreign_lines) {
    SCOPED_TRACE(line.field);
    const auto refused = call("POST", base,
                              Json{{"source_storyline_id", line.source},
                                   {"target_storyline_id", line.target},
                                   {"target_chapter", 3}});
    expect_refusal(refused, 422, line.field);
    // The message is searched for a fragment, so its other wording may change without breaking the
    // test.
    EXPECT_NE(refused.body["details"][0]["message"].get<std::string>().find("不在本书中"),
              std::string::npos);
  }
  EXPECT_EQ(call("GET", base).body.size(), 2u);
  EXPECT_TRUE(call("GET", novel("cp-other") + "/confluence-points").body.empty());

  const auto resolved = call("PATCH", base + "/" + id, Json{{"resolved", true}});
  ASSERT_EQ(resolved.status, 200) << resolved.body.dump();
  // Comparing against the created body with one key changed shows that PATCH touches resolved and
  // leaves every other field alone.
  Json expected = created.body;
  expected["resolved"] = true;
  EXPECT_EQ(resolved.body, expected);

  // The ids a and b name no storyline, yet the answer complains about merge_type. The check of
  // that value thus decides the answer before the storylines are looked up.
  const auto merge = call("POST", base,
                          Json{{"source_storyline_id", "a"},
                               {"target_storyline_id", "b"},
                               {"target_chapter", 1},
                               {"merge_type", "merge"}});
  EXPECT_EQ(merge.status, 422);
  EXPECT_EQ(merge.body["detail"],
            "“merge”不是有效的 merge_type 取值，可选：intersect、absorb、reveal，请改用其中之一")
      << merge.body.dump();
  // The body holds one bad value and one good one. The refusal must cover the whole change: if
  // resolved were applied on its own, the read that follows would see false.
  expect_refusal(
      call("PATCH", base + "/" + id, Json{{"merge_type", "merge"}, {"resolved", false}}), 422,
      "“merge”不是有效的 merge_type 取值，可选：intersect、absorb、reveal，请改用其中之一");
  EXPECT_EQ(call("GET", base).body[1]["resolved"], true);  // nothing saved by the refused change
  EXPECT_EQ(
      call("POST", base,
           Json{{"source_storyline_id", "a"}, {"target_storyline_id", "b"}, {"target_chapter", 0}})
          .status,
      422);

  // The id is real but the path names the other book, so both PATCH and DELETE must answer as if
  // the point did not exist. The delete through its own book then succeeds.
  const std::string other = novel("cp-other") + "/confluence-points/" + id;
  expect_refusal(call("PATCH", other, Json{{"resolved", false}}), 404,
                 "汇合点不存在，可能已被删除，请刷新后重试");
  expect_refusal(call("DELETE", other), 404, "汇合点不存在，可能已被删除，请刷新后重试");
  EXPECT_EQ(call("DELETE", base + "/" + id).status, 204);
  EXPECT_EQ(call("GET", base).body.size(), 1u);
}

// Goes through three stages: bodies refused before any stream starts, a direct chapter stream
// checked frame by frame, and the hosted run, whose failed save is reported inside the stream.
TEST_F(GenerationRoutesTest, ChapterStreamsRefuseBadBodiesAndWriteAKeylessChapterInPhases) {
  create_novel("gen");
  const std::string stream = novel("gen") + "/generate-chapter-stream";
  const Json ok{{"chapter_number", 1}, {"outline", "雨夜出城"}};
  // Copies the valid body and replaces or adds a single key, so each row below has exactly one
  // thing wrong and its 422 can be put down to that key.
  const auto with = [&](const char* key, Json value) {
    Json body = ok;
    body[key] = std::move(value);
    return body;
  };
  const struct {
    const char* label;
    Json body;
  } kRefused[] = {
      {"chapter 0", with("chapter_number", 0)},
      {"empty outline", with("outline", "")},
      {"long guidance", with("regeneration_guidance", std::string(2001, 'a'))},
      {"unknown policy", with("invocation_policy", "SOMETIMES")},
      {"long template", with("prose_prompt_template", std::string(20001, 'a'))},
      {"variable name", with("prompt_variables", Json{{"a-b", "x"}})},
      {"nested value", with("prompt_variables", Json{{"hero", Json{{"name", "x"}}}})},
      {"long value", with("prompt_variables", Json{{"hero", std::string(20001, 'a')}})},
  };
  // These go through call, not post_stream: a bad body must be answered with a plain 422 status
  // instead of an error frame inside a stream.
  for (const auto& c : kRefused) EXPECT_EQ(call("POST", stream, c.body).status, 422) << c.label;

  // Keyless: the mock writes a neutral script and plain prose.
  const std::vector<Json> frames = post_stream(stream, with("invocation_policy", "DIRECT"));
  std::vector<std::string> order;
  std::string prose;
  // Reduces the frames to a short list of events. Chunks of one stage in a row leave a single
  // entry, so prose sent in five pieces still gives one chunk:prose and the expected list does not
  // depend on how the text is cut.
  for (const Json& frame : frames) {
    const std::string type = frame.value("type", "");
    if (type == "phase") order.push_back("phase:" + frame.value("phase", ""));
    if (type == "chunk") {
      const std::string tag = "chunk:" + frame.value("stage", "");
      if (order.empty() || order.back() != tag) order.push_back(tag);
      // Only prose chunks are joined. Script chunks also carry a stage, and adding them would
      // break the comparison with the final content.
      if (frame["stage"] == "prose") prose += frame.value("text", "");
    }
    if (type == "done" || type == "error") order.push_back(type);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"phase:planning", "phase:context", "phase:script",
                                             "chunk:script", "phase:prose", "chunk:prose",
                                             "phase:post", "done"}))
      << Json(frames).dump();
  // Calling back() on an empty vector is undefined, so the test must stop here if no frame came.
  ASSERT_FALSE(frames.empty());
  const Json& done = frames.back();
  const std::string content = done.value("content", "");
  EXPECT_EQ(content, prose);
  // The text must not open with a brace, which would mean script JSON had leaked into the prose,
  // and must end in a Chinese full stop. That mark takes three bytes in UTF-8, hence the size
  // check and the three-byte tail.
  EXPECT_TRUE(content.rfind("{", 0) != 0 && content.size() > 3 &&
              content.substr(content.size() - 3) == "。")
      << content;
  const int chars = done.value("chars", 0);
  // The length is counted in code points, not bytes: a Chinese character of three bytes counts as
  // one.
  EXPECT_EQ(chars, static_cast<int>(vellumor::text::code_point_length(content)));
  // Integer arithmetic, multiplied first and then cut down: 100 characters give 200 / 3 = 66.
  EXPECT_EQ(done["output_tokens"], chars * 2 / 3);
  EXPECT_EQ(done["beats"], Json::array());
  // Nothing is stored by the stream.
  EXPECT_EQ(call("GET", novel("gen") + "/chapters/1").status, 404);

  // Under this policy the stream stops at a request for approval. The single frame shows that no
  // phase or chunk was sent before it.
  const auto reviewed = post_stream(stream, with("invocation_policy", "FULL_INTERACTIVE"));
  ASSERT_EQ(reviewed.size(), 1u);
  EXPECT_EQ(reviewed[0]["type"], "approval_required") << reviewed[0].dump();

  const std::string hosted = novel("gen") + "/hosted-write-stream";
  // Both numbers are valid by themselves, but the range runs backwards, which gives 400. A chapter
  // number of 0 gives 422 instead.
  expect_refusal(call("POST", hosted, Json{{"from_chapter", 5}, {"to_chapter", 4}}), 400,
                 "结束章节不能早于起始章节：请把结束章号改为不小于起始章号后重试");
  EXPECT_EQ(call("POST", hosted, Json{{"from_chapter", 0}, {"to_chapter", 4}}).status, 422);
  // Chapter 3 of a book without chapters cannot be created (numbers are
  // unbroken): the save says so and the run still ends as done.
  const auto frames_hosted = post_stream(hosted, Json{{"from_chapter", 3}, {"to_chapter", 3}});
  // Besides checking the run, this protects the index size() - 2 below, which is unsigned and
  // would wrap round on a shorter list.
  ASSERT_GE(frames_hosted.size(), 4u) << Json(frames_hosted).dump();
  EXPECT_EQ(frames_hosted.front(), (Json{{"type", "session"},
                                         {"novel_id", "gen"},
                                         {"from_chapter", 3},
                                         {"to_chapter", 3},
                                         {"total", 1}}));
  EXPECT_EQ(frames_hosted.back(), (Json{{"type", "session_done"}, {"novel_id", "gen"}}));
  // The save result is the last frame before session_done. A failed save is told by ok being false
  // and by the message prefix, not by an error frame or a broken stream.
  const Json& saved = frames_hosted[frames_hosted.size() - 2];
  EXPECT_EQ(saved["type"], "saved") << saved.dump();
  EXPECT_EQ(saved["ok"], false);
  EXPECT_EQ(saved["message"].get<std::string>().rfind("创建章节失败: ", 0), 0u) << saved.dump();
  EXPECT_EQ(call("GET", novel("gen") + "/chapters/3").status, 404);
}

// Runs plan, review, outline and knowledge on one book, pairing results with refusals. The
// chapters are added only after the plan call, and the review checks depend on them.
TEST_F(GenerationRoutesTest, OneCallActionsAnswerTheirResultOrTheirRefusal) {
  create_novel("act", {{"target_chapters", 30}});

  // A dry run answers 200 even for a book that does not exist, while the same path without the
  // flag answers 404.
  const auto dry = call("POST", novel("no-such-book") + "/plan", Json{{"dry_run", true}});
  ASSERT_EQ(dry.status, 200) << dry.body.dump();
  EXPECT_EQ(dry.body["message"], "预演模式：跳过 LLM 调用");
  expect_refusal(call("POST", novel("no-such-book") + "/plan", Json::object()), 404,
                 "小说不存在: no-such-book");
  const auto plan = call("POST", novel("act") + "/plan", Json::object());
  ASSERT_EQ(plan.status, 200) << plan.body.dump();
  EXPECT_EQ(plan.body["success"], true);
  EXPECT_EQ(plan.body["structure_created"], true);
  EXPECT_EQ(plan.body["nodes_created"], 5) << plan.body.dump();

  add_chapter("act", 1, "正文");
  // A chapter holding only spaces exists but counts as having no text, so its review gives 400,
  // whereas the absent chapter 9 gives 404.
  add_chapter("act", 2, "   ");
  expect_refusal(call("POST", novel("act") + "/chapters/9/review"), 404,
                 "章节“act/chapter-9”不存在，可能已被删除，请刷新后重试");
  expect_refusal(call("POST", novel("act") + "/chapters/2/review"), 400,
                 "第 2 章还没有正文，无法审阅：请先写入或生成本章正文后再试");
  // The model review is installed at start: keyless, the sample review answers.
  const auto reviewed = call("POST", novel("act") + "/chapters/1/review");
  EXPECT_EQ(reviewed.status, 200) << reviewed.body.dump();
  EXPECT_FALSE(reviewed.body["suggestions"].empty());

  const auto outlines =
      call("POST", novel("act") + "/outline/extend", Json{{"from_chapter", 10}, {"count", 3}});
  ASSERT_EQ(outlines.status, 200) << outlines.body.dump();
  EXPECT_EQ(outlines.body["chapters_added"], 3);
  // Starting at 10 with a count of 3 yields chapters 10, 11 and 12, so index 2 is chapter 12.
  EXPECT_EQ(outlines.body["outlines"][2],
            "第12章：承接前情，推进主线与人物节拍；保持人设与叙事节奏一致。");
  // One count below and one above what the route accepts; both are refused by status alone.
  for (int count : {0, 21}) {
    EXPECT_EQ(
        call("POST", novel("act") + "/outline/extend", Json{{"from_chapter", 1}, {"count", count}})
            .status,
        422);
  }

  expect_refusal(call("POST", novel("no-such-book") + "/knowledge/generate"), 404,
                 "小说不存在: no-such-book");
  const auto knowledge = call("POST", novel("act") + "/knowledge/generate");
  ASSERT_EQ(knowledge.status, 200) << knowledge.body.dump();
  EXPECT_EQ(knowledge.body["success"], true);
  // The expected text is built from the reported facts_count, so the test ties the message to that
  // number without fixing how many facts the mock yields.
  EXPECT_EQ(knowledge.body["message"],
            "Knowledge 生成成功：梗概锁定已写入，" +
                std::to_string(knowledge.body["facts_count"].get<int>()) + " 条知识三元组");
  EXPECT_FALSE(knowledge.body["premise_lock"].get<std::string>().empty());
}

}  // namespace
