// What the AI sessions of a long autopilot run leave in the data folder.
// 200 chapters, four model calls each (prose, aftermath, anti-AI audit,
// bridge), each session with a plan that quotes a 20 KB bible and the 3 KB
// chapter under several names, as the resolver's aliases, raw aliases and
// snapshot items do, its attempt, decision and commit: every record saved
// the way the autopilot saves it. Prints the bytes the rows would have held
// stored whole and the bytes the invocation tables and texts hold now, and
// the data folder's size (database and log). Target: the tables within 3x
// the chapters' text, the CPU of a save under 5 ms.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/repositories/invocation_json_forms.h"
#include "infrastructure/persistence/repositories/invocation_storage_support.h"
#include "infrastructure/persistence/repositories/sqlite_invocation_session_repository.h"

namespace {

using namespace vellumor;
using nlohmann::json;

constexpr int kChapters = 200;
// One session is saved per entry and chapter, 800 in all. The printed session count and the
// ms_per_save counter multiply by a literal 4, so a change in the number of entries must be made
// there too.
constexpr const char* kOperations[] = {"autopilot.prose", "autopilot.aftermath",
                                       "autopilot.anti_ai", "autopilot.bridge"};

// Depends on the number alone, so a second call for the same chapter gives the same bytes. Whole
// sentences are added until 3000 is reached: for chapter 7 a sentence has 52 bytes, and 58 of them
// make 3016.
std::string chapter_text(int number) {
  std::string text;
  while (text.size() < 3000) text += fmt::format("第{}章，林舟在渡口等信，灯亮了一夜。", number);
  return text;
}

// Builds a finished invocation in memory, without a gateway or a model. The ids come from
// operation and chapter, such as "s-autopilot.prose-3", so no two of the 800 calls collide. The
// four calls of a chapter carry the same bible and chapter text, which makes the same long strings
// recur across sessions.
domain::InvocationResult call(const std::string& bible, int chapter, const char* operation) {
  const std::string text = chapter_text(chapter);
  const std::string name = fmt::format("{}-{}", operation, chapter);
  domain::PromptSnapshot snapshot{.prompt = domain::Prompt(bible, "写下一章：\n" + text),
                                  .node_key = operation};
  // The hash is taken from the rendered prompt, so the prompt must be set first, and both must be
  // in place before the snapshot is copied into session and attempt.
  snapshot.rendered_prompt_hash = domain::prompt_hash(snapshot.prompt);
  snapshot.template_prompt = domain::Prompt("{{ bible }}", "写下一章：\n{{ chapter }}");
  domain::VariablePlan plan;
  // Each text stands under two names here and again in raw_aliases, then once each in the
  // resolution items, the snapshot items and the group. That is seven copies of the bible, about
  // 140 KB in one plan.
  plan.aliases = {
      {"bible", bible}, {"novel.bible", bible}, {"chapter", text}, {"chapter.content", text}};
  plan.raw_aliases = plan.aliases;
  plan.resolution_items = {json{{"alias", "bible"}, {"current_value", bible}},
                           json{{"alias", "chapter"}, {"current_value", text}}};
  plan.snapshot_items = {json{{"key", "bible"}, {"value", bible}},
                         json{{"key", "chapter"}, {"value", text}}};
  // Copies the snapshot items as they are now, so they must be filled before this line.
  plan.snapshot_groups = {json{{"id", "novel:runtime"}, {"items", json(plan.snapshot_items)}}};
  // A unique label takes the place of a digest; nothing is hashed here.
  plan.snapshot_hash = name;
  domain::InvocationResult result;
  result.session =
      domain::InvocationSession{.id = "s-" + name,
                                .operation = operation,
                                .node_key = operation,
                                .policy = domain::InvocationPolicy::kDirect,
                                .status = domain::InvocationSessionStatus::kCompleted,
                                .context = {{"novel_id", "n1"}, {"chapter_number", chapter}},
                                .metadata = {{"novel_id", "n1"}},
                                .prompt_snapshot = snapshot,
                                .variable_plan = plan,
                                .attempts = {"a-" + name}};
  result.attempt = domain::InvocationAttempt{.id = "a-" + name,
                                             .session_id = "s-" + name,
                                             .status = domain::InvocationAttemptStatus::kSucceeded,
                                             .prompt_snapshot = snapshot,
                                             .content = text};
  result.decision = domain::AdoptionDecision{.id = "d-" + name,
                                             .session_id = "s-" + name,
                                             .attempt_id = "a-" + name,
                                             .accepted_content = text};
  // The chapter text enters the commit twice, in the step's result and in the commit's own, and
  // whole_bytes counts both.
  result.commit = domain::AdoptionCommit{
      .id = "c-" + name,
      .session_id = "s-" + name,
      .decision_id = "d-" + name,
      .status = domain::AdoptionCommitStatus::kSucceeded,
      .steps = {domain::AdoptionCommitStep{.name = "continuation_handler",
                                           .status = domain::AdoptionCommitStatus::kSucceeded,
                                           .result = {{"content", text}}}},
      .result = {{"continuation", {{"content", text}}}}};
  return result;
}

// The bytes the call's rows held when every column was stored whole.
long long whole_bytes(const domain::InvocationResult& result) {
  using persistence::json_dumps;
  // The prompt snapshot counts twice because session and attempt each hold a copy. The attempt,
  // decision, commit and first step are read directly, so the result must have them filled, as
  // call() does.
  return static_cast<long long>(
      json_dumps(persistence::prompt_snapshot_to_dict(result.session.prompt_snapshot)).size() * 2 +
      json_dumps(persistence::variable_plan_to_dict(result.session.variable_plan)).size() +
      result.attempt->content.size() + result.decision->accepted_content.size() +
      json_dumps(result.commit->result).size() +
      json_dumps(result.commit->steps.front().result).size());
}

// Adds up each table in a subquery of its own, since a join would count rows more than once. The
// sum over an empty table is NULL and would make the whole total NULL, hence the coalesce to 0.
long long table_bytes(persistence::DatabaseConnection& db) {
  const auto row = db.fetch_one(
      "SELECT (SELECT coalesce(sum(length(prompt_snapshot_json) + length(variables_snapshot_json) "
      "+ "
      "length(context_json) + length(metadata_json)), 0) FROM ai_invocation_sessions) + "
      "(SELECT coalesce(sum(length(prompt_snapshot_json) + length(content)), 0) FROM "
      "ai_invocation_attempts) + "
      "(SELECT coalesce(sum(length(accepted_content)), 0) FROM ai_adoption_decisions) + "
      "(SELECT coalesce(sum(length(result_json)), 0) FROM ai_adoption_commits) + "
      "(SELECT coalesce(sum(length(result_json)), 0) FROM ai_adoption_commit_steps) + "
      "(SELECT coalesce(sum(size), 0) FROM ai_invocation_texts) AS bytes");
  return row ? (*row)["bytes"].get<long long>() : 0;
}

// A missing file counts as 0 bytes, which matters for the log, as it need not exist. On an error
// file_size returns the largest value of its type, so the error code is tested before the size is
// used.
long long file_bytes(const std::filesystem::path& path) {
  std::error_code ignored;
  const auto size = std::filesystem::file_size(path, ignored);
  return ignored ? 0 : static_cast<long long>(size);
}

void BM_AutopilotRunSessions(benchmark::State& state) {
  // The process id keeps runs at the same time apart. The path stays the same within a process, so
  // each iteration clears it before and after its work.
  const auto dir = std::filesystem::temp_directory_path() /
                   fmt::format("vellumor-bench-invocation-retention-{}", ::getpid());
  // The sentence has 66 bytes in UTF-8, so 304 of them make a bible of 20064 bytes.
  std::string bible;
  while (bible.size() < 20000) bible += "世界观：渡口城沿河而建，灯塔守夜人代代相传。";
  // Declared outside the loop because the report after it reads them; they hold the figures of the
  // last iteration.
  long long whole = 0;
  long long text = 0;
  long long stored = 0;
  long long folder = 0;
  long long log = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    // Held by pointer so that the connection can be closed by hand before its folder is removed.
    auto db = std::make_unique<persistence::DatabaseConnection>(
        (dir / "vellumor.db").string(), std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" /
                                            "infrastructure" / "persistence" / "database");
    persistence::SqliteWritesBypass direct;
    // These two are added to during the run and must start again from zero; the other totals are
    // simply assigned.
    whole = 0;
    text = 0;
    state.ResumeTiming();
    for (int chapter = 1; chapter <= kChapters; ++chapter) {
      // Counted once per chapter and not once per operation, since this is the base of the ratio
      // of stored bytes to text.
      text += static_cast<long long>(chapter_text(chapter).size());
      for (const char* operation : kOperations) {
        // Building the result and working out its whole size are timed along with the save, so
        // ms_per_save covers all three.
        const auto result = call(bible, chapter, operation);
        whole += whole_bytes(result);
        persistence::save_invocation_result(*db, result);
      }
    }
    state.PauseTiming();
    stored = table_bytes(*db);
    const auto pages = db->fetch_one(
        "SELECT (SELECT page_count FROM pragma_page_count) AS pages, (SELECT freelist_count FROM "
        "pragma_freelist_count) "
        "AS free, (SELECT auto_vacuum FROM pragma_auto_vacuum) AS vacuum");
    if (pages) fmt::print("pages {}\n", pages->dump());
    // Read while the connection is still open: SQLite normally moves the log into the database and
    // deletes it when the last connection closes.
    log = file_bytes(dir / "vellumor.db-wal");
    folder = file_bytes(dir / "vellumor.db") + log;
    db.reset();
    std::filesystem::remove_all(dir);
    // The loop stops the timer itself after the last iteration, so the timer must be running again
    // by then.
    state.ResumeTiming();
  }
  fmt::print(
      "sessions {}: stored whole {:.1f} MB, now {:.2f} MB in the tables ({:.1f}x less), data "
      "folder {:.2f} MB "
      "(log {:.2f} MB), chapters' text {:.2f} MB ({:.2f}x)\n",
      kChapters * 4, whole / 1048576.0, stored / 1048576.0, static_cast<double>(whole) / stored,
      folder / 1048576.0, log / 1048576.0, text / 1048576.0, static_cast<double>(stored) / text);
  state.counters["whole_mb"] = whole / 1048576.0;
  state.counters["stored_mb"] = stored / 1048576.0;
  state.counters["stored_per_text"] = static_cast<double>(stored) / text;
  // The library works out saves per CPU second and inverts the rate, which gives seconds per save.
  // If 800 saves take 2 s, the rate is 400 and the value 0.0025, that is 2.5 ms.
  state.counters["ms_per_save"] = benchmark::Counter(
      kChapters * 4, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// One iteration is already the whole run of 200 chapters. Process CPU time includes work done on
// other threads, which the main thread's own time would miss.
BENCHMARK(BM_AutopilotRunSessions)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
