// Mistakes in a request are answered as the client's, on the real program:
// a book that does not exist 404 with nothing stored, an id another record
// holds 409, a value outside a fixed set 422 naming the allowed ones, a
// service not there yet 503. Each of these was a 500 or stored something.
#include "interfaces/api/manuscript_http_fixture.h"

#include <optional>
#include <string>

using nlohmann::ordered_json;

namespace {

class ClientMistakesTest : public ManuscriptHttpTest {
 protected:
  // The id goes into the path as given, so a caller with special characters must pass them
  // percent-encoded, as "..%2F..%2Fevil" is below.
  static std::string bible(const std::string& novel_id) {
    return "/api/v1/bible/novels/" + novel_id + "/bible";
  }
};

// Sends well-formed bodies to a book that was never created, then lists the books to see that none
// of the refused requests left one behind.
TEST_F(ClientMistakesTest, AnUnknownBookIsNotFoundAndNothingIsStoredForIt) {
  // The type and chapter range are valid, so the missing book is the one reason left to refuse
  // this storyline.
  const ordered_json storyline = {{"storyline_type", "main_plot"},
                                  {"estimated_chapter_start", 1},
                                  {"estimated_chapter_end", 9}};
  // The body names "ghost" while the path names another book. The refusal has to quote the id from
  // the path, and the list at the end is searched for both, so neither id may become a book.
  const ordered_json bible_body = {{"bible_id", "ghost-bible"}, {"novel_id", "ghost"}};
  const struct {
    const char* method;
    std::string path;
    ordered_json body;
    std::string detail;  // empty: any text
  } routes[] = {
      {"PUT", "/api/v1/novels/cm-none/knowledge", {{"facts", ordered_json::array()}}, ""},
      {"PUT",
       "/api/v1/novels/cm-none/chapters/1/micro-beats",
       {{"micro_beats", ordered_json::array({{{"description", "拔剑"}}})}},
       "小说不存在: cm-none"},
      {"POST",
       "/api/v1/novels/cm-none/plot-arc",
       {{"key_points",
         ordered_json::array({{{"chapter_number", 1}, {"tension", 2}, {"description", "起"}}})}},
       "小说不存在: cm-none"},
      {"POST", "/api/v1/novels/cm-none/storylines", storyline, "小说不存在: cm-none"},
      {"POST",
       "/api/v1/novels/cm-none/confluence-points",
       {{"source_storyline_id", "s1"}, {"target_storyline_id", "s2"}, {"target_chapter", 3}},
       "小说不存在: cm-none"},
      {"POST", "/api/v1/novels/cm-none/structure/create-default", ordered_json::object(), ""},
      {"POST", "/api/v1/novels/cm-none/props", {{"name", "玉佩"}}, ""},
      {"POST", bible("cm-none"), bible_body, "小说不存在: cm-none"},
      // Ids that the rules for new books refuse were stored as placeholder
      // books by the bible create, and then listed.
      {"POST", bible("..%2F..%2Fevil"), bible_body, "小说不存在: ../../evil"},
      {"POST", bible("evil%00x"), bible_body, ""},
      {"POST",
       bible("cm-none") + "/characters",
       {{"character_id", "c1"}, {"name", "甲"}, {"description", ""}},
       ""},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(std::string(route.method) + " " + route.path);
    const auto answer = call(route.method, route.path, route.body);
    // A soft check, so one failing route does not hide the rest. The text shown on failure is cut
    // to 300 bytes; substr from 0 also accepts a shorter body.
    EXPECT_EQ(answer.status, 404) << answer.body.dump().substr(0, 300);
    if (!route.detail.empty()) {
      EXPECT_EQ(answer.body["detail"], route.detail);
    }
  }
  // The list is searched as plain text, so an id is found in whatever field it lands. "evil"
  // covers both encoded ids: the one with slashes ends in it, and in the one with a NUL the dump
  // escapes the NUL after it, leaving the word whole. No other book in this program may contain
  // these words.
  const std::string books = call("GET", "/api/v1/novels/").body.dump();
  for (const char* name : {"cm-none", "evil", "ghost"})
    EXPECT_EQ(books.find(name), std::string::npos) << name;
}

// Fault: the create answered 201 and moved A's bible to C; A's next read
// made a new bible and A's characters were gone.
TEST_F(ClientMistakesTest, ATakenIdIsAConflict) {
  // Two books are needed because most of the collisions cross from one to the other: cm-a owns the
  // ids and cm-c tries to take them.
  create_novel("cm-a");
  create_novel("cm-c");
  // This chapter is stored under the id cm-a-c1, which the third route below tries to reuse for
  // cm-c.
  add_chapter("cm-a", 1, "正文");
  // No bible was posted for cm-a, yet reading it answers one with an id. The id is taken from that
  // answer instead of being assumed, so the first route is sure to collide with a stored bible.
  const std::string a_bible = call("GET", bible("cm-a")).body["id"];
  // Asserted, because both the repeated character id and the check that 林舟 is kept depend on this
  // character being stored.
  ASSERT_EQ(call("POST", bible("cm-a") + "/characters",
                 ordered_json{{"character_id", "c1"}, {"name", "林舟"}, {"description", ""}})
                .status,
            200);

  // Each row has one taken id and is otherwise acceptable. Chapter number 1, for example, is still
  // free in cm-c, so the conflict can come from the chapter id alone. The last row stays within
  // cm-a and repeats a character id under a new name.
  const struct {
    std::string path;
    ordered_json body;
  } routes[] = {
      {bible("cm-c"), {{"bible_id", a_bible}, {"novel_id", "cm-c"}}},
      {"/api/v1/novels/", {{"novel_id", "cm-a"}, {"title", "又一本"}, {"author", "作者"}}},
      {"/api/v1/novels/cm-c/chapters",
       {{"chapter_id", "cm-a-c1"}, {"number", 1}, {"title", "t"}, {"content", "c"}}},
      {bible("cm-a") + "/characters",
       {{"character_id", "c1"}, {"name", "重名"}, {"description", ""}}},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.path);
    const auto answer = call("POST", route.path, route.body);
    EXPECT_EQ(answer.status, 409) << answer.body.dump().substr(0, 300);
    // The wording is left open here; the detail just has to be text and not a list or null.
    EXPECT_TRUE(answer.body["detail"].is_string());
  }
  // The statuses alone do not prove that nothing moved, so the state is read back: cm-a keeps its
  // bible id and its one character under the first name, and cm-c has gained neither a bible nor a
  // chapter.
  const auto kept = call("GET", bible("cm-a"));
  EXPECT_EQ(kept.body["id"], a_bible);
  ASSERT_EQ(kept.body["characters"].size(), 1u);
  EXPECT_EQ(kept.body["characters"][0]["name"], "林舟");
  // Existence is asked through /status, because reading the bible of an existing book answers one
  // even when none was posted, as the read of cm-a did above.
  EXPECT_EQ(call("GET", bible("cm-c") + "/status").body["exists"], false);
  EXPECT_EQ(call("GET", "/api/v1/novels/cm-c/chapters/1").status, 404);
}

