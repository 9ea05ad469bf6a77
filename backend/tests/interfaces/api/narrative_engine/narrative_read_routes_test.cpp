// The engine checkpoints, story phase, character psyches, narrative-engine
// read models and workbench context on the real backend program.

#include <gtest/gtest.h>

#include <cctype>
#include <thread>
#include <vector>

#include "interfaces/api/manuscript_http_fixture.h"

namespace vellumor {
namespace {

using nlohmann::ordered_json;

// Helpers for addressing a book, making checkpoints and filling a bible over HTTP. The tests use
// novel ids of their own, so chapters and checkpoints of one test do not disturb the counts of
// another; missing-book must stay uncreated, since several checks rely on its absence.
class NarrativeReadRoutesTest : public ManuscriptHttpTest {
 protected:
  // The id goes into the path as it stands, so the tests use plain ASCII ids; character names go
  // through psyche instead.
  static std::string base(const std::string& novel_id) { return "/api/v1/novels/" + novel_id; }
  // A name as one path segment, percent-encoded byte by byte.
  static std::string psyche(const std::string& name) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out = "/character-psyches/";
    // The byte must be unsigned: a negative char would be invalid input for isalnum and would give
    // a negative index into the hex digits.
    for (unsigned char byte : name) {
      if (std::isalnum(byte) || byte == '-' || byte == '_' || byte == '.') {
        out += static_cast<char>(byte);
      } else {
        // The high four bits give the first digit and the low four the second. 甲 is the UTF-8
        // bytes E7 94 B2 and becomes %E7%94%B2; the asterisk in ".*" becomes %2A while the dot
        // stays.
        out += '%';
        out += kHex[byte >> 4];
        out += kHex[byte & 15];
      }
    }
    return out;
  }

