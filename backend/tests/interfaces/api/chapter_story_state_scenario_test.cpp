// What the chapters of a book leave in the story's state, on the real backend
// program with its worker on, against a model gateway on loopback that
// answers like the keyless mock except for the chapter-state extraction,
// which names a new character, plants a hook of high importance and dates
// an event. The autopilot writes three chapters; the author drafts a desk
// chapter without saving it and then saves one. Read through the routes the
// panels read (and the stores where no route shows them yet): the emotion
// ledger in the head checkpoint and the psyche detail, an evolution snapshot
// per chapter, the new characters in the bible once each, the hook once with
// the model's importance, the timeline events, and one paid extraction per
// stored text (none for the unsaved draft).

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_model_server/mock_gateway/mock_answers.h"
#include "fake_model_server/wire.h"
#include "gateway_backend.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "manuscript_http_fixture.h"

namespace {

using nlohmann::ordered_json;
namespace fm = vellumor::fake_model;

constexpr const char* kStateClerk = "长篇小说的章节状态登记员";
// The system phrases of the prose writers: their passages get a mark of
// their own, so each chapter's text differs from the others.
constexpr const char* kProseWriters[] = {"正在按节拍逐段写一章正文", "负责写出一章完整的正文",
                                         "严格依照导演剧本写出本章正文", "长篇中文小说的主笔"};
constexpr const char* kDeskMark = "顾言推门进来";
constexpr const char* kHook = "井底传来的钟声";

// The text of a Chat Completions answer, whole or streamed.
std::string answer_text(const fm::Reply& reply) {
  if (reply.pieces.empty()) {
    const auto body = nlohmann::json::parse(reply.body, nullptr, false);
    if (!body.is_object() || !body.contains("choices") || body["choices"].empty()) return "";
    const auto& content = body["choices"][0]["message"]["content"];
    return content.is_string() ? content.get<std::string>() : "";
  }
  std::string text;
  for (const auto& event : reply.pieces) {
    const auto start = event.find("data: ");
    if (start == std::string::npos) continue;
    const auto data = nlohmann::json::parse(event.substr(start + 6), nullptr, false);
    if (!data.is_object() || !data.contains("choices") || data["choices"].empty()) continue;
    const auto delta = data["choices"][0].value("delta", nlohmann::json::object());
    if (delta.contains("content") && delta["content"].is_string())
      text += delta["content"].get<std::string>();
  }
  return text;
}

fm::Reply answer_with(const fm::RecordedRequest& request, const std::string& text) {
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_object() && body.value("stream", false))
    return fm::Reply::sse(fm::wire::chat_stream({text}));
  return fm::Reply::json(fm::wire::chat_answer(text));
}

std::string chapter_state(bool desk) {
  ordered_json state = {{"new_characters", ordered_json::array()},
                        {"character_actions", ordered_json::array()},
                        {"relationship_changes", ordered_json::array()},
                        {"foreshadowing_planted", ordered_json::array()},
                        {"foreshadowing_resolved", ordered_json::array()},
                        {"events", ordered_json::array()},
                        {"timeline_events", ordered_json::array()},
                        {"advanced_storylines", ordered_json::array()},
                        {"new_storylines", ordered_json::array()}};
  if (desk) {
    state["new_characters"].push_back({{"name", "顾言"}, {"description", "从京城来的账房"}});
    state["timeline_events"].push_back(
        {{"event", "顾言登门"}, {"timestamp", "次日清晨"}, {"timestamp_type", "relative"}});
  } else {
    state["new_characters"].push_back({{"name", "沈青"}, {"description", "渡口的船娘"}});
    state["foreshadowing_planted"].push_back({{"description", kHook}, {"importance", "high"}});
    state["timeline_events"].push_back(
        {{"event", "夜探渡口"}, {"timestamp", "三更"}, {"timestamp_type", "vague"}});
  }
  return state.dump();
}