TEST_F(ClientMistakesTest, ValuesOutsideTheirSetNameTheAllowedOnes) {
  create_novel("cm-e");
  // Reading the bible first makes sure the book has one, so the two bible routes in the table are
  // refused for their value and not for a missing bible.
  ASSERT_EQ(call("GET", bible("cm-e")).status, 200);
  // The same wrong setting type is sent twice, once as a single setting and once inside a list.
  // The first is reported as body.setting_type, the second with its index as
  // body.world_settings.0.setting_type.
  const ordered_json magic = {
      {"setting_id", "s1"}, {"name", "灵根"}, {"description", ""}, {"setting_type", "magic"}};
  const ordered_json bulk_magic = {
      {"world_settings",
       {{{"id", "s1"}, {"name", "灵根"}, {"description", ""}, {"setting_type", "magic"}}}}};
  // The prefix of the expected field tells where the bad value sat: query, path or body. In the
  // fifth row the element and relation types are valid and just the importance is wrong, so the
  // report must go past the fields that pass.
  const struct {
    const char* method;
    std::string path;
    // Holds nullopt for the GET rows, whose bad value is in the address and which have no body to
    // send.
    std::optional<ordered_json> body;
    std::string field;
    // One allowed value is enough to show that the message lists the set, and it leaves the
    // wording and order of the list free to change.
    std::string allowed;  // a member the message names
  } routes[] = {
      {"GET", "/api/v1/chapters/node-x/elements?element_type=bogus", std::nullopt,
       "query.element_type", "character"},
      {"GET", "/api/v1/chapters/elements/bogus/x/chapters", std::nullopt, "path.element_type",
       "organization"},
      // Fault: a link with an unknown type was answered 400 in English.
      {"POST", "/api/v1/chapters/node-x/elements",
       ordered_json{{"element_type", "bogus"}, {"element_id", "e"}, {"relation_type", "appears"}},
       "body.element_type", "event"},
      {"PUT", "/api/v1/chapters/node-x/elements",
       ordered_json{
           {"elements",
            {{{"element_type", "item"}, {"element_id", "e"}, {"relation_type", "hides"}}}}},
       "body.elements.0.relation_type", "occurs"},
      {"POST", "/api/v1/chapters/node-x/elements",
       ordered_json{{"element_type", "item"},
                    {"element_id", "e"},
                    {"relation_type", "uses"},
                    {"importance", "huge"}},
       "body.importance", "minor"},
      {"POST", bible("cm-e") + "/world-settings", magic, "body.setting_type", "rule"},
      {"PUT", bible("cm-e"), bulk_magic, "body.world_settings.0.setting_type", "location"},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(std::string(route.method) + " " + route.path);
    const auto answer = call(route.method, route.path, route.body);
    // Status and shape are asserted before details[0] is read, because indexing a JSON value that
    // is not an array throws and would hide the answer's text.
    ASSERT_EQ(answer.status, 422) << answer.body.dump().substr(0, 300);
    ASSERT_TRUE(answer.body["details"].is_array()) << answer.body.dump().substr(0, 300);
    EXPECT_EQ(answer.body["details"][0]["field"], route.field);
    EXPECT_NE(answer.body["details"][0]["message"].get<std::string>().find(route.allowed),
              std::string::npos);
  }
  // Both bible routes tried to store the setting 灵根, so an empty list shows that neither the
  // single create nor the bulk update kept it.
  EXPECT_TRUE(call("GET", bible("cm-e")).body["world_settings"].empty());
}

