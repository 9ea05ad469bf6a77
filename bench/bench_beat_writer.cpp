// The beat-by-beat writer on a real SQLite file of a 2000-chapter book with
// instant fakes for the context builder and the prose (model time
// excluded), and the character scheduler's built-in ranking. Targets: the
// writer's own work per beat (signal, allocation, middlewares, prompt,
// record write, draft append) under 5 ms; the draft file only appended; the
// chapter row rewritten after every third beat (plus the last and the
// completion); a 12-beat chapter reads no other chapter's text; 200
// characters ranked in under 1 ms.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "application/chapter_craft/dag/plan/chapter_execution_plan.h"
#include "application/character/character_scheduler.h"
#include "application/ports/generation_services.h"
#include "domain/novel/novel.h"
#include "domain/structure/story_node.h"
#include "engine/runtime/autopilot/daemon_host.h"
#include "engine/runtime/autopilot/legacy_writing_stage.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"
#include "infrastructure/runtime/shared_state/local_shared_dict.h"

namespace {

using namespace vellumor;
using Json = nlohmann::ordered_json;

// The book has a story node for each of these chapters but stored text for all except the last,
// which is the chapter the benchmark writes.
constexpr int kChapters = 2000;
// Shared by the fake builder and the items-processed figure, so the per-beat rate stays right only
// while both use this value.
constexpr int kBeats = 12;

// Answers at once with fixed or trivially built values, so the measured time belongs to the writer
// and not to gathering context.
class TwelveBeatBuilder final : public application::ports::ContextBuilder {
 public:
  std::string build_context(const std::string&, int, const std::string&, int,
                            const std::optional<nlohmann::ordered_json>&) override {
    return "上下文";
  }
  application::ports::StructuredContext build_structured_context(
      const std::string&, int, const std::string&, int,
      const std::optional<nlohmann::ordered_json>&) override {
    return {};
  }
  std::string build_voice_anchor_system_section(const std::string&) override { return ""; }
  std::vector<application::chapter_craft::Beat> magnify_outline_to_beats(
      const application::ports::MagnifyRequest& request) override {
    std::vector<application::chapter_craft::Beat> beats(kBeats);
    for (int i = 0; i < kBeats; ++i) {
      beats[static_cast<std::size_t>(i)].description = "节拍" + std::to_string(i + 1);
      // Integer division drops any remainder. The book asks for 300 words, so each beat gets 300 /
      // 12 = 25, the same as the length in characters of the fake prose sentence.
      beats[static_cast<std::size_t>(i)].target_words = request.target_chapter_words / kBeats;
      // Beats 0, 3, 6 and 9 are action and the other eight dialogue, so both kinds of focus go
      // through the writer.
      beats[static_cast<std::size_t>(i)].focus = i % 3 == 0 ? "action" : "dialogue";
    }
    return beats;
  }
  std::string build_beat_prompt(const application::chapter_craft::Beat& beat, int index, int total,
                                const application::chapter_craft::BeatBridge*) override {
    return "写第" + std::to_string(index + 1) + "/" + std::to_string(total) + "拍：" +
           beat.description;
  }
  int estimate_tokens(std::string_view text) const override {
    // Size is in bytes, and a Chinese character takes three in UTF-8, so this counts about one
    // token per character: the nine bytes of the fake context give 3. ASCII text counts for a
    // third of its length.
    return static_cast<int>(text.size() / 3);
  }
};

// Owns the temporary directory, the database in it and the daemon host that writes there. Two
// callbacks capture this, so the object has to stay at one address; its declared destructor and
// its unique_ptr members leave it neither movable nor copyable.
class LongBook {
 public:
  LongBook() {
    dir_ = std::filesystem::temp_directory_path() /
           ("vellumor-bench-beat-writer-" + std::to_string(::getpid()));
    // Clears whatever an earlier process with the same id may have left, so the inserts below
    // start from an empty database.
    std::filesystem::remove_all(dir_);
    db_ = std::make_unique<persistence::DatabaseConnection>(
        (dir_ / "data" / "vellumor.db").string(), std::filesystem::path(VELLUMOR_SOURCE_DIR) /
                                                      "backend" / "infrastructure" / "persistence" /
                                                      "database");
    auto& connection = db_->get_connection();
    connection.execute(
        "INSERT INTO novels (id, title, autopilot_status) VALUES ('n1', '长书', 'running')");
    connection.commit();
    nodes_ = std::make_shared<persistence::SqliteStoryNodeRepository>(*db_);
    // The tree is one volume, one act under it and all 2000 chapters under that act, so finding
    // the chapter to write means looking among the full number of nodes.
    std::vector<domain::StoryNode> nodes;
    nodes.emplace_back("v1", "n1", domain::NodeType::kVolume, 1, "第一卷", 1);
    domain::StoryNode act("a1", "n1", domain::NodeType::kAct, 1, "第一幕", 1);
    act.parent_id = "v1";
    nodes.push_back(act);
    for (int number = 1; number <= kChapters; ++number) {
      domain::StoryNode node("c" + std::to_string(number), "n1", domain::NodeType::kChapter, number,
                             "第" + std::to_string(number) + "章", number);
      node.parent_id = "a1";
      node.outline = "船夫在渡口等信。";
      nodes.push_back(std::move(node));
    }
    nodes_->save_batch(nodes);
    std::string old_text;
    // Five characters repeated 600 times make 3000, which agrees with the word_count stored with
    // each finished chapter.
    for (int i = 0; i < 600; ++i) old_text += "旧章正文。";
    // One transaction holds all 1999 inserts, so the setup pays for a single commit instead of one
    // per chapter.
    connection.execute("BEGIN");
    // The bound is strict: chapter 2000 has a node and an outline but no row here, the same state
    // that reopen() restores before each iteration.
    for (int number = 1; number < kChapters; ++number) {
      connection.execute(
          "INSERT INTO chapters (id, novel_id, number, title, content, status, word_count) "
          "VALUES (?, 'n1', ?, '章', ?, 'completed', 3000)",
          nlohmann::json::array({"c" + std::to_string(number), number, old_text}));
    }
    connection.commit();

    engine::autopilot::DaemonDependencies deps;
    deps.story_node_repo = nodes_;
    engine::autopilot::DaemonHostIo io;
    io.database = db_.get();
    io.shared_dict = std::make_shared<runtime::LocalSharedDict>();
    // Runs the writer's SQL at once on the same connection and commits it, so a statement is on
    // file before the writer goes on. Commands of other types are turned down with false.
    io.push_command = [this](std::string_view type, const nlohmann::json& payload) {
      if (type != "execute_sql") return false;
      const std::string sql = payload["sql"].get<std::string>();
      // Counts statements by their text, before they run. This is where the row_writes_per_chapter
      // figure comes from.
      if (sql.find("UPDATE chapters") != std::string::npos ||
          sql.find("INSERT INTO chapters") != std::string::npos) {
        ++chapter_row_writes;
      }
      auto& writer = db_->get_connection();
      writer.execute(sql, payload["params"]);
      writer.commit();
      return true;
    };
    host_ = std::make_unique<engine::autopilot::DaemonHost>(deps, io);
    services_.context_builder = std::make_shared<TwelveBeatBuilder>();
    services_.drafts_folder = dir_ / "drafts";
    services_.write_prose = [this](engine::autopilot::DaemonHost&, domain::Novel&,
                                   const engine::autopilot::BeatProseRequest& request) {
      // The draft file grows by exactly the beats written: appended, never rewritten.
      const auto path = dir_ / "drafts" / ("n1_ch" + std::to_string(kChapters) + ".draft");
      // Both sizes are in bytes. A missing file counts as 0, which matches the empty text before
      // the first beat; from then on the file must be as long as the chapter so far, or the flag
      // is set and stays set until the benchmark resets it.
      const auto size = std::filesystem::exists(path) ? std::filesystem::file_size(path) : 0;
      if (size != request.chapter_so_far.size()) draft_rewritten = true;
      return std::string("雨落在渡口的石阶上，船夫收起了缆绳，回头望了一眼。");
    };
  }
  ~LongBook() {
    // The order matters: the host holds a raw pointer to the database and a callback that uses it,
    // so it goes first. The database then closes its files before the directory is deleted.
    host_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Chapter 2000 waits to be written again.
  void reopen() {
    auto& connection = db_->get_connection();
    connection.execute("DELETE FROM chapters WHERE novel_id = 'n1' AND number = ?",
                       nlohmann::json::array({kChapters}));
    connection.commit();
    // The draft has to go together with the row; otherwise the next iteration would begin with a
    // file already full while its chapter is still empty.
    std::filesystem::remove_all(dir_ / "drafts");
  }
  domain::Novel novel() const {
    domain::Novel made(domain::NovelId("n1"), "长书", "作者", kChapters + 10);
    made.autopilot_status = domain::AutopilotStatus::kRunning;
    made.current_stage = domain::NovelStage::kWriting;
    // With both counters at 1999, the next chapter due is 2000, the one that reopen() has cleared.
    made.current_auto_chapters = kChapters - 1;
    made.last_audit_chapter_number = kChapters - 1;
    made.target_words_per_chapter = 300;
    return made;
  }
  void write_chapter() {
    // A fresh novel for each call, so that whatever the run changes in it, such as the stage, does
    // not carry over into the next iteration.
    domain::Novel book = novel();
    engine::autopilot::run_legacy_writing(*host_, book, services_);
    benchmark::DoNotOptimize(book.current_stage);
  }

  long long chapter_row_writes = 0;
  bool draft_rewritten = false;

 private:
  std::filesystem::path dir_;
  std::unique_ptr<persistence::DatabaseConnection> db_;
  std::shared_ptr<persistence::SqliteStoryNodeRepository> nodes_;
  std::unique_ptr<engine::autopilot::DaemonHost> host_;
  engine::autopilot::LegacyWritingServices services_;
};

// Built on first use and kept until the program exits, so the costly filling of the database
// happens once and outside the timed loop.
LongBook& long_book() {
  static LongBook instance;
  return instance;
}

// One whole 12-beat chapter (lookup among 2000 chapters, plan, beats,
// completion); the per-beat figure is the time divided by 12.
void BM_BeatWriterChapterOf12Beats(benchmark::State& state) {
  LongBook& book = long_book();
  // The book outlives a single call of this function, so its counters are set back here to cover
  // only this run's iterations.
  book.chapter_row_writes = 0;
  book.draft_rewritten = false;
  for (auto _ : state) {
    // Deleting the old chapter and its draft is preparation, not the writer's work, so it is kept
    // out of the timing.
    state.PauseTiming();
    book.reopen();
    state.ResumeTiming();
    book.write_chapter();
  }
  // Beats per second; its inverse is the writer's own time per beat.
  state.SetItemsProcessed(state.iterations() * kBeats);
  state.counters["row_writes_per_chapter"] =
      static_cast<double>(book.chapter_row_writes) / static_cast<double>(state.iterations());
  state.counters["draft_rewritten"] = book.draft_rewritten ? 1 : 0;
}
// The count is fixed, so a run writes 20 chapters, or 240 beats.
BENCHMARK(BM_BeatWriterChapterOf12Beats)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_SchedulerRanks200Characters(benchmark::State& state) {
  std::vector<application::character::SchedulerCharacter> cast;
  const char* const kImportance[] = {"protagonist", "major", "minor", "background", "other"};
  for (int i = 0; i < 200; ++i) {
    application::character::SchedulerCharacter one;
    one.id = "c" + std::to_string(i);
    one.name = "角色" + std::to_string(i);
    one.importance = kImportance[i % 5];
    // 7 and 13 share no factor, so the activity runs through all values from 0 to 12 in a
    // scattered order, and importance cycles through five levels with 40 characters each.
    // Character 3 is background with activity 21 % 13 = 8.
    one.activity_count = (i * 7) % 13;
    cast.push_back(one);
  }
  // The names overlap on purpose of numbering: 角色1 is a prefix of both 角色17 and 角色120, and 角色12 of
  // the latter. 角色50 appears only in the mentioned list, not in the outline.
  const std::string outline = "角色3与角色17在渡口相遇，角色120远远看着。";
  const std::vector<std::string> mentioned = {"角色50"};
  for (auto _ : state) {
    auto outcome = application::character::rank_characters(outline, cast, 15, mentioned);
    benchmark::DoNotOptimize(outcome.total_tokens);
  }
}
BENCHMARK(BM_SchedulerRanks200Characters)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
