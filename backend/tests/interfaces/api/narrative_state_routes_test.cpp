// The cast scheduling, character profile, memory-atom and sandbox routes of
// the real backend program, with a model endpoint on loopback.

#include <chrono>
#include <thread>

#include "application/memory/legacy_memory_importer.h"
#include "domain/character_state/character_state.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/repositories/sqlite_character_state_repository.h"
#include "infrastructure/persistence/repositories/sqlite_narrative_memory_repository.h"
#include "model_http_fixture.h"

namespace {

using nlohmann::ordered_json;
namespace persistence = vellumor::persistence;

// Drives the real backend program over HTTP and checks its answers against rows read straight from
// its SQLite database. A test usually creates a book under its own id, seeds what no route offers
// by writing to the database directly, then calls the routes and compares status, body and row
// counts. Because counts filter on that book id, rows of one test do not disturb another. Route
// writes may land after the answer, so positive counts are polled, while refusals are checked by a
// count that stays at zero. The dialogue tests also set the model's reply beforehand and inspect
// the prompt that reached it.
std::string percent_encoded(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: UTF-8 bytes of Chinese text are 0x80 or above, and as negative
  // chars they would be invalid for isalnum and would index before kHex.
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0) {
      out += static_cast<char>(c);
    } else {
      // Each remaining byte becomes three characters, high half first: 林 is the bytes E6 9E 97 and
      // turns into %E6%9E%97. Punctuation such as a hyphen is escaped too, which decodes to the
      // same text.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Helpers shared by the tests that need a scripted model. Every id made here starts with the book
// id, so a test can name its rows without looking them up: book "ns-cast" gets the character
// "ns-cast-hero" and the chapter node "ns-cast-n1".
class NarrativeStateRoutesTest : public ModelHttpTest {
 protected:
  static std::string novel(const std::string& id) { return "/api/v1/novels/" + id; }

  // A book with a bible of two characters and chapter nodes 1 and 2.
  static void book(const std::string& id) {
    create_novel(id);
    const std::string bible = "/api/v1/bible/novels/" + id + "/bible";
    // This read has to come before the characters are posted. It is the only step between creating
    // the book and using its bible; a book created without it is answered further down as having
    // no bible.
    ASSERT_EQ(call("GET", bible).status, 200);
    ASSERT_EQ(
        call("POST", bible + "/characters",
             ordered_json{
                 {"character_id", id + "-hero"}, {"name", "林夜"}, {"description", "本书主角"}})
            .status,
        200);
    ASSERT_EQ(call("POST", bible + "/characters",
                   ordered_json{
                       {"character_id", id + "-friend"}, {"name", "沈秋"}, {"description", "配角"}})
                  .status,
              200);
    // Held until the function returns, so that both the inserts and the commit below run under it.
    persistence::SqliteWritesBypass direct;
    for (int number : {1, 2}) {
      // For book "ns-cast" and number 1 this stores id "ns-cast-n1", title 第1章 and order_index 1.
      // The cast test later counts slots by exactly this id, so the "-n" pattern must not change
      // alone.
      db().get_connection().execute(
          "INSERT INTO story_nodes (id, novel_id, node_type, number, title, order_index) VALUES "
          "(?, ?, 'chapter', ?, ?, ?)",
          nlohmann::json::array({id + "-n" + std::to_string(number), id, number,
                                 "第" + std::to_string(number) + "章", number}));
    }
    // Other connections to the database cannot see the inserted nodes until this commit, so it
    // must precede the route calls that rely on them.
    db().get_connection().commit();
  }

  static long long rows(const std::string& sql, const nlohmann::json& params) {
    // The query must name its count "n". An aggregate without GROUP BY yields one row even when
    // nothing matches, so there is a row to dereference here.
    return db().fetch_one(sql, params)->at("n").get<long long>();
  }
  // The route's writes go through the single writer after the answer: the
  // count once it reaches `expected`, or the last one read (at most ~10 s).
  static long long rows_once(long long expected, const std::string& sql,
                             const nlohmann::json& params) {
    long long seen = rows(sql, params);
    // The first read happens before the loop, so a count that is already right costs no wait. The
    // limit is 200 rounds of 50 ms, or 10 seconds of sleep.
    for (int attempt = 0; attempt < 200 && seen != expected; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      seen = rows(sql, params);
    }
    // After a timeout this is the real count rather than an error, so the caller's EXPECT_EQ
    // prints what was found.
    return seen;
  }
};

TEST_F(NarrativeStateRoutesTest, ScheduleSuggestsAndApplyWritesEachSlotOnce) {
  book("ns-cast");
  const std::string path = novel("ns-cast") + "/cast/schedule";
  const auto suggested =
      call("POST", path, ordered_json{{"chapter_number", 1}, {"outline", "沈秋在雨夜等林夜。"}});
  ASSERT_EQ(suggested.status, 200) << suggested.body.dump();
  ASSERT_EQ(suggested.body["cast"].size(), 2u);
  EXPECT_EQ(suggested.body["cast"][0]["name"], "林夜");
  EXPECT_EQ(suggested.body["cast"][0]["importance"], "major");
  EXPECT_EQ(suggested.body["cast"][0]["scene_function"], "conflict");
  const std::string context = suggested.body["generated_context"];
  // rfind with position 0 can match only at the start, so this is a prefix test: the lock section
  // must open the context and 林夜 must be its first entry, although the outline names 沈秋 first.
  EXPECT_EQ(context.rfind("【T0_CHARACTER_LOCK｜本章绝对锁定角色】\n- 林夜", 0), 0u) << context;
  EXPECT_NE(context.find("【T1_CHARACTER_CONTEXT｜本章参与角色】\n- 沈秋"), std::string::npos);
  const auto count_slots = [] {
    return rows("SELECT COUNT(*) AS n FROM chapter_elements WHERE chapter_id = ?",
                nlohmann::json::array({"ns-cast-n1"}));
  };
  // The request above carried no mode, so it may suggest a cast but must leave the chapter without
  // slots.
  EXPECT_EQ(count_slots(), 0);
  // Only exactly "apply" writes.
  ASSERT_EQ(call("POST", path, ordered_json{{"chapter_number", 1}, {"mode", "Apply"}}).status, 200);
  EXPECT_EQ(count_slots(), 0);
  // The same apply is sent twice. Two characters must still give two rows after the second round;
  // appending instead would lead to four.
  for (int round = 0; round < 2; ++round) {
    const auto applied = call(
        "POST", path,
        ordered_json{{"chapter_number", 1}, {"outline", "沈秋在雨夜等林夜。"}, {"mode", "apply"}});
    ASSERT_EQ(applied.status, 200) << applied.body.dump();
    EXPECT_EQ(rows_once(2, "SELECT COUNT(*) AS n FROM chapter_elements WHERE chapter_id = ?",
                        nlohmann::json::array({"ns-cast-n1"})),
              2);
  }
  // Asked again without an outline or mode, the route must present the first cast member as
  // already stored rather than as a new suggestion.
  const auto stored = call("POST", path, ordered_json{{"chapter_number", 1}});
  EXPECT_EQ(stored.body["cast"][0]["is_new_suggestion"], false);

  // A zero chapter number and an absent one are refused alike, with the error located at the same
  // body field.
  expect_refusal(call("POST", path, ordered_json{{"chapter_number", 0}}), 422,
                 "body.chapter_number");
  expect_refusal(call("POST", path, ordered_json{{"outline", "x"}}), 422, "body.chapter_number");

  const auto profile = call("GET", novel("ns-cast") + "/characters/ns-cast-hero/narrative-profile");
  ASSERT_EQ(profile.status, 200) << profile.body.dump();
  EXPECT_EQ(profile.body["name"], "林夜");
  // The two applies above concerned the same chapter, so the hero's history holds one entry, not
  // two.
  EXPECT_EQ(profile.body["cast_history"].size(), 1u);
}

TEST_F(NarrativeStateRoutesTest, MemoryAtomsAreServedCalibratedAndARejectionOutlivesARebuild) {
  book("ns-mem");
  {
    // The inner block ends this object's life before the first HTTP call, so it covers only the
    // seeding.
    persistence::SqliteWritesBypass direct;
    vellumor::domain::CharacterState state;
    state.character_id = "ns-mem-hero";
    state.novel_id = "ns-mem";
    state.current_state_summary = "心有旧伤";
    state.last_updated_chapter = 2;
    persistence::SqliteCharacterStateRepository(db()).save(state);
    // The narrative sync mirrors a stored state into the atoms; reads do not.
    persistence::SqliteNarrativeMemoryRepository memory_store(db());
    vellumor::application::memory::NarrativeMemoryServiceImpl memory(memory_store);
    vellumor::application::memory::LegacyMemoryImporter(memory).import_character_state(
        "ns-mem", "ns-mem-hero", state);
    // Seeds the one atom with status "candidate". It belongs to chapter 2, the same chapter as the
    // state above, yet the candidate list for that chapter is expected to hold a single entry.
    db().get_connection().execute(
        "INSERT INTO memory_atoms (id, novel_id, entity_id, entity_type, memory_type, scope, "
        "source, status, "
        "payload_json, chapter_number, text_span, confidence) VALUES "
        "('atom-c', 'ns-mem', 'ns-mem-hero', 'character', 'fact', 'global', 'chapter_extract', "
        "'candidate', '{}', 2, '旧剑', 0.7)");
    db().get_connection().commit();
  }
  const auto projection = call("GET", novel("ns-mem") + "/characters/ns-mem-hero/projection");
  ASSERT_EQ(projection.status, 200) << projection.body.dump();
  EXPECT_EQ(projection.body["name"], "林夜");
  EXPECT_EQ(projection.body["current_state"]["summary"], "心有旧伤");
  EXPECT_NE(projection.body["context_locks"]["t0"].get<std::string>().find("当前状态:心有旧伤"),
            std::string::npos);

  const auto memory = call("GET", novel("ns-mem") + "/entities/ns-mem-hero/memory");
  ASSERT_EQ(memory.status, 200);
  EXPECT_EQ(memory.body["entity_id"], "ns-mem-hero");
  // The seeding code does not choose the id of the imported state atom, so it is found by its
  // memory_type.
  std::string state_atom;
  for (const auto& atom : memory.body["atoms"]) {
    if (atom["memory_type"] == "state") state_atom = atom["id"];
  }
  // Stops the test here because the id is pasted into the reject path later; an empty one would
  // address a different path.
  ASSERT_FALSE(state_atom.empty()) << memory.body.dump();

  const auto candidates = call("GET", novel("ns-mem") + "/chapters/2/memory-candidates");
  ASSERT_EQ(candidates.status, 200);
  EXPECT_EQ(candidates.body["chapter_number"], 2);
  ASSERT_EQ(candidates.body["candidates"].size(), 1u);
  expect_refusal(call("GET", novel("ns-mem") + "/chapters/0/memory-candidates"), 422,
                 "path.chapter_number");

  const auto calibrations = [] {
    return rows("SELECT COUNT(*) AS n FROM memory_calibration_actions WHERE novel_id = ?",
                nlohmann::json::array({"ns-mem"}));
  };
  expect_refusal(call("POST", novel("ns-mem") + "/memory-atoms/missing/confirm"), 404,
                 "memory atom not found");
  // atom-c does exist, but under ns-mem. Asked for through another book it must look exactly like
  // a missing atom.
  expect_refusal(call("POST", novel("other-book") + "/memory-atoms/atom-c/confirm"), 404,
                 "memory atom not found");
  expect_refusal(
      call("POST", novel("ns-mem") + "/memory-atoms/atom-c/confirm", ordered_json{{"note", 3}}),
      422, "body.note");
  // None of the three refused requests may leave a calibration record. This also fixes the
  // starting point for the count of 2 below.
  EXPECT_EQ(calibrations(), 0);

  // Promoting moves the atom from "candidate" to "confirmed"; there is no separate promoted status
  // in the answer.
  const auto confirmed =
      call("POST", novel("ns-mem") + "/memory-atoms/atom-c/promote", ordered_json{{"note", "留"}});
  ASSERT_EQ(confirmed.status, 200) << confirmed.body.dump();
  EXPECT_EQ(confirmed.body["ok"], true);
  EXPECT_EQ(confirmed.body["atom"]["status"], "confirmed");
  const auto rejected = call("POST", novel("ns-mem") + "/memory-atoms/" + state_atom + "/reject");
  ASSERT_EQ(rejected.status, 200);
  EXPECT_EQ(rejected.body["atom"]["status"], "rejected");
  // One promote and one reject make two recorded actions.
  EXPECT_EQ(rows_once(2, "SELECT COUNT(*) AS n FROM memory_calibration_actions WHERE novel_id = ?",
                      nlohmann::json::array({"ns-mem"})),
            2);

  // The projection is requested again between the rejection and the next read of the atoms, so
  // that a status reset by this request would show up.
  ASSERT_EQ(call("GET", novel("ns-mem") + "/characters/ns-mem-hero/projection").status, 200);
  for (const auto& atom :
       call("GET", novel("ns-mem") + "/entities/ns-mem-hero/memory").body["atoms"]) {
    if (atom["id"] == state_atom) {
      EXPECT_EQ(atom["status"], "rejected");
    }
  }
}

// A projection of a book that does not exist: refused as not found, with
// nothing stored under the unknown id.
TEST_F(NarrativeStateRoutesTest, AProjectionOfAMissingBookIsNotFoundAndStoresNothing) {
  const auto answer = call("GET", novel("ns-ghost") + "/characters/hero/projection");
  EXPECT_EQ(answer.status, 404) << answer.body.dump();
  EXPECT_EQ(answer.body["detail"], "小说不存在: ns-ghost");
  // SQL parameters can bind values but not table names, so the name is joined into the text from
  // this fixed list, while the book id stays bound.
  for (const char* table : {"memory_projections", "narrative_entities", "memory_atoms"}) {
    EXPECT_EQ(rows(std::string("SELECT COUNT(*) AS n FROM ") + table + " WHERE novel_id = ?",
                   nlohmann::json::array({"ns-ghost"})),
              0)
        << table;
  }
}

TEST_F(NarrativeStateRoutesTest, SandboxListsLinesReadsAnchorsAndGeneratesOneLine) {
  book("ns-box");
  {
    persistence::SqliteWritesBypass direct;
    persistence::SqliteNarrativeEventRepository events(db());
    // The tags decide what counts as dialogue: 对白 and 对话 both mark a line and its speaker, while
    // the third event has only 天气 and must be left out. The two lines also differ in their colon,
    // ASCII here and full-width in the next.
    events.append_event("ns-box", 1, "林夜: 走吧。", nlohmann::json::array(),
                        {"对白:林夜", "场景:雨夜"});
    events.append_event("ns-box", 2, "沈秋：好。", nlohmann::json::array(), {"对话:沈秋"});
    events.append_event("ns-box", 2, "一场雨", nlohmann::json::array(), {"天气"});
  }
  const std::string whitelist = novel("ns-box") + "/sandbox/dialogue-whitelist";
  const auto all = call("GET", whitelist);
  ASSERT_EQ(all.status, 200) << all.body.dump();
  // Two of the three events are dialogue. For the first, "林夜: 走吧。" is served without its speaker
  // prefix, and the tag 场景:雨夜 supplies the context 雨夜.
  EXPECT_EQ(all.body["total_count"], 2);
  EXPECT_EQ(all.body["dialogues"][0]["content"], "走吧。");
  EXPECT_EQ(all.body["dialogues"][0]["context"], "雨夜");
  // Chapter 2 holds two events, but the weather one is no dialogue, so one remains.
  EXPECT_EQ(call("GET", whitelist + "?chapter_number=2").body["total_count"], 1);
  EXPECT_EQ(call("GET", whitelist + "?speaker=" + percent_encoded("林夜")).body["total_count"], 1);
  expect_refusal(call("GET", whitelist + "?chapter_number=0"), 422, "query.chapter_number");

  const std::string anchor = novel("ns-box") + "/sandbox/character/ns-box-hero/anchor";
  const auto read = call("GET", anchor);
  ASSERT_EQ(read.status, 200);
  // Comparing the whole body makes an extra or missing field fail as well. It also pins the
  // defaults of a character created with only a name and description: NORMAL and two empty
  // strings.
  EXPECT_EQ(read.body, (ordered_json{{"character_id", "ns-box-hero"},
                                     {"character_name", "林夜"},
                                     {"mental_state", "NORMAL"},
                                     {"verbal_tic", ""},
                                     {"idle_behavior", ""}}));
  // This book's bible is deliberately never read or created, so lookups in it must report the
  // missing bible rather than the missing character. It is used again for the dialogue route
  // below.
  create_novel("ns-box-empty");
  expect_refusal(call("GET", novel("ns-box-empty") + "/sandbox/character/x/anchor"), 404,
                 "小说“ns-box-empty”还没有故事圣经，请先创建或生成故事圣经后再试");
  expect_refusal(call("GET", novel("ns-box") + "/sandbox/character/ghost/anchor"), 404,
                 "角色“ghost”不存在，可能已被删除，请刷新后重试");
  expect_refusal(call("PATCH", novel("ns-box") + "/sandbox/character/ghost/anchor",
                      ordered_json{{"verbal_tic", "哼"}}),
                 404, "角色“ghost”不存在，可能已被删除，请刷新后重试");
  // The tic stored here is needed later: the dialogue request sends none and must pick it up.
  const auto patched =
      call("PATCH", anchor, ordered_json{{"mental_state", "愤怒"}, {"verbal_tic", "罢了"}});
  ASSERT_EQ(patched.status, 200) << patched.body.dump();
  EXPECT_EQ(patched.body["verbal_tic"], "罢了");
  // Read back with a fresh request, which shows the change was kept and not merely echoed in the
  // PATCH answer.
  EXPECT_EQ(call("GET", anchor).body["mental_state"], "愤怒");

  const std::string generate = "/api/v1/novels/sandbox/generate-dialogue";
  const ordered_json ask{{"novel_id", "ns-box"},
                         {"character_id", "ns-box-hero"},
                         {"scene_prompt", "雨夜，沈秋拦住去路"}};
  // The scripted reply must be set before the request. It wraps the line in a code fence, a
  // speaker prefix and Chinese quotes, and all three have to be gone from the answer, leaving 走吧。
  answer_with("```json\n林夜：“走吧。”\n```");
  const auto line = call("POST", generate, ask);
  ASSERT_EQ(line.status, 200) << line.body.dump();
  EXPECT_EQ(line.body, (ordered_json{{"dialogue", "走吧。"}, {"character_name", "林夜"}}));
  const auto asked = server_->requests().back();
  const std::string sent = nlohmann::json::parse(asked.body).dump();
  EXPECT_NE(sent.find("沈秋"), std::string::npos)
      << "the scene's other character reaches the prompt";
  // The request body does not contain 罢了, so finding it here means it came from the anchor patched
  // above.
  EXPECT_NE(sent.find("罢了"), std::string::npos)
      << "the stored tic is used when the request has none";

  // A reply of nothing but quotes leaves no line once they are stripped, and that must be reported
  // as a failed generation instead of an empty dialogue.
  answer_with("“”");
  expect_refusal(call("POST", generate, ask), 500,
                 "生成对白失败，请重试，或在「模型设置」中换用其他模型");
  // Each of the following requests is a copy of the working one with a single field changed or
  // removed, so the refusal can be traced to that field.
  ordered_json no_scene = ask;
  no_scene.erase("scene_prompt");
  expect_refusal(call("POST", generate, no_scene), 422, "body.scene_prompt");
  ordered_json no_bible = ask;
  no_bible["novel_id"] = "ns-box-empty";
  expect_refusal(call("POST", generate, no_bible), 404,
                 "小说“ns-box-empty”还没有故事圣经，请先创建或生成故事圣经后再试");
  ordered_json stranger = ask;
  stranger["character_id"] = "ghost";
  expect_refusal(call("POST", generate, stranger), 404,
                 "角色“ghost”不存在，可能已被删除，请刷新后重试");
}

// Without a model connection the mock answers the dialogue node.
class KeylessSandboxTest : public ManuscriptHttpTest {};

TEST_F(KeylessSandboxTest, GeneratesANeutralLine) {
  create_novel("ks-box");
  const std::string bible = "/api/v1/bible/novels/ks-box/bible";
  // As in the other fixture, the bible is read once before a character is added to it.
  ASSERT_EQ(call("GET", bible).status, 200);
  ASSERT_EQ(
      call("POST", bible + "/characters",
           ordered_json{{"character_id", "ks-hero"}, {"name", "林夜"}, {"description", "主角"}})
          .status,
      200);
  const auto line = call(
      "POST", "/api/v1/novels/sandbox/generate-dialogue",
      ordered_json{{"novel_id", "ks-box"}, {"character_id", "ks-hero"}, {"scene_prompt", "雨夜"}});
  ASSERT_EQ(line.status, 200) << line.body.dump();
  // Only a non-empty line is required, so the mock's wording can change without breaking this
  // test; the name must still be the stored character's.
  EXPECT_FALSE(line.body["dialogue"].get<std::string>().empty());
  EXPECT_EQ(line.body["character_name"], "林夜");
}

}  // namespace