TEST_F(ClientMistakesTest, OtherRequestMistakesAndMissingServices) {
  // With chapter 1 stored the next number is 2, so 3 leaves a gap. The expected message names both
  // the refused number and the one to use.
  create_novel("cm-r");
  add_chapter("cm-r", 1, "正文");
  // A number that is not the next one answered 422: an append refused is
  // 404 with its message, as for a book that does not exist.
  expect_refusal(
      call(
          "POST", "/api/v1/novels/cm-r/chapters",
          ordered_json{{"chapter_id", "cm-r-c3"}, {"number", 3}, {"title", "t"}, {"content", "c"}}),
      404, "第 3 章无法创建：章节号必须连续，本书下一章应为第 2 章，请改用这个章号后重试");
  // The model review is installed at start: keyless, the sample review answers.
  const auto reviewed = call("POST", "/api/v1/novels/cm-r/chapters/1/review");
  EXPECT_EQ(reviewed.status, 200) << reviewed.body.dump();
  EXPECT_EQ(reviewed.body["chapter_number"], 1);
}

// Fault: a message that names the client's value ended at a NUL inside it
// ("小说不存在: nu"), so the author could not tell which value was meant.
TEST_F(ClientMistakesTest, AMessageNamingAValueKeepsItWholeAcrossANul) {
  create_novel("cm-nul");
  // The length is given explicitly, because a string built from "\0" alone stops at the NUL and
  // comes out empty.
  const std::string nul("\0", 1);
  const std::string structure = "/api/v1/novels/cm-nul/structure";
  // In a path the NUL is written as %00; in a body it is a real character inside the string. The
  // expected texts are joined from pieces around nul for the same reason nul has a length: a
  // literal with the NUL inside would end there. So "nu%00ll" must come back as nu, NUL, ll.
  const struct {
    const char* method;
    std::string path;
    std::optional<ordered_json> body;
    // Kept per row because the refusals differ: a missing book, node, prop, checkpoint or ledger
    // entry is 404, while an invalid node type and a rollback to an unknown snapshot are 400.
    int status;
    std::string detail;
  } routes[] = {
      {"PUT", "/api/v1/novels/nu%00ll/chapters/1/micro-beats",
       ordered_json{{"micro_beats", ordered_json::array({{{"description", "拔剑"}}})}}, 404,
       "小说不存在: nu" + nul + "ll"},
      {"POST", structure + "/nodes",
       ordered_json{{"node_type", "sc" + nul + "ene"}, {"number", 1}, {"title", "场"}}, 400,
       "结构节点类型“sc" + nul +
           "ene”无效，请选择部（part）、卷（volume）、幕（act）或章（chapter）"},
      {"PUT", structure + "/nodes/no%00pe", ordered_json{{"title", "t"}}, 404,
       "结构节点不存在，请刷新结构树后重试: no" + nul + "pe"},
      {"GET", "/api/v1/novels/cm-nul/props/p%00q/events", std::nullopt, 404,
       "道具“p" + nul + "q”不在本书中，请刷新后重试"},
      {"POST", "/api/v1/novels/cm-nul/worldline/checkpoints/ab%00cd/checkout",
       ordered_json::object(), 404, "checkpoint 不存在: ab" + nul + "cd"},
      {"POST", "/api/v1/novels/cm-nul/snapshots/ab%00cd/rollback", std::nullopt, 400,
       "快照不存在：ab" + nul + "cd"},
      {"GET", "/api/v1/novels/cm-nul/foreshadow-ledger/ab%00cd", std::nullopt, 404,
       "潜台词条目“ab" + nul + "cd”不存在，可能已被删除，请刷新后重试"},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(std::string(route.method) + " " + route.path);
    const auto answer = call(route.method, route.path, route.body);
    EXPECT_EQ(answer.status, route.status) << answer.body.dump().substr(0, 300);
    // Both sides are compared by length and not up to the first NUL, so a text cut short at the
    // NUL fails here.
    EXPECT_EQ(answer.body["detail"], route.detail);
    // The same text is sent under two keys, and both have to keep the value whole.
    EXPECT_EQ(answer.body["message"], route.detail);
  }
}

