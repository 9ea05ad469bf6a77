// The character scheduler on the real program: the built-in ranking of a
// given cast, the kernel's plan for a book, and the bad inputs.

#include "common/text/code_points.h"
#include "infrastructure/persistence/database/sqlite_connection.h"
#include "manuscript_http_fixture.h"

namespace {

using nlohmann::ordered_json;

constexpr const char* kSchedule = "/api/v1/character-scheduler/schedule";

// The default activity of 5 keeps a character outside the range of 0 and 1 that counts as just
// appeared, so a test that leaves it out gets no continuity line for that character.
ordered_json cast_member(const std::string& id, const std::string& name,
                         const std::string& importance, int activity = 5) {
  return ordered_json{
      {"id", id}, {"name", name}, {"importance", importance}, {"activity_count", activity}};
}

// Keeps the order of the list, so comparing its result checks the ranking as well as the
// membership. Each element must carry a string under "name"; get throws on any other type.
std::vector<std::string> names_of(const ordered_json& list) {
  std::vector<std::string> names;
  for (const auto& one : list) names.push_back(one["name"].get<std::string>());
  return names;
}

class CharacterSchedulerRoutesTest : public ManuscriptHttpTest {};

// A mentioned background character goes before an unmentioned protagonist;
// the third is cut by the limit and says why.
TEST_F(CharacterSchedulerRoutesTest, MentionedCharactersLeadTheQueue) {
  // The mentioned character comes last in the input and has the lowest importance, so neither
  // input order nor importance could put 阿青 first. The limit of 2 then leaves one place, which the
  // protagonist 林舟 takes before the major 老周.
  const ordered_json body = {
      {"outline", "阿青在码头等船。"},
      {"max_characters", 2},
      {"characters",
       {cast_member("c1", "林舟", "protagonist"), cast_member("c2", "老周", "major"),
        cast_member("c3", "阿青", "background")}}};
  const auto answer = call("POST", kSchedule, body);
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  EXPECT_EQ(names_of(answer.body["selected_characters"]),
            (std::vector<std::string>{"阿青", "林舟"}));
  EXPECT_EQ(names_of(answer.body["rejected_characters"]), (std::vector<std::string>{"老周"}));
  const auto& first = answer.body["selected_characters"][0];
  EXPECT_EQ(first["is_mentioned"], true);
  EXPECT_EQ(first["is_selected"], true);
  // The reason has to be JSON null for a selected character; an empty string would not compare
  // equal to nullptr.
  EXPECT_EQ(first["reject_reason"], nullptr);
  const auto& cut = answer.body["rejected_characters"][0];
  EXPECT_EQ(cut["is_selected"], false);
  EXPECT_EQ(cut["reject_reason"], "超出最大角色数限制(2)");
  // The 3 given characters split into 2 selected and 1 rejected. The mention line stays at 0
  // although 阿青 is flagged as mentioned, so it is not a count of those flags. The last line is
  // built from the same answer's total_tokens, which checks that the two agree without fixing the
  // estimate.
  EXPECT_EQ(answer.body["scheduling_log"],
            (ordered_json{"输入角色: 3", "大纲提及: 0", "选中角色: 2", "拒绝角色: 1",
                          "估算Token: " + std::to_string(answer.body["total_tokens"].get<int>())}));
}

// Ties of importance go to the busier character, then input order; an
// unknown importance ranks with "background"; a name in mentioned_names
// counts as mentioned even when the outline lacks it.
TEST_F(CharacterSchedulerRoutesTest, RanksByImportanceThenActivity) {
  struct Case {
    const char* label;
    ordered_json characters;
    // A braced single string such as {"乙"} builds a JSON array of one name, not a bare string.
    ordered_json mentioned;
    std::vector<std::string> expected;
  };
  // In the first row 乙 and 丙 tie at 9 and keep input order, and 甲 with 1 goes last. In the second,
  // "Minor" with a capital still ranks as minor: 丙 leads with activity 0, while "villain" and
  // "background" tie at 3 and stay in input order.
  const Case kCases[] = {
      {"activity breaks a tie",
       {cast_member("a", "甲", "minor", 1), cast_member("b", "乙", "minor", 9),
        cast_member("c", "丙", "minor", 9)},
       ordered_json::array(),
       {"乙", "丙", "甲"}},
      {"unknown importance is background, input order kept",
       {cast_member("a", "甲", "villain", 3), cast_member("b", "乙", "background", 3),
        cast_member("c", "丙", "Minor", 0)},
       ordered_json::array(),
       {"丙", "甲", "乙"}},
      {"mentioned_names lead",
       {cast_member("a", "甲", "protagonist"), cast_member("b", "乙", "background")},
       ordered_json{"乙"},
       {"乙", "甲"}},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.label);
    // The outline names nobody from the cast, so a mention can come from mentioned_names alone. No
    // max_characters is sent, and the default has to leave room for all three characters or the
    // empty rejected list below fails.
    const auto answer = call("POST", kSchedule,
                             ordered_json{{"outline", "夜里下雨。"},
                                          {"characters", row.characters},
                                          {"mentioned_names", row.mentioned}});
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    EXPECT_EQ(names_of(answer.body["selected_characters"]), row.expected);
    EXPECT_EQ(answer.body["rejected_characters"], ordered_json::array());
  }
}

