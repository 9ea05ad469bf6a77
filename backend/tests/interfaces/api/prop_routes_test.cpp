/*
 * Drives the prop and entity-mention routes of the running backend and, where an effect has no
 * route of its own, reads the backend's database file. A saved chapter is answered before its
 * marks are processed, so tests of that work poll until the effect shows. From there the tests
 * follow a prop through its lifecycle, its events and the rows mirrored from them, then check
 * refusals and the manuscript variants of the routes. The tests use book ids of their own, which
 * keeps their counts apart.
 */
#include <chrono>
#include <filesystem>
#include <thread>

#include "infrastructure/persistence/database/database_connection.h"
#include "manuscript_http_fixture.h"

namespace {

using nlohmann::ordered_json;

// Adds a database handle and polling to the HTTP fixture, for effects that are not part of an
// answer.
class PropHttpTest : public ManuscriptHttpTest {
 protected:
  static vellumor::persistence::DatabaseConnection& db() {
    // Opened on the first call, when the backend already has its data directory, and then reused
    // by later calls. It keeps the path of that first call, so the directory must stay the same
    // while these tests run.
    static vellumor::persistence::DatabaseConnection handle(
        (backend_->data_dir() / "vellumor.db").string(),
        std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "infrastructure" / "persistence" /
            "database");
    return handle;
  }
  static int count(const std::string& sql, const nlohmann::json& params) {
    const auto row = db().fetch_one(sql, params);
    // The query has to name its column n. No row gives -1, which cannot be taken for a real count
    // of 0.
    return row ? (*row)["n"].get<int>() : -1;
  }
  // Waits for the after-save work, which runs once the answer is sent.
  static bool eventually(const std::function<bool()>& done) {
    // Tries up to 100 times with 100 ms between, so about ten seconds plus the time the checks
    // take. It returns as soon as one check holds; a false result always costs the full wait.
    for (int i = 0; i < 100; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  static std::string props(const std::string& novel_id) {
    return "/api/v1/novels/" + novel_id + "/props";
  }
};

TEST_F(PropHttpTest, SavingAMarkedChapterIntroducesTheDormantPropWithBothMirrors) {
  create_novel("pr-sync");
  add_chapter("pr-sync", 1, "开篇。");
  auto created =
      call("POST", props("pr-sync"), ordered_json{{"name", "青铜罗盘"}, {"aliases", {"罗盘"}}});
  ASSERT_EQ(created.status, 201) << created.body.dump();
  // The request named neither state nor category, so these are the defaults a new prop starts
  // with.
  EXPECT_EQ(created.body["lifecycle_state"], "DORMANT");
  EXPECT_EQ(created.body["prop_category"], "OTHER");
  const std::string id = created.body["id"];

  // A mark has the form [[prop:id|label]]. The id ties it to the prop, so the one just returned by
  // the server must be used; the label is the prop's alias.
  const std::string prose = "她从匣中取出[[prop:" + id + "|罗盘]]，指针微颤。";
  auto saved = call("PUT", "/api/v1/novels/pr-sync/chapters/1", ordered_json{{"content", prose}});
  ASSERT_EQ(saved.status, 200) << saved.body.dump();

  // The PUT's answer says nothing yet about the prop, so the state is polled before the fields and
  // events that depend on it are read.
  ASSERT_TRUE(eventually([&] {
    return call("GET", props("pr-sync") + "/" + id).body["lifecycle_state"] == "INTRODUCED";
  }));
  EXPECT_EQ(call("GET", props("pr-sync") + "/" + id).body["introduced_chapter"], 1);
  auto events = call("GET", props("pr-sync") + "/" + id + "/events");
  ASSERT_EQ(events.body.size(), 1u);
  EXPECT_EQ(events.body[0]["event_type"], "INTRODUCED");
  EXPECT_EQ(events.body[0]["source"], "AUTO_PATTERN");
  EXPECT_EQ(events.body[0]["description"], "第1章正文标记命中");
  // Waited for separately, since the changed state does not show that the triple has been written
  // too.
  ASSERT_TRUE(eventually([&] {
    return count(
               "SELECT COUNT(*) AS n FROM triples WHERE novel_id = ? AND source_type = "
               "'prop_event'",
               nlohmann::json::array({"pr-sync"})) == 1;
  }));
  // The first mirror: the prop is the subject, and the object is the chapter as plain text, which
  // is why object_entity_id stays null.
  const auto triple = db().fetch_one(
      "SELECT subject, predicate, object, object_entity_id FROM triples "
      "WHERE novel_id = ? AND source_type = 'prop_event'",
      nlohmann::json::array({"pr-sync"}));
  EXPECT_EQ((*triple)["subject"], id);
  EXPECT_EQ((*triple)["predicate"], "获得");
  EXPECT_EQ((*triple)["object"], "第1章");
  EXPECT_TRUE((*triple)["object_entity_id"].is_null());
  // The second mirror: one row among the narrative events of chapter 1.
  EXPECT_EQ(
      count("SELECT COUNT(*) AS n FROM narrative_events WHERE novel_id = ? AND chapter_number = 1",
            nlohmann::json::array({"pr-sync"})),
      1);

  // The mark and the alias inside its label: one row counted twice.
  auto mentions = call("GET", "/api/v1/novels/pr-sync/chapters/1/entity-mentions");
  ASSERT_EQ(mentions.body["mentions"].size(), 1u) << mentions.body.dump();
  EXPECT_EQ(mentions.body["mentions"][0]["entity_kind"], "prop");
  EXPECT_EQ(mentions.body["mentions"][0]["entity_id"], id);
  EXPECT_EQ(mentions.body["mentions"][0]["display_label"], "罗盘");
  EXPECT_EQ(mentions.body["mentions"][0]["mention_count"], 2);

  // Saved again: the chapter's introduction is read again, not taken for a
  // new use; no second event, and the prop stays introduced.
  ASSERT_EQ(
      call("PUT", "/api/v1/novels/pr-sync/chapters/1", ordered_json{{"content", prose}}).status,
      200);
  // The condition describes what must not happen, a changed number of events or another state. The
  // test passes only when the whole wait goes by without it, so this step takes ten seconds or
  // more.
  EXPECT_FALSE(eventually([&] {
    return count("SELECT COUNT(*) AS n FROM prop_events WHERE novel_id = ?",
                 nlohmann::json::array({"pr-sync"})) != 1 ||
           call("GET", props("pr-sync") + "/" + id).body["lifecycle_state"] != "INTRODUCED";
  }));
}

TEST_F(PropHttpTest, ManualEventsFollowTheLifecycle) {
  create_novel("pr-man");
  create_novel("pr-other");
  const std::string id = call("POST", props("pr-man"), ordered_json{{"name", "断剑"}}).body["id"];
  // PATCH sets the state directly and records no event; the empty event list below depends on
  // that.
  auto patched =
      call("PATCH", props("pr-man") + "/" + id, ordered_json{{"lifecycle_state", "RESOLVED"}});
  ASSERT_EQ(patched.status, 200);
  EXPECT_EQ(patched.body["lifecycle_state"], "RESOLVED");

  // A resolved prop cannot be used again. The empty list afterwards shows that the refused event
  // was not stored.
  auto refused = call("POST", props("pr-man") + "/" + id + "/events",
                      ordered_json{{"chapter_number", 3}, {"event_type", "USED"}});
  EXPECT_EQ(refused.status, 422) << refused.body.dump();
  EXPECT_TRUE(call("GET", props("pr-man") + "/" + id + "/events").body.empty());

  const std::string held = call("POST", props("pr-man"), ordered_json{{"name", "玉佩"}}).body["id"];
  // A transfer changes the holder but does not introduce the prop: it is DORMANT before and after.
  auto moved = call(
      "POST", props("pr-man") + "/" + held + "/events",
      ordered_json{{"chapter_number", 2}, {"event_type", "TRANSFERRED"}, {"to_holder_id", "c9"}});
  ASSERT_EQ(moved.status, 201) << moved.body.dump();
  EXPECT_EQ(moved.body["source"], "MANUAL");
  auto after = call("GET", props("pr-man") + "/" + held).body;
  EXPECT_EQ(after["holder_character_id"], "c9");
  EXPECT_EQ(after["lifecycle_state"], "DORMANT");

  ASSERT_EQ(call("DELETE", props("pr-man") + "/" + held).status, 204);
  // Deleting a prop keeps its history: the transfer event can still be read.
  EXPECT_EQ(call("GET", props("pr-man") + "/" + held + "/events").body.size(), 1u);
  // The prop exists, but in pr-man. Through another book's path it is answered like a missing one,
  // for reading as well as for adding events.
  expect_refusal(call("GET", props("pr-other") + "/" + id), 404,
                 "道具“" + id + "”不存在，可能已被删除，请刷新后重试");
  expect_refusal(call("POST", props("pr-other") + "/" + id + "/events",
                      ordered_json{{"chapter_number", 1}, {"event_type", "USED"}}),
                 404, "道具“" + id + "”不存在，可能已被删除，请刷新后重试");
}

TEST_F(PropHttpTest, BadInputIsRefused) {
  create_novel("pr-bad");
  struct Case {
    std::string method, path;
    ordered_json body;
    int status;
  };
  // A null body means that none is sent. The two PATCH cases on "nope" fix the order of checks: an
  // unknown holder gives 422 even though the prop is missing too, while a plain new name gets as
  // far as the lookup and gives 404.
  const std::vector<Case> cases = {
      {"GET", props("pr-none"), nullptr, 404},
      {"POST", props("pr-bad"), {{"name", ""}}, 422},
      {"POST", props("pr-bad"), {{"name", std::string(201, 'a')}}, 422},
      {"POST", props("pr-bad"), {{"name", "x"}, {"prop_category", "SPOON"}}, 422},
      {"POST", props("pr-bad"), {{"name", "x"}, {"holder_character_id", "nobody"}}, 422},
      {"GET", "/api/v1/novels/pr-bad/chapters/0/entity-mentions", nullptr, 422},
      {"GET", "/api/v1/novels/pr-bad/chapters/x/entity-mentions", nullptr, 422},
      {"POST", "/api/v1/novels/pr-bad/chapters/4/entity-mentions/reindex", nullptr, 404},
      {"POST", "/api/v1/novels/pr-bad/manuscript/props", {{"name", ""}}, 422},
      {"PATCH",
       "/api/v1/novels/pr-bad/manuscript/props/nope",
       {{"holder_character_id", "ghost"}},
       422},
      {"PATCH", "/api/v1/novels/pr-bad/manuscript/props/nope", {{"name", "a"}}, 404},
      {"DELETE", "/api/v1/novels/pr-bad/manuscript/props/nope", nullptr, 404},
  };
  for (const auto& c : cases) {
    // Turns the JSON null of the table into "no body"; passed on as it is, it would be a body of
    // its own.
    const auto answer =
        call(c.method, c.path, c.body.is_null() ? std::nullopt : std::optional(c.body));
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path << " " << answer.body.dump();
  }
  // None of the refused creations may have left a row, seen through both the prop list and the
  // manuscript list.
  EXPECT_EQ(call("GET", props("pr-bad")).body.size(), 0u);
  EXPECT_EQ(call("GET", "/api/v1/novels/pr-bad/manuscript/props").body["props"].size(), 0u);
  expect_refusal(call("PATCH", "/api/v1/novels/pr-bad/manuscript/props/nope",
                      ordered_json{{"holder_character_id", "ghost"}}),
                 422, "持有者角色 ID 'ghost' 不存在于本作 Bible，请先在世界观中创建该角色");
}

TEST_F(PropHttpTest, ManuscriptPropsAndReindex) {
  create_novel("pr-ms");
  // The blanks around the name are there to be trimmed. Unlike the props route, which answers 201,
  // this one answers 200.
  auto made = call("POST", "/api/v1/novels/pr-ms/manuscript/props",
                   ordered_json{{"name", "  铜镜 "}, {"aliases", {"古镜"}}});
  ASSERT_EQ(made.status, 200) << made.body.dump();
  EXPECT_EQ(made.body["name"], "铜镜");
  // The aliases come back as a JSON array inside a string, not as an array.
  EXPECT_EQ(made.body["aliases_json"], "[\"古镜\"]");
  const std::string id = made.body["id"];
  auto key =
      call("PATCH", "/api/v1/novels/pr-ms/manuscript/props/" + id, ordered_json{{"is_key", true}});
  // The flag goes in as true and comes back as the integer 1.
  EXPECT_EQ(key.body["is_key"], 1);
  EXPECT_EQ(call("GET", "/api/v1/novels/pr-ms/manuscript/entity-lexicon").body["props"].size(), 1u);

  // The text comes in the body when the URI cannot carry it; an explicit
  // empty text clears the chapter's rows.
  const std::string marked = "[[char:c1|阿青]]与[[loc:l1]]";
  // Chapter 2 was not added to this book; the text in the body is enough. Without any text, the
  // refusal test gets 404 for such a chapter. The second mark has no label and still counts, so
  // two mentions result.
  auto body_reindex = call("POST", "/api/v1/novels/pr-ms/chapters/2/entity-mentions/reindex",
                           ordered_json{{"content", marked}});
  ASSERT_EQ(body_reindex.status, 200) << body_reindex.body.dump();
  EXPECT_EQ(body_reindex.body["ok"], true);
  EXPECT_EQ(body_reindex.body["mentions"].size(), 2u);
  auto cleared = call("POST", "/api/v1/novels/pr-ms/chapters/2/entity-mentions/reindex?content=");
  EXPECT_EQ(cleared.body["mentions"].size(), 0u);

  httplib::Client client = backend_->client();
  const auto too_long = client.Post(
      "/api/v1/novels/pr-ms/chapters/2/entity-mentions/reindex?content=" + std::string(9000, 'a'));
  // The result is false when no answer arrived at all, so this must hold before it is
  // dereferenced.
  ASSERT_TRUE(too_long);
  EXPECT_EQ(too_long->status, 414);
  EXPECT_EQ(nlohmann::json::parse(too_long->body)["message"], "URI Too Long");

  ASSERT_EQ(call("DELETE", "/api/v1/novels/pr-ms/manuscript/props/" + id).status, 204);
  EXPECT_EQ(call("GET", "/api/v1/novels/pr-ms/manuscript/props").body["props"].size(), 0u);
}

}  // namespace