// Fault: the evolution gate read a chapter number past what it holds
// wrapped (4294967297 as chapter 1) and checked that chapter; it checked
// chapters 0 and -1 as well, which no book has.
TEST_F(ClientMistakesTest, AChapterNumberPastItsRangeIsRefusedNotWrapped) {
  create_novel("cm-big");
  // 4294967297 is 2^32 + 1, so its low 32 bits read as chapter 1. The next two lie one step
  // outside the 32-bit signed range, above and below. -1 and 0 fit the type but are no chapter
  // numbers. The list is long long so that the test itself does not cut the values before sending
  // them.
  for (const long long number : {4294967297LL, 2147483648LL, -2147483649LL, -1LL, 0LL}) {
    SCOPED_TRACE(number);
    const auto answer = call("POST", "/api/v1/novels/cm-big/evolution/gate",
                             ordered_json{{"chapter_number", number}});
    EXPECT_EQ(answer.status, 422) << answer.body.dump().substr(0, 300);
    // The field is checked as well as the status, so a 422 raised for some other reason does not
    // pass.
    EXPECT_EQ(answer.body["details"][0]["field"], "body.chapter_number");
  }
}

// Fault: without a key, the reader simulation answered 502 and the tension
// slingshot a schema failure: the mock answered their prompts in another
// node's shape (the slingshot's node arrives as one text through the plain
// client, the reader prompt is no node at all).
TEST_F(ClientMistakesTest, KeylessAnalysesGetTheMocksSampleInTheirOwnShape) {
  create_novel("cm-keyless");
  // The chapter is stored with text first, because the two analyses below are asked about chapter
  // 1 of this book.
  add_chapter("cm-keyless", 1, "林舟推开门，风雪扑面。");
  const auto simulated = call("POST", "/api/v1/reader/novels/cm-keyless/chapters/1/simulate");
  EXPECT_EQ(simulated.status, 200) << simulated.body.dump().substr(0, 300);
  const auto slingshot = call("POST", "/api/v1/novels/cm-keyless/writer-block/tension-slingshot",
                              ordered_json{{"novel_id", "cm-keyless"}, {"chapter_number", 1}});
  EXPECT_EQ(slingshot.status, 200) << slingshot.body.dump().substr(0, 300);
  // A 200 alone would not show whose sample was used. The entry in missing_elements is the
  // placeholder text for this analysis, so it shows that the reply arrived in the shape the
  // slingshot reads.
  EXPECT_EQ(slingshot.body["missing_elements"], ordered_json::array({"示例：待配置模型后分析"}))
      << slingshot.body.dump().substr(0, 300);
}