  static std::string make_checkpoint(const std::string& novel_id, const ordered_json& body) {
    auto answer = call("POST", base(novel_id) + "/checkpoints", body);
    // EXPECT is used because ASSERT cannot leave a function that returns a value. If the route
    // refuses, reading the missing id below throws and ends the test there.
    EXPECT_EQ(answer.status, 200) << answer.body.dump();
    EXPECT_EQ(answer.body["message"], "Checkpoint已创建");
    return answer.body["checkpoint_id"].get<std::string>();
  }
  // The default limit of 50 lies above the 10 checkpoints a book keeps, so callers see the full
  // list unless they pass a smaller one.
  static ordered_json listed(const std::string& novel_id, int limit = 50) {
    return call("GET", base(novel_id) + "/checkpoints?limit=" + std::to_string(limit)).body;
  }
  // Counts the marks instead of looking for one, so a list with two heads is noticed as well as a
  // list with none.
  static int head_marks(const ordered_json& list) {
    int marks = 0;
    for (const auto& view : list["checkpoints"]) marks += view["is_head"].get<bool>() ? 1 : 0;
    return marks;
  }
  static void put_bible(const std::string& novel_id, const ordered_json& characters) {
    // The bible is created first and filled by the PUT that follows, so each book needs just one
    // call of this helper.
    auto created = call("POST", "/api/v1/bible/novels/" + novel_id + "/bible",
                        ordered_json{{"bible_id", novel_id + "-bible"}, {"novel_id", novel_id}});
    EXPECT_EQ(created.status, 201) << created.body.dump();
    auto saved = call("PUT", "/api/v1/bible/novels/" + novel_id + "/bible",
                      ordered_json{{"characters", characters}});
    EXPECT_EQ(saved.status, 200) << saved.body.dump();
  }
  static ordered_json bible_character(const std::string& novel_id, const std::string& name) {
    const auto bible = call("GET", "/api/v1/bible/novels/" + novel_id + "/bible").body;
    for (const auto& item : bible["characters"]) {
      if (item["name"] == name) return item;
    }
    // Null stands for a character that was not found. Subscripting it gives another null, so a
    // comparison with expected text fails instead of throwing.
    return nullptr;
  }
};

// Follows one history: two checkpoints in a row, a return to the first, then a third that becomes
// a sibling of the second.
TEST_F(NarrativeReadRoutesTest, ManualCheckpointsHeadRollbackAndBranches) {
  create_novel("ck-book");
  add_chapter("ck-book", 1, "第一章正文。");
  // The book has one chapter, yet 12 is accepted. The number only shapes the label; the view's own
  // chapter_number stays null.
  const std::string first = make_checkpoint("ck-book", {{"chapter_number", 12}});
  auto list = listed("ck-book");
  ASSERT_EQ(list["checkpoints"].size(), 1u);
  // This refers into list, which is assigned again after the rollback, so it must not be used
  // beyond that point.
  const auto& view = list["checkpoints"][0];
  EXPECT_EQ(view["trigger_type"], "chapter");
  EXPECT_EQ(view["trigger_reason"], "第12章完成");
  EXPECT_TRUE(view["chapter_number"].is_null());
  EXPECT_TRUE(view["is_head"].get<bool>());
  EXPECT_EQ(list["head_id"], first);

  // With an empty body the label falls back to chapter 0 and the story state to the default manual
  // reason. Index 0 is the newest checkpoint, so the list runs from new to old.
  const std::string second = make_checkpoint("ck-book", ordered_json::object());
  EXPECT_EQ(listed("ck-book")["checkpoints"][0]["trigger_reason"], "第0章完成");
  auto head = call("GET", base("ck-book") + "/checkpoints/head").body;
  EXPECT_EQ(head["head_id"], second);
  EXPECT_EQ(head["state"]["story_state"], ordered_json({{"manual", true}, {"reason", "手动创建"}}));

  auto rolled = call("POST", base("ck-book") + "/checkpoints/" + first + "/rollback");
  ASSERT_EQ(rolled.status, 200) << rolled.body.dump();
  EXPECT_EQ(rolled.body["message"], "已回滚到: 第12章完成");
  list = listed("ck-book");
  // The mark moves with the rollback and is not added to the old one.
  EXPECT_EQ(head_marks(list), 1);
  EXPECT_EQ(list["head_id"], first);
  // Going back to an earlier checkpoint leaves the written chapter in place.
  EXPECT_EQ(call("GET", base("ck-book") + "/chapters").body.size(), 1u);

  // A new checkpoint after the rollback forks the tree at the first one.
  const std::string third = make_checkpoint("ck-book", {{"reason", "另起"}});
  auto branches = call("GET", base("ck-book") + "/checkpoints/branches").body["branches"];
  ASSERT_EQ(branches.size(), 1u);
  EXPECT_EQ(branches[0]["branch_point_id"], first);
  // Both children have the first checkpoint as parent, because it was the head when each was made.
  // The third was sent a reason of its own, yet its label still reads chapter 0: the label comes
  // from the chapter number, not from the reason.
  EXPECT_EQ(branches[0]["children"], ordered_json({{{"id", second}, {"reason", "第0章完成"}},
                                                   {{"id", third}, {"reason", "第0章完成"}}}));

  // limit 1 may leave the head out of the list; head_id still names it.
  call("POST", base("ck-book") + "/checkpoints/" + first + "/rollback");
  // The one entry is the newest checkpoint, the third, while the head is back at the first, so no
  // listed entry carries the mark.
  list = listed("ck-book", 1);
  ASSERT_EQ(list["checkpoints"].size(), 1u);
  EXPECT_EQ(list["checkpoints"][0]["id"], third);
  EXPECT_EQ(head_marks(list), 0);
  EXPECT_EQ(list["head_id"], first);
}

TEST_F(NarrativeReadRoutesTest, TheEleventhCheckpointDropsTheOldestAndForeignOnesAreUnknown) {
  create_novel("ck-keep");
  create_novel("ck-other");
  std::vector<std::string> ids;
  // Eleven are made and ten remain, so ids.front() is the one dropped and ids.back() is the head.
  for (int index = 1; index <= 11; ++index)
    ids.push_back(make_checkpoint("ck-keep", {{"chapter_number", index}}));
  auto list = listed("ck-keep");
  ASSERT_EQ(list["checkpoints"].size(), 10u);
  for (const auto& view : list["checkpoints"]) EXPECT_NE(view["id"], ids.front());

  // This checkpoint exists, but in another book. The refusal reads the same as for an id that was
  // never issued.
  const std::string foreign = make_checkpoint("ck-other", ordered_json::object());
  auto refused = call("POST", base("ck-keep") + "/checkpoints/" + foreign + "/rollback");
  expect_refusal(refused, 404, "检查点“" + foreign + "”不存在，可能已被删除，请刷新后重试");
  // The refused rollback left the head where it was.
  EXPECT_EQ(listed("ck-keep")["head_id"], ids.back());
  expect_refusal(call("POST", base("ck-keep") + "/checkpoints/" + ids.front() + "/rollback"), 404,
                 "检查点“" + ids.front() + "”不存在，可能已被删除，请刷新后重试");
  expect_refusal(call("POST", base("ck-keep") + "/checkpoints/no-such/rollback"), 404,
                 "检查点“no-such”不存在，可能已被删除，请刷新后重试");
}

TEST_F(NarrativeReadRoutesTest, EngineCoreRefusals) {
  create_novel("ck-bad");
  // The existence of the book is checked ahead of anything else in the path: persona-voice/c1
  // reports the missing book, not the missing character.
  for (const std::string& path : std::vector<std::string>{
           "/checkpoints", "/checkpoints/head", "/checkpoints/branches", "/story-phase",
           "/character-psyches", psyche("甲"), "/workbench-context",
           "/narrative-engine/story-evolution", "/narrative-engine/persona-voice/c1"}) {
    expect_refusal(call("GET", base("missing-book") + path), 404, "小说不存在: missing-book");
  }
  expect_refusal(call("POST", base("missing-book") + "/checkpoints", ordered_json::object()), 404,
                 "小说不存在: missing-book");
  // The numeric cases sit just outside the range: 0 is too small and 501 too large, while other
  // tests use 1 and 50.
  for (const char* limit : {"x", "-1", "0", "501"}) {
    EXPECT_EQ(call("GET", base("ck-bad") + "/checkpoints?limit=" + limit).status, 422) << limit;
  }
  EXPECT_EQ(
      call("POST", base("ck-bad") + "/checkpoints", ordered_json{{"chapter_number", "x"}}).status,
      422);
  EXPECT_EQ(call("PUT", base("ck-bad") + "/story-phase", ordered_json{{"progress", "x"}}).status,
            422);
  // A word is not turned into a boolean; the field must have the right JSON type.
  EXPECT_EQ(
      call("PUT", base("ck-bad") + "/story-phase", ordered_json{{"can_advance", "yes"}}).status,
      422);
  // Also shows that the refused POST above stored nothing: a book without checkpoints has a null
  // head and a null state instead of an error.
  EXPECT_EQ(call("GET", base("ck-bad") + "/checkpoints/head").body,
            ordered_json({{"head_id", nullptr}, {"state", nullptr}}));
}

TEST_F(NarrativeReadRoutesTest, StoryPhaseFollowsTheChaptersAndPutOnlyEchoes) {
  // Ten written chapters against a target of 40 give the progress of 0.25 expected below.
  create_novel("phase-book", {{"target_chapters", 40}});
  for (int number = 1; number <= 10; ++number) add_chapter("phase-book", number, "正文。");
  auto phase = call("GET", base("phase-book") + "/story-phase").body;
  EXPECT_EQ(phase["phase"], "development");
  EXPECT_EQ(phase["progress"], 0.25);
  EXPECT_EQ(phase["can_advance"], true);
  // Fields left out of the request come back with defaults, 0.0, an empty text and false, not with
  // the values the book has just reported.
  auto echoed = call("PUT", base("phase-book") + "/story-phase", ordered_json{{"phase", "finale"}});
  EXPECT_EQ(
      echoed.body,
      ordered_json(
          {{"phase", "finale"}, {"progress", 0.0}, {"description", ""}, {"can_advance", false}}));
  EXPECT_EQ(call("GET", base("phase-book") + "/story-phase").body["phase"], "development");

  // A book outlined to chapter 12 whose plan names only its first act: three
  // written chapters are a quarter of the book, not its end.
  create_novel("act-book", {{"target_chapters", 3}});
  // Chapters 4 to 12 hold only whitespace and do not count as written, but they do count towards
  // the length: 3 / 12 = 0.25. Dividing by the target of 3 would give 1.0.
  for (int number = 1; number <= 12; ++number)
    add_chapter("act-book", number, number <= 3 ? "正文。" : " \n");
  auto act = call("GET", base("act-book") + "/story-phase").body;
  EXPECT_EQ(act["phase"], "development");
  EXPECT_EQ(act["progress"], 0.25);
}

TEST_F(NarrativeReadRoutesTest, PsycheRoutesReadValidateAndFillTheBible) {
  create_novel("psy-book");
  put_bible("psy-book",
            {{{"id", "psy-c1"},
              {"name", "甲"},
              {"description", "他坚信正义终将胜利，绝不背叛朋友。冷面沉默寡言。"}},
             {{"id", "psy-c2"}, {"name", "乙"}, {"description", "师父，曾被徒弟背叛。"}}});
  // The anchors are drawn from the descriptions while reading. Nothing is stored yet, which is why
  // the extract call further down can still report core_belief as newly applied.
  auto list = call("GET", base("psy-book") + "/character-psyches").body["characters"];
  ASSERT_EQ(list.size(), 2u);
  // Rows come in name order (plain text order: 乙 before 甲).
  EXPECT_EQ(list[1], ordered_json({{"name", "甲"},
                                   {"role", ""},
                                   {"core_belief", "坚信正义终将胜利"},
                                   {"taboo", "绝不背叛朋友、绝不背叛朋友"},
                                   {"voice_tag", "冷峻、惜字如金"},
                                   {"wound", ""},
                                   {"trauma_count", 0}}));
  // Index 0 is 乙: the role comes from the opening word of the description and the wound from the
  // clause after the comma, without its full stop.
  EXPECT_EQ(list[0]["role"], "师父");
  EXPECT_EQ(list[0]["wound"], "曾被徒弟背叛");

  auto detail = call("GET", base("psy-book") + psyche("甲"));
  ASSERT_EQ(detail.status, 200) << detail.body.dump();
  // Only the beginning of the summary is fixed, the heading with the name and the core belief;
  // what follows may change.
  EXPECT_EQ(detail.body["mask_summary"].get<std::string>().rfind(
                "[角色速写 - 甲]\n核心信念：坚信正义终将胜利", 0),
            0u);
  EXPECT_EQ(detail.body["evolution_timeline"], ordered_json::array());
  expect_refusal(call("GET", base("psy-book") + psyche("无名")), 404,
                 "故事圣经里没有角色“无名”，请先在「作品设定」中添加该角色，或检查名字是否写错");
  // A name is literal text, never a pattern.
  expect_refusal(call("GET", base("psy-book") + psyche(".*")), 404,
                 "故事圣经里没有角色“.*”，请先在「作品设定」中添加该角色，或检查名字是否写错");

  auto checked = call("POST", base("psy-book") + psyche("甲") + "/validate",
                      ordered_json{{"action", "他拔剑"}});
  ASSERT_EQ(checked.status, 200);
  // The test requires a verdict to be present but does not fix which one; the action is what the
  // request must carry, as the 422 below shows.
  EXPECT_TRUE(checked.body.contains("valid"));
  EXPECT_EQ(
      call("POST", base("psy-book") + psyche("甲") + "/validate", ordered_json::object()).status,
      422);

  // Writes the derived anchors into the bible and names the fields it filled. The bible route is
  // then read to confirm that they were really stored.
  auto extracted = call("POST", base("psy-book") + psyche("甲") + "/extract");
  ASSERT_EQ(extracted.status, 200) << extracted.body.dump();
  EXPECT_EQ(extracted.body["applied_keys"],
            ordered_json({"core_belief", "moral_taboos", "voice_profile"}));
  EXPECT_EQ(bible_character("psy-book", "甲")["core_belief"], "坚信正义终将胜利");
  // The second run finds the fields filled, writes nothing and answers with a warning, so
  // repeating the call does not overwrite an anchor.
  auto again = call("POST", base("psy-book") + psyche("甲") + "/extract").body;
  EXPECT_EQ(
      again["warnings"],
      ordered_json({"简介过短或各锚点已填写，未写入新字段。可在世界观中编辑 Bible 后重试。"}));
  expect_refusal(call("POST", base("psy-book") + psyche("无名") + "/extract"), 404,
                 "故事圣经里没有角色“无名”，请先在「作品设定」中添加该角色，或检查名字是否写错");
  // A book without any bible gets a different message from a bible that lacks the character, so
  // the author knows which step to take.
  create_novel("psy-nobible");
  expect_refusal(call("POST", base("psy-nobible") + psyche("甲") + "/extract"), 404,
                 "小说“psy-nobible”还没有故事圣经，请先创建或生成故事圣经后再试");
}

TEST_F(NarrativeReadRoutesTest, AutoFillAnswersStagesAndRefusesBadBodies) {
  create_novel("fill-book");
  put_bible("fill-book",
            {{{"id", "fill-c1"}, {"name", "甲"}, {"description", "他坚信正义终将胜利。"}},
             {{"id", "fill-c2"}, {"name", "丙"}, {"description", "她深信人定胜天，从不认输。"}}});
  // The mode is accepted despite its spaces and capitals. 乙 is not in this bible, so it is listed
  // as not found while 甲 is still processed.
  auto filled = call("POST", base("fill-book") + "/character-psyches/auto-fill",
                     ordered_json{{"mode", " ALL "}, {"character_names", {"甲", "乙"}}});
  ASSERT_EQ(filled.status, 200) << filled.body.dump();
  EXPECT_EQ(filled.body["stages"][1]["detail"], "1 人命中名单；未找到：乙");
  ASSERT_EQ(filled.body["characters"].size(), 1u);
  EXPECT_EQ(filled.body["characters"][0]["applied_keys"], ordered_json({"core_belief"}));

  // Sent without a body, the request covers the whole cast. 丙 gets its belief in this run, and 甲
  // keeps the one from the run before.
  auto whole = call("POST", base("fill-book") + "/character-psyches/auto-fill");
  ASSERT_EQ(whole.status, 200) << whole.body.dump();
  EXPECT_EQ(whole.body["stages"][1]["detail"], "共 2 位角色");
  EXPECT_EQ(bible_character("fill-book", "丙")["core_belief"], "深信人定胜天");
  EXPECT_EQ(bible_character("fill-book", "甲")["core_belief"], "坚信正义终将胜利");

  auto missing =
      call("POST", base("missing-book") + "/character-psyches/auto-fill", ordered_json::object());
  // Unlike the other routes for an unknown book, this one answers 200 and reports the problem as
  // its single stage; the list of design phases is still complete.
  ASSERT_EQ(missing.status, 200);
  ASSERT_EQ(missing.body["stages"].size(), 1u);
  EXPECT_EQ(missing.body["stages"][0]["status"], "error");
  EXPECT_EQ(missing.body["design_phases"].size(), 5u);

  auto bad_mode =
      call("POST", base("fill-book") + "/character-psyches/auto-fill", ordered_json{{"mode", "x"}});
  EXPECT_EQ(bad_mode.status, 422);
  EXPECT_NE(bad_mode.body.dump().find("mode 须为 all 或 gaps"), std::string::npos)
      << bad_mode.body.dump();
  // A list holding a number is refused: names must be text.
  EXPECT_EQ(call("POST", base("fill-book") + "/character-psyches/auto-fill",
                 ordered_json{{"character_names", {1}}})
                .status,
            422);
}

TEST_F(NarrativeReadRoutesTest, ReadModelsCatalogAndWorkbenchContext) {
  create_novel("read-book");
  add_chapter("read-book", 1, "正文。");
  // The first read of a book no worker has loaded comes from the database.
  auto context = call("GET", base("read-book") + "/workbench-context");
  ASSERT_EQ(context.status, 200) << context.body.dump();
  EXPECT_EQ(context.body["_from_shared_memory"], false);
  EXPECT_EQ(context.body["knowledge_graph"],
            ordered_json({{"total_triples", 0}, {"by_source", ordered_json::object()}}));
  EXPECT_EQ(context.body["sandbox"]["bible_character_count"], 0);
  EXPECT_EQ(context.body["chapters_digest"].size(), 1u);
  // Once read, the shared state holds the book: the same slices from memory.
  auto shared = call("GET", base("read-book") + "/workbench-context");
  EXPECT_EQ(shared.body["_from_shared_memory"], true);
  EXPECT_EQ(shared.body["chapters_digest"].size(), 1u);

  auto catalog = call("GET", "/api/v1/narrative-engine/surface-catalog");
  ASSERT_EQ(catalog.status, 200);
  // A fixed count: adding or removing a family in the catalog means changing this number.
  EXPECT_EQ(catalog.body["families"].size(), 14u);

  auto evolution = call("GET", base("read-book") + "/narrative-engine/story-evolution");
  ASSERT_EQ(evolution.status, 200) << evolution.body.dump();
  EXPECT_EQ(evolution.body["life_cycle"]["phase"], "opening");
  EXPECT_TRUE(evolution.body["evolution_surface"]["active_snapshot"].is_null());
  EXPECT_EQ(evolution.body["chapters_digest"].size(), 1u);
  // The same path with a trailing slash is served too.
  EXPECT_EQ(call("GET", base("read-book") + "/narrative-engine/story-evolution/").status, 200);

  expect_refusal(call("GET", base("read-book") + "/narrative-engine/persona-voice/c1"), 404,
                 "小说“read-book”还没有故事圣经，请先创建或生成故事圣经后再试");
  // The bible is added between the two refusals on purpose: before it the route reports the
  // missing bible, after it the unknown character.
  put_bible("read-book", {{{"id", "read-c1"}, {"name", "甲"}, {"description", "剑客"}}});
  expect_refusal(call("GET", base("read-book") + "/narrative-engine/persona-voice/nobody"), 404,
                 "角色“nobody”不存在，可能已被删除，请刷新后重试");
  // The path takes the character's id, not the name. A character without voice data gets neutral
  // defaults, and with no dialogue in the book the line counts are zero.
  auto voice = call("GET", base("read-book") + "/narrative-engine/persona-voice/read-c1");
  ASSERT_EQ(voice.status, 200) << voice.body.dump();
  EXPECT_EQ(voice.body["voice_anchor"],
            ordered_json({{"mental_state", "NORMAL"}, {"verbal_tic", ""}, {"idle_behavior", ""}}));
  EXPECT_EQ(voice.body["dialogue_corpus"],
            ordered_json({{"total_lines", 0}, {"lines_as_speaker", 0}}));
}

TEST_F(NarrativeReadRoutesTest, WorkbenchContextDatabaseFormThenSharedForm) {
  create_novel("wb-book");
  add_chapter("wb-book", 1, "第一章正文。");
  add_chapter("wb-book", 2, "第二章正文。");
  put_bible("wb-book", {{{"id", "wb-c1"}, {"name", "甲"}, {"description", "剑客"}}});
  // ordered_json keeps the fields in the order received, so comparing these lists checks the order
  // of the keys as well as their presence.
  const auto keys_of = [](const ordered_json& map) {
    std::vector<std::string> keys;
    for (const auto& item : map.items()) keys.push_back(item.key());
    return keys;
  };
  const std::vector<std::string> route_keys = {
      "novel_id", "generated_at", "chronicles",        "storylines",
      "plot_arc", "knowledge",    "foreshadow_ledger", "knowledge_graph",
      "macro",    "sandbox",      "chapters_digest",   "_from_shared_memory"};

  // No worker has loaded the book: the query service reads it from the
  // database, and the route's payload keeps its counts at zero.
  auto database = call("GET", base("wb-book") + "/workbench-context");
  ASSERT_EQ(database.status, 200) << database.body.dump();
  EXPECT_EQ(keys_of(database.body), route_keys);
  EXPECT_EQ(database.body["_from_shared_memory"], false);
  EXPECT_EQ(database.body["chronicles"]["note"], "剧情节点来自数据库");
  // The highest chapter number in the book, 2 for the two chapters added above.
  EXPECT_EQ(database.body["chronicles"]["max_chapter_in_book"], 2);
  ASSERT_EQ(database.body["chapters_digest"].size(), 2u);
  EXPECT_EQ(database.body["chapters_digest"][0]["id"], "wb-book-c1");
  // Zero although put_bible stored a character: this payload does not take the count from the
  // bible.
  EXPECT_EQ(database.body["sandbox"]["bible_character_count"], 0);
  EXPECT_EQ(database.body["macro"]["narrative_event_count"], 0);
  EXPECT_EQ(database.body["knowledge_graph"],
            ordered_json({{"total_triples", 0}, {"by_source", ordered_json::object()}}));
  EXPECT_TRUE(database.body["plot_arc"].is_null());
  EXPECT_TRUE(database.body["knowledge"].is_null());

  // The database read left the book in the shared state.
  auto shared = call("GET", base("wb-book") + "/workbench-context");
  ASSERT_EQ(shared.status, 200) << shared.body.dump();
  // Both sources must produce the same keys in the same order, so a client needs no separate
  // handling; the flag and the note tell them apart.
  EXPECT_EQ(keys_of(shared.body), route_keys);
  EXPECT_EQ(shared.body["_from_shared_memory"], true);
  EXPECT_EQ(shared.body["chronicles"]["note"], "剧情节点来自共享内存");
  EXPECT_EQ(shared.body["chapters_digest"].size(), 2u);
  EXPECT_EQ(shared.body["sandbox"]["bible_character_count"], 0);

  expect_refusal(call("GET", base("wb-ghost") + "/workbench-context"), 404, "小说不存在: wb-ghost");
}

TEST_F(NarrativeReadRoutesTest, WorkbenchContextReadersArrivingTogetherAllGetTheBook) {
  create_novel("wb-crowd");
  for (int number = 1; number <= 3; ++number) add_chapter("wb-crowd", number, "正文。");
  // Those that miss the shared state wait for one database read; each gets
  // the whole book either way.
  std::vector<Answer> answers(8);
  std::vector<std::thread> readers;
  for (auto& answer : answers) {
    // Each thread writes to an element of its own, so no lock is needed. The checks wait until
    // after the joins, when the answers are complete.
    readers.emplace_back(
        [&answer] { answer = call("GET", base("wb-crowd") + "/workbench-context"); });
  }
  for (auto& reader : readers) reader.join();
  for (const auto& answer : answers) {
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    // A reader that saw the shared state half loaded would show fewer than the 3 chapters.
    EXPECT_EQ(answer.body["chapters_digest"].size(), 3u);
    EXPECT_EQ(answer.body["chronicles"]["max_chapter_in_book"], 3);
  }
  expect_refusal(call("GET", base("wb-crowd-ghost") + "/workbench-context"), 404,
                 "小说不存在: wb-crowd-ghost");
}

}  // namespace
}  // namespace vellumor