class ChapterStoryStateScenarioTest : public ManuscriptHttpTest {
 protected:
  static void SetUpTestSuite() {
    gateway_ = new fm::FakeModelServer();
    const fm::MockAnswerPace pace{.piece_delay_ms = 0, .piece_chars = 40, .max_pieces = 20};
    for (const std::string prefix : {"", "/v1"}) {
      gateway_->on("POST", prefix + "/chat/completions",
                   [mock = fm::mock_answering_chat(pace)](const fm::RecordedRequest& request) {
                     if (request.body.find(kStateClerk) != std::string::npos) {
                       ++state_extractions_;
                       {
                         std::lock_guard lock(extractions_mu_);
                         extraction_bodies_.push_back(request.body);
                       }
                       return answer_with(request, chapter_state(request.body.find(kDeskMark) !=
                                                                 std::string::npos));
                     }
                     fm::Reply reply = mock(request);
                     for (const char* writer : kProseWriters) {
                       if (request.body.find(writer) == std::string::npos || reply.status != 200)
                         continue;
                       return answer_with(
                           request, answer_text(reply) + "（" + std::to_string(++passages_) + "）");
                     }
                     return reply;
                   });
    }
    dir_ = new TempDir();
    backend_ = new BackendProcess(dir_->path());
    ASSERT_TRUE(start_worker_backend_against(*backend_, gateway_->base_url(),
                                             {{"CHAPTER_AFTERMATH_QUIET_SECONDS", "0.3"}}));
    database_ = new vellumor::persistence::DatabaseConnection(
        (backend_->data_dir() / "vellumor.db").string(),
        std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "infrastructure" / "persistence" /
            "database");
  }
  static void TearDownTestSuite() {
    delete database_;
    database_ = nullptr;
    ManuscriptHttpTest::TearDownTestSuite();
    delete gateway_;
    gateway_ = nullptr;
  }

  static bool eventually(const std::function<bool()>& done, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return done();
  }
  static std::vector<std::string> bible_names(const std::string& id) {
    std::vector<std::string> names;
    const auto answer = call("GET", "/api/v1/bible/novels/" + id + "/bible/characters");
    if (answer.status != 200 || !answer.body.is_array()) return names;
    for (const auto& character : answer.body) names.push_back(character.value("name", ""));
    return names;
  }
  static std::set<int> timeline_chapters(const std::string& id) {
    std::set<int> chapters;
    for (const auto& row :
         database_->fetch_all("SELECT chapter_number AS n FROM timeline_events WHERE novel_id = ?",
                              nlohmann::json::array({id}))) {
      if (row["n"].is_number_integer()) chapters.insert(row["n"].get<int>());
    }
    return chapters;
  }
  // The program's log lines that carry `mark`, for a failure's message.
  static std::string log_lines(const std::string& mark) {
    std::ifstream in(backend_->log_file());
    std::string line, found;
    while (std::getline(in, line)) {
      if (line.find(mark) != std::string::npos) found += line.substr(0, 400) + "\n";
    }
    return found;
  }

  static inline fm::FakeModelServer* gateway_ = nullptr;
  static inline vellumor::persistence::DatabaseConnection* database_ = nullptr;
  static inline std::atomic<int> state_extractions_{0};
  static inline std::atomic<int> passages_{0};
  static inline std::mutex extractions_mu_;
  static inline std::vector<std::string> extraction_bodies_;  // guarded by extractions_mu_
};