// The context lists the selected characters; optional lines only when set,
// the continuity line for one who just appeared (activity 0 or 1).
TEST_F(CharacterSchedulerRoutesTest, ContextCarriesTheCharacterLines) {
  // Activity 0 puts 甲 in the just-appeared range, while 乙 gets 2, the first value past it.
  // Together they check the upper edge of the continuity rule.
  ordered_json fresh = cast_member("a", "甲", "major", 0);
  fresh["mental_state"] = "ANXIOUS";
  fresh["mental_state_reason"] = "丢了信";
  fresh["verbal_tic"] = "罢了";
  const auto answer =
      call("POST", kSchedule,
           ordered_json{{"outline", "雨夜。"},
                        {"characters", {fresh, cast_member("b", "乙", "minor", 2)}}});
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  // The description line shows the importance, since no description was sent. 乙 was given no
  // mental state and still gets NORMAL, but the reason and verbal tic lines are left out for that
  // character. The text is compared whole, so blank lines and order count too.
  const std::string expected =
      "【角色设定约束】\n"
      "角色：甲\n描述：major\n心理状态：ANXIOUS\n心理原因：丢了信\n口头禅：罢了\n"
      "[连续性约束] 甲 刚在上一章出场，需保持人设一致性。\n\n"
      "角色：乙\n描述：minor\n心理状态：NORMAL\n\n";
  EXPECT_EQ(answer.body["generated_context"], expected);
  // The estimate is a quarter of the code points, rounded down. Counting bytes would give a far
  // larger number, because a Chinese character takes three bytes in UTF-8.
  EXPECT_EQ(answer.body["total_tokens"],
            static_cast<int>(vellumor::text::code_point_length(expected) / 4));
  EXPECT_EQ(answer.body["selected_characters"][0]["is_recently_appeared"], true);
  EXPECT_EQ(answer.body["selected_characters"][1]["is_recently_appeared"], false);
}