// The domain's own refusals of a missing record, a repeated id or a value
// outside a list reached the page in English ("Bible with id 'for novel k3'
// not found", "'main' is not a valid StorylineType"): each says it in Chinese.
bool has_cjk(const std::string& text) {
  // Every ideograph of the basic block is three bytes from E4 B8 80 to E9 BE A5.
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    // The cast is needed because char may be signed: the byte 0xE4 would then read as -28 and
    // never reach the lower bound.
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte alone decides. Continuation bytes run from 80 to BF and cannot be mistaken for
    // one, and full-width punctuation does not count: the colon ： starts with EF and the quote “
    // with E2.
    if (lead >= 0xE4 && lead <= 0xE9) return true;
  }
  // Text shorter than three bytes ends here too. The loop adds 2 to the index instead of taking 2
  // from the size, which would wrap on an empty string. An answer with no message therefore fails
  // the language check.
  return false;
}

// Runs a long table of refusals against one prepared book and checks two things for each: the
// status, and that the message is Chinese with no English phrase left in it.
TEST_F(ClientMistakesTest, RefusalsOfMissingRepeatedOrUnlistedValuesAreInChinese) {
  create_novel("tx-a");
  add_chapter("tx-a", 1, "林舟推开门。");
  // The content is blank on purpose: the review rows for chapter 2 expect 400 for a chapter that
  // exists but has nothing to review, against 404 for chapter 9, which does not exist.
  add_chapter("tx-a", 2, "   ");
  const std::string book = "/api/v1/novels/tx-a";
  // Within this test the name hides the fixture's helper function bible(), so paths are built by
  // appending to this string.
  const std::string bible = "/api/v1/bible/novels/tx-a/bible";
  // This character and the ledger entry after it are the stored records whose ids, tx-c1 and
  // fsw-1, are repeated in the table. Without them those rows would create records instead of
  // being refused.
  ASSERT_EQ(call("POST", bible + "/characters",
                 ordered_json{{"character_id", "tx-c1"}, {"name", "林舟"}, {"description", ""}})
                .status,
            200);
  ASSERT_EQ(call("POST", book + "/foreshadow-ledger",
                 ordered_json{{"entry_id", "fsw-1"},
                              {"chapter", 1},
                              {"character_id", "tx-c1"},
                              {"question", "为何？"}})
                .status,
            201);

  // All rows share the book tx-a, so a row that got through could change what a later one meets.
  // Chapters 1 and 2 exist, which makes 3 the next number: the row with the taken id tx-a-c1 uses
  // 3, so that its id is the one fault, and the row with number 5 uses a new id, so that its
  // number is.
  const struct {
    const char* method;
    std::string path;
    std::optional<ordered_json> body;
    // The status belongs to the route and not to the kind of mistake: a repeated character or
    // chapter id is 409, while a repeated ledger entry id is 400.
    int status;
  } cases[] = {
      {"GET", "/api/v1/bible/novels/tx-none/bible", std::nullopt, 404},
      {"POST", "/api/v1/bible/novels/tx-none/bible/style-notes",
       ordered_json{{"note_id", "s"}, {"category", "c"}, {"content", "x"}}, 404},
      {"POST", bible + "/characters",
       ordered_json{{"character_id", "tx-c1"}, {"name", "乙"}, {"description", ""}}, 409},
      {"GET", "/api/v1/novels/tx-none/statistics", std::nullopt, 404},
      {"PUT", "/api/v1/novels/tx-a/chapters/9", ordered_json{{"content", "x"}}, 404},
      {"DELETE", book + "/foreshadow-ledger/zz1", std::nullopt, 404},
      {"GET", book + "/foreshadow-ledger/zz1", std::nullopt, 404},
      {"POST", book + "/foreshadow-ledger",
       ordered_json{{"entry_id", "fsw-1"},
                    {"chapter", 1},
                    {"character_id", "tx-c1"},
                    {"question", "又为何？"}},
       400},
      {"POST", book + "/storylines",
       ordered_json{{"storyline_type", "main"},
                    {"estimated_chapter_start", 1},
                    {"estimated_chapter_end", 2}},
       400},
      {"PATCH", book + "/confluence-points/nope", ordered_json{{"resolved", true}}, 404},
      {"DELETE", book + "/confluence-points/nope", std::nullopt, 404},
      {"POST", book + "/confluence-points",
       ordered_json{{"source_storyline_id", "a"},
                    {"target_storyline_id", "b"},
                    {"target_chapter", 1},
                    {"merge_type", "merge"}},
       422},
      {"GET", "/api/v1/beat-sheets/tx-a-c1", std::nullopt, 404},
      // Route groups that worded their own refusals in English.
      {"GET", "/api/v1/novels/tx-none", std::nullopt, 404},
      {"GET", "/api/v1/novels/tx-none/ai-traces", std::nullopt, 404},
      {"GET", "/api/v1/novels/tx-none/chronicles", std::nullopt, 404},
      {"GET", "/api/v1/novels/tx-none/workbench-context", std::nullopt, 404},
      {"GET", "/api/v1/novels/tx-none/monitor/voice-drift", std::nullopt, 404},
      {"GET", "/api/v1/novels/tx-none/worldline/graph", std::nullopt, 404},
      {"GET", book + "/worldline/checkpoints/none", std::nullopt, 404},
      {"PUT", book + "/worldline/branches/none", ordered_json::object(), 404},
      {"GET", book + "/snapshots/none", std::nullopt, 404},
      {"POST", book + "/checkpoints/none/rollback", std::nullopt, 404},
      {"GET", book + "/props/none", std::nullopt, 404},
      {"PUT", book + "/storylines/none", ordered_json{{"name", "x"}}, 404},
      {"GET", book + "/plot-arc", std::nullopt, 404},
      {"GET", book + "/chapters/9", std::nullopt, 404},
      {"GET", book + "/sandbox/character/ghost/anchor", std::nullopt, 404},
      {"GET", book + "/narrative-engine/persona-voice/ghost", std::nullopt, 404},
      {"GET", book + "/entities/nobody/state?chapter=1", std::nullopt, 404},
      {"PUT", bible,
       ordered_json{{"locations", ordered_json::array({{{"id", "a"},
                                                        {"name", "甲"},
                                                        {"description", ""},
                                                        {"location_type", ""},
                                                        {"parent_id", "ghost"}}})}},
       400},
      {"POST", book + "/chapters/9/review", std::nullopt, 404},
      {"POST", book + "/chapters/2/review", std::nullopt, 400},
      {"POST", book + "/chapters/2/review-ai", ordered_json{{"save", false}}, 400},
      {"POST", "/api/v1/chapter-reviews/tx-a/chapters/9", std::nullopt, 404},
      {"POST", book + "/chapters",
       ordered_json{{"chapter_id", "tx-a-c1"}, {"number", 3}, {"title", "t"}, {"content", "c"}},
       409},
      {"POST", book + "/chapters",
       ordered_json{{"chapter_id", "tx-x"}, {"number", 5}, {"title", "t"}, {"content", "c"}}, 404},
      {"POST", book + "/structure/nodes",
       ordered_json{{"node_type", "scene"}, {"number", 1}, {"title", "场"}}, 400},
      {"POST", book + "/structure/nodes",
       ordered_json{
           {"node_type", "volume"}, {"number", 1}, {"title", "卷"}, {"parent_id", "ghost"}},
       404},
      {"POST", book + "/hosted-write-stream", ordered_json{{"from_chapter", 5}, {"to_chapter", 4}},
       400},
      {"GET", book + "/evolution/snapshots/9", std::nullopt, 404},
      {"POST", book + "/evolution/conflicts/none/resolve", ordered_json::object(), 404},
      {"POST", "/api/v1/bible/novels/tx-none/generate?stage=locations", std::nullopt, 404},
      {"GET", "/api/stats/book/tx-none", std::nullopt, 404},
      {"GET", "/api/v1/llm-control/prompts/nope", std::nullopt, 404},
      {"GET", "/api/v1/llm-control/prompts/nope/versions", std::nullopt, 404},
      {"GET", "/api/v1/llm-control/prompts/versions/nope", std::nullopt, 404},
      {"GET", "/api/v1/llm-control/prompts/nope/bindings", std::nullopt, 404},
      // Domain checks, the AI session, the writer-block and the HTTP layer
      // that still answered in English.
      {"POST", bible + "/world-settings",
       ordered_json{
           {"setting_id", "w1"}, {"name", "  "}, {"description", "d"}, {"setting_type", "item"}},
       400},
      {"POST", bible + "/locations",
       ordered_json{
           {"location_id", "l9"}, {"name", " "}, {"description", ""}, {"location_type", "城"}},
       400},
      {"POST", book + "/writer-block/tension-slingshot",
       ordered_json{{"novel_id", "tx-b"}, {"chapter_number", 1}}, 400},
      {"GET", "/api/v1/ai-invocations/missing", std::nullopt, 404},
      {"POST", book + "/chapters/1/drafts",
       ordered_json{{"content", "没存的字"}, {"chapter_id", "tx-a-c2"}}, 409},
      {"GET", "/api/v1/no-such-route/", std::nullopt, 404},
      {"DELETE", book + "/chapters/1/drafts", std::nullopt, 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const auto answer = call(c.method, c.path, c.body);
    // A soft check, so the wording below is still tested when the status is off, and the remaining
    // rows still run.
    EXPECT_EQ(answer.status, c.status) << answer.body.dump();
    // The bare 404 of a service path says it as "error".
    const std::string detail = answer.body.value("detail", answer.body.value("error", ""));
    // The text comes from "detail", then from "error", and is empty when the answer has neither.
    // An empty text holds no ideograph, so a refusal that says nothing fails.
    EXPECT_TRUE(has_cjk(detail)) << detail;
    // The check above passes as soon as one ideograph is found, so a half-translated message would
    // slip through it. These fragments catch the rest. The search minds case, which is why "not
    // found" and "Not Found" are both listed, and "_not_" catches words joined by underscores.
    for (const char* english :
         {"not found", "already exists", "is not a valid", "with id '", "must be", "detected",
          "Internal server error", "Invalid ", "has no ", "is empty", "Cannot ", "cannot be",
          "Not Found", "Not Allowed", "does not match", "_not_"}) {
      EXPECT_EQ(detail.find(english), std::string::npos) << detail;
    }
  }
}

// "Beat sheet deleted" was also the answer for a chapter that had none.
TEST_F(ClientMistakesTest, DeletingABeatSheetSaysWhetherThereWasOne) {
  create_novel("tx-bs");
  add_chapter("tx-bs", 1, "正文");
  // Asserted, because the first delete below has to find a stored sheet for its message to mean
  // anything.
  ASSERT_EQ(call("POST", "/api/v1/beat-sheets/generate",
                 ordered_json{{"chapter_id", "tx-bs-c1"}, {"outline", "夜渡"}})
                .status,
            200);
  const auto deleted = call("DELETE", "/api/v1/beat-sheets/tx-bs-c1");
  EXPECT_EQ(deleted.status, 200);
  // The whole body is compared, so an extra key fails the test. ordered_json also compares the
  // order of the keys.
  EXPECT_EQ(deleted.body, ordered_json({{"success", true}, {"message", "节拍表已删除"}}));
  // The same request again, now with nothing left to delete. It still succeeds with 200, so the
  // message is the one sign that tells the two cases apart.
  const auto none = call("DELETE", "/api/v1/beat-sheets/tx-bs-c1");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, ordered_json({{"success", true}, {"message", "本章没有节拍表，无需删除"}}));
}

}  // namespace
