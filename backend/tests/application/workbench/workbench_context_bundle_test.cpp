// The workbench bundle's answers: assembled, timed out on a slow database
// step, and for a novel that does not exist.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "application/workbench/workbench_context_bundle.h"
#include "infrastructure/runtime/tasks/task_pool.h"

namespace vellumor::application::workbench {
namespace {

using nlohmann::ordered_json;

// The given step stands in for the database. The triples source is left unset and the limit keeps
// its default, so a test that depends on either must assign it.
WorkbenchBundleSources sources_with(
    std::function<WorkbenchDatabaseSlices(const std::string&)> step) {
  WorkbenchBundleSources sources;
  sources.database_step = std::move(step);
  sources.pool = std::make_shared<runtime::TaskPool>(2);
  return sources;
}

TEST(WorkbenchContextBundleTest, CountsTriplesBySourceAndKeepsTheDatabaseSlices) {
  auto sources = sources_with([](const std::string&) {
    WorkbenchDatabaseSlices slices;
    slices.novel_found = true;
    slices.bible_character_count = 2;
    slices.chapters_digest = {{{"id", "c1"}, {"number", 1}, {"title", ""}, {"word_count", 0}}};
    return slices;
  });
  sources.triples = [](const std::string&) {
    ordered_json triples = ordered_json::array();
    // Three manual and two inferred rows must come out as a total of 3 + 2 = 5, with one count per
    // source.
    for (int index = 0; index < 3; ++index) triples.push_back({{"source_type", "manual"}});
    for (int index = 0; index < 2; ++index) triples.push_back({{"source_type", "auto_inferred"}});
    return triples;
  };
  const auto bundle = build_workbench_context_bundle("n1", sources);
  EXPECT_EQ(
      bundle["knowledge_graph"],
      ordered_json({{"total_triples", 5}, {"by_source", {{"manual", 3}, {"auto_inferred", 2}}}}));
  EXPECT_EQ(bundle["sandbox"]["bible_character_count"], 2);
  EXPECT_EQ(bundle["chronicles"]["max_chapter_in_book"], 1);
  EXPECT_TRUE(bundle["plot_arc"].is_null());
  EXPECT_EQ(bundle["chapters_digest"].size(), 1u);

  // A failing triple source does not fail the bundle: the exception stays inside the builder and
  // the total falls back to 0.
  sources.triples = [](const std::string&) -> ordered_json {
    throw std::runtime_error("graph store gone");
  };
  EXPECT_EQ(build_workbench_context_bundle("n1", sources)["knowledge_graph"]["total_triples"], 0);
}

TEST(WorkbenchContextBundleTest, SlowStepAndMissingNovelGiveErrorMaps) {
  // The slow step waits on a gate the test opens after the answer, so the
  // pool's thread ends before the pool is joined; no timing decides a result.
  std::mutex mu;
  std::condition_variable opened;
  bool gate_open = false;
  // The step captures the mutex, condition and flag by reference. They are declared before slow,
  // so they are destroyed after it.
  auto slow = sources_with([&](const std::string&) {
    std::unique_lock lock(mu);
    // The predicate covers spurious wake-ups and also a gate that was opened before the wait
    // began.
    opened.wait(lock, [&] { return gate_open; });
    return WorkbenchDatabaseSlices{};
  });
  // Any limit would run out, as the gate stays shut until the answer is in. One millisecond only
  // keeps the test short.
  slow.limit = std::chrono::milliseconds(1);
  EXPECT_EQ(
      build_workbench_context_bundle("n1", slow),
      ordered_json(
          {{"error", "db_timeout"}, {"novel_id", "n1"}, {"message", "数据库繁忙，请稍后重试"}}));
  {
    std::lock_guard lock(mu);
    gate_open = true;
  }
  opened.notify_all();
  slow.pool->shutdown();

  // Default slices leave novel_found false, which is what the builder reports as
  // "novel_not_found".
  auto missing = sources_with([](const std::string&) { return WorkbenchDatabaseSlices{}; });
  EXPECT_EQ(build_workbench_context_bundle("n2", missing),
            ordered_json({{"error", "novel_not_found"}, {"novel_id", "n2"}}));
  // Unlike a timeout or an unknown novel, an exception from the step is not turned into an error
  // map but reaches the caller.
  auto failing = sources_with([](const std::string&) -> WorkbenchDatabaseSlices {
    throw std::runtime_error("no such table");
  });
  EXPECT_THROW(build_workbench_context_bundle("n3", failing), std::runtime_error);
}

}  // namespace
}  // namespace vellumor::application::workbench