TEST_F(CharacterSchedulerRoutesTest, BadInputsAreRefusedWithTheField) {
  const ordered_json cast = {cast_member("a", "甲", "major")};
  struct Case {
    ordered_json body;
    const char* field;
  };
  // Starts from a valid body and adds or replaces one key, so a refusal can be traced to that key
  // alone.
  const auto with = [&](const char* key, ordered_json value) {
    ordered_json body = {{"outline", "大纲"}, {"characters", cast}};
    body[key] = std::move(value);
    return body;
  };
  // The limits are tried with a value on either side: 0 and 16 characters, 499 and 15001 tokens.
  // 2.5 must be refused rather than cut to 2, which another test sends as a valid limit. Errors
  // inside the cast carry the element's index, as in body.characters.0.id.
  const Case kCases[] = {
      {{{"characters", cast}}, "body.outline"},
      {{{"outline", "大纲"}}, "body.characters"},
      {with("outline", " \n "), "body.outline"},
      {with("characters", {{{"name", "甲"}, {"importance", "major"}}}), "body.characters.0.id"},
      {with("characters", {{{"id", "a"}, {"importance", "major"}}}), "body.characters.0.name"},
      {with("characters", {{{"id", "a"}, {"name", "甲"}}}), "body.characters.0.importance"},
      {with("max_characters", 0), "body.max_characters"},
      {with("max_characters", 16), "body.max_characters"},
      {with("current_chapter", 0), "body.current_chapter"},
      {with("max_tokens", 499), "body.max_tokens"},
      {with("max_tokens", 15001), "body.max_tokens"},
      {with("max_characters", 2.5), "body.max_characters"},
      {with("characters",
            {{{"id", "a"}, {"name", "甲"}, {"importance", "major"}, {"activity_count", "多"}}}),
       "body.characters.0.activity_count"},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.body.dump());
    expect_refusal(call("POST", kSchedule, row.body), 422, row.field);
  }
}

// With a book the kernel plans from its bible: nothing rejected, the log
// ends with the route's mark, and no cast row is stored.
TEST_F(CharacterSchedulerRoutesTest, BookCastIsPlannedByTheKernelWithoutStoring) {
  create_novel("n-sched");
  // Dividing the status by 100 keeps its class, so 200 and 201 both pass as 2.
  const auto bible = call("POST", "/api/v1/bible/novels/n-sched/bible",
                          ordered_json{{"bible_id", "n-sched-bible"}, {"novel_id", "n-sched"}});
  ASSERT_EQ(bible.status / 100, 2) << bible.body.dump();
  const auto added =
      call("POST", "/api/v1/bible/novels/n-sched/bible/characters",
           ordered_json{{"character_id", "c1"}, {"name", "林舟"}, {"description", "主角，老船夫"}});
  ASSERT_EQ(added.status / 100, 2) << added.body.dump();

  // 路人 is in the given cast but not in the bible, and 林舟 is in the bible but not in the given
  // cast. The names in the answer therefore show which source was used.
  const auto answer = call("POST", kSchedule,
                           ordered_json{{"novel_id", "n-sched"},
                                        {"outline", "林舟在渡口等信。"},
                                        {"current_chapter", 3},
                                        {"characters", {cast_member("x", "路人", "major")}}});
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  EXPECT_EQ(answer.body["rejected_characters"], ordered_json::array());
  // The log must hold something before back() is called, which is undefined on an empty array.
  ASSERT_FALSE(answer.body["scheduling_log"].empty());
  EXPECT_EQ(answer.body["scheduling_log"].back(), "kernel_route=character-scheduler");
  for (const auto& one : answer.body["selected_characters"]) {
    EXPECT_NE(one["name"], "路人") << "the given cast is not used with a book";
    EXPECT_EQ(one["is_selected"], true);
  }
  ASSERT_EQ(names_of(answer.body["selected_characters"]), (std::vector<std::string>{"林舟"}));
  EXPECT_EQ(answer.body["selected_characters"][0]["is_mentioned"], true);
  // Reads the program's own database file directly, since the answer cannot show what was stored.
  // The count has no WHERE clause, so a row for any book in this database would fail it.
  auto db = vellumor::persistence::SqliteConnection::open(
      (backend_->data_dir() / "vellumor.db").string(), 5000);
  const auto row = db->execute("SELECT COUNT(*) AS n FROM chapter_elements").fetchone();
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->at("n").get<int>(), 0);
}

}  // namespace