TEST_F(ChapterStoryStateScenarioTest, EachStoredChapterUpdatesTheStoryStateOnce) {
  const std::string id = "state-book";
  const std::string novel = "/api/v1/novels/" + id;
  create_novel(id, {{"target_chapters", 3}, {"target_words_per_chapter", 500}});
  ASSERT_EQ(call("GET", "/api/v1/bible/novels/" + id + "/bible").status, 200);
  // An open question the author noted, due by chapter 2: the worker's
  // chapters are told to advance it.
  ASSERT_EQ(call("POST", novel + "/foreshadow-ledger",
                 ordered_json{{"entry_id", "q-key"},
                              {"chapter", 1},
                              {"character_id", ""},
                              {"question", "谁拿走了祠堂的钥匙"},
                              {"importance", "high"},
                              {"suggested_resolve_chapter", 2}})
                .status,
            201);
  ASSERT_EQ(
      call("PATCH", novel + "/auto-approve-mode", ordered_json{{"auto_approve_mode", true}}).status,
      200);
  ASSERT_EQ(call("POST", "/api/v1/autopilot/" + id + "/start", ordered_json{{"target_chapters", 3}})
                .status,
            200);
  ASSERT_TRUE(eventually(
      [&] {
        return call("GET", "/api/v1/autopilot/" + id + "/status").body.value("current_stage", "") ==
               "completed";
      },
      std::chrono::minutes(5)))
      << call("GET", "/api/v1/autopilot/" + id + "/status").body.dump().substr(0, 400);

  // The emotion ledger: the head checkpoint holds every chapter's entries,
  // and the psyche detail shows the same ledger.
  const auto head = call("GET", novel + "/checkpoints/head");
  ASSERT_EQ(head.status, 200);
  ASSERT_TRUE(head.body["head_id"].is_string()) << head.body.dump();
  const ordered_json ledger = head.body["state"]["emotion_ledger"];
  std::set<int> ledger_chapters;
  for (const auto& wound : ledger.value("wounds", ordered_json::array()))
    ledger_chapters.insert(wound.value("chapter", 0));
  EXPECT_EQ(ledger_chapters, (std::set<int>{1, 2, 3})) << ledger.dump();

  // The worker's chapters: a snapshot each, the new character once, the hook
  // once with the model's importance, an event per chapter.
  const auto snapshots = call("GET", novel + "/evolution/snapshots");
  ASSERT_EQ(snapshots.status, 200);
  std::set<int> snapshot_chapters;
  for (const auto& snapshot : snapshots.body.value("snapshots", ordered_json::array())) {
    snapshot_chapters.insert(snapshot.value("chapter_number", 0));
  }
  EXPECT_EQ(snapshot_chapters, (std::set<int>{1, 2, 3})) << snapshots.body.dump().substr(0, 400);
  const auto names = bible_names(id);
  EXPECT_EQ(std::count(names.begin(), names.end(), "沈青"), 1) << testing::PrintToString(names);
  const auto psyche = call("GET", novel + "/character-psyches/%E6%B2%88%E9%9D%92");
  ASSERT_EQ(psyche.status, 200) << psyche.body.dump();
  EXPECT_EQ(psyche.body["emotion_ledger"], ledger);
  const auto hooks = call("GET", novel + "/foreshadow-ledger");
  ASSERT_EQ(hooks.status, 200);
  int listed = 0;
  for (const auto& row : hooks.body) listed += row.value("question", "") == kHook;
  EXPECT_EQ(listed, 1) << hooks.body.dump();
  const auto stored_hook = database_->fetch_one(
      "SELECT importance FROM foreshadows WHERE novel_id = ? AND description = ?",
      nlohmann::json::array({id, kHook}));
  ASSERT_TRUE(stored_hook.has_value());
  EXPECT_EQ((*stored_hook)["importance"], 3) << "high";
  EXPECT_EQ(timeline_chapters(id), (std::set<int>{1, 2, 3})) << log_lines("章节状态");
  EXPECT_EQ(state_extractions_.load(), 3)
      << "one extraction per chapter text, however often it is digested";
  // The whole-chapter writer's request does not carry the chapter context
  // today, so the program's own account is read: the worker's context
  // listed the question for each chapter.
  EXPECT_FALSE(log_lines("注入 1 条待兑现伏笔到生成上下文").empty())
      << "the worker's chapter context lists the question it should advance";

  // The author drafts chapter 4 at the desk: the draft teaches nothing.
  const auto frames =
      post_stream(novel + "/generate-chapter-stream",
                  ordered_json{{"chapter_number", 4}, {"outline", "顾言登门拜访，说明来意。"}});
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().value("type", ""), "done") << frames.back().dump();
  EXPECT_EQ(state_extractions_.load(), 3) << "the unsaved draft's state is not paid for";

  // The author adds chapter 4 past the autopilot's target (no planned row lies there) and saves it:
  // once the saving has rested, its state reaches the stores, once, as well as its evolution
  // snapshot.
  const std::string desk_text =
      std::string(kDeskMark) + "，把账本放在桌上。沈青没有抬头，把灯芯挑亮。";
  ASSERT_EQ(call("POST", novel + "/chapters",
                 ordered_json{{"chapter_id", id + "-c4"},
                              {"number", 4},
                              {"title", "第4章"},
                              {"content", desk_text}})
                .status,
            201);
  ASSERT_EQ(call("PUT", novel + "/chapters/4",
                 ordered_json{{"content", std::string(kDeskMark) +
                                              "，把账本放在桌上。沈青没有抬头，把灯芯挑亮。"}})
                .status,
            200);
  ASSERT_TRUE(
      eventually([&] { return timeline_chapters(id).count(4) == 1; }, std::chrono::seconds(60)))
      << "the saved desk chapter's events reach the timeline";
  const auto after = bible_names(id);
  EXPECT_EQ(std::count(after.begin(), after.end(), "顾言"), 1) << testing::PrintToString(after);
  EXPECT_EQ(std::count(after.begin(), after.end(), "沈青"), 1) << testing::PrintToString(after);
  EXPECT_TRUE(eventually(
      [&] {
        const auto desk = call("GET", novel + "/evolution/snapshots/4");
        return desk.status == 200;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(state_extractions_.load(), 4);
}

// Authors of two books save each chapter again and again, faster than the
// single digest worker runs: every chapter is still digested, from its
// newest text, and that text once.
TEST_F(ChapterStoryStateScenarioTest, EverySavedChapterIsDigestedOnceForItsNewestText) {
  const auto mark = [](const std::string& book, int chapter, int draft) {
    return "稿记" + book + "-" + std::to_string(chapter) + "-" + std::to_string(draft) + "号";
  };
  const auto text = [&](const std::string& book, int chapter, int draft) {
    return mark(book, chapter, draft) + "：渡口起了雾，沈青把船拴好，回头望了一眼灯火。";
  };
  const std::vector<std::string> books = {"digest-a", "digest-b"};
  constexpr int kChapters = 3;
  constexpr int kDrafts = 3;
  for (const auto& book : books) {
    create_novel(book);
    for (int chapter = 1; chapter <= kChapters; ++chapter) {
      ASSERT_EQ(call("POST", "/api/v1/novels/" + book + "/chapters",
                     ordered_json{{"chapter_id", book + "-c" + std::to_string(chapter)},
                                  {"number", chapter},
                                  {"title", "第" + std::to_string(chapter) + "章"},
                                  {"content", text(book, chapter, 1)}})
                    .status,
                201);
    }
  }
  for (int draft = 2; draft <= kDrafts; ++draft) {
    for (const auto& book : books) {
      for (int chapter = 1; chapter <= kChapters; ++chapter) {
        ASSERT_EQ(call("PUT", "/api/v1/novels/" + book + "/chapters/" + std::to_string(chapter),
                       ordered_json{{"content", text(book, chapter, draft)}})
                      .status,
                  200);
      }
    }
  }
  // How many extractions carried each newest text.
  const auto newest_counts = [&] {
    std::map<std::string, int> counts;
    std::lock_guard lock(extractions_mu_);
    for (const auto& book : books) {
      for (int chapter = 1; chapter <= kChapters; ++chapter) {
        const std::string newest = mark(book, chapter, kDrafts);
        counts[newest] = static_cast<int>(std::count_if(
            extraction_bodies_.begin(), extraction_bodies_.end(),
            [&](const std::string& body) { return body.find(newest) != std::string::npos; }));
      }
    }
    return counts;
  };
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& [newest, count] : newest_counts()) {
          if (count == 0) return false;
        }
        return true;
      },
      std::chrono::seconds(120)))
      << testing::PrintToString(newest_counts());
  for (const auto& [newest, count] : newest_counts()) EXPECT_EQ(count, 1) << newest;
  // The digest's pool thread kept the trace of the first book it digested:
  // every later book's model calls were recorded as that book's. A digest
  // makes several calls and only some name their book themselves: each
  // book's digests are traced as the book's.
  for (const auto& book : books) {
    const auto requests = database_->fetch_one(
        "SELECT count(*) AS n FROM ai_trace_spans WHERE novel_id = ? AND phase = 'llm_request'",
        nlohmann::json::array({book}));
    ASSERT_TRUE(requests.has_value());
    EXPECT_GE((*requests)["n"].get<int>(), 2 * kChapters) << book;
  }
}

}  // namespace
