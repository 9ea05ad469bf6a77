#include "infrastructure/runtime/tasks/settling_runs.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vellumor::runtime {
namespace {

using namespace std::chrono_literals;

struct Started {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::pair<std::string, std::string>> runs;

  bool wait_for(std::size_t count) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 10s, [&] { return runs.size() >= count; });
  }

  // The start function of a SettlingRuns that records here.
  SettlingRuns<std::string>::Start recorder() {
    return [this](const std::string& key, std::string input) {
      std::lock_guard lock(mu);
      runs.emplace_back(key, std::move(input));
      changed.notify_all();
    };
  }
};

// A burst of saves of one chapter starts one run, with the newest text, once
// the quiet period has passed; another chapter gets its own run, and a save
// after the run started waits for a run of its own.
TEST(SettlingRunsTest, ABurstOfOneKeyStartsOneRunWithTheNewestInput) {
  Started started;
  SettlingRuns<std::string> settling(100ms, started.recorder());
  const auto first_offer = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) settling.offer("n1\n3", "text " + std::to_string(i));
  settling.offer("n1\n4", "other");
  EXPECT_EQ(settling.waiting(), 2u);

  ASSERT_TRUE(started.wait_for(2));
  EXPECT_GE(std::chrono::steady_clock::now() - first_offer, 100ms);
  {
    std::lock_guard lock(started.mu);
    EXPECT_EQ(started.runs[0], std::make_pair(std::string("n1\n3"), std::string("text 999")));
    EXPECT_EQ(started.runs[1], std::make_pair(std::string("n1\n4"), std::string("other")));
  }
  EXPECT_EQ(settling.waiting(), 0u);

  settling.offer("n1\n3", "after the run began");
  ASSERT_TRUE(started.wait_for(3));
  std::lock_guard lock(started.mu);
  EXPECT_EQ(started.runs[2].second, "after the run began");
}

// A key offered without pause started a run every quiet period instead of
// once after the offers stopped: with a longest wait, offers push the run
// back and one run takes the newest input.
TEST(SettlingRunsTest, ALongestWaitRunsOnceAfterTheOffersStop) {
  Started started;
  // The quiet period is far longer than the pause between offers, so that a
  // busy machine that oversleeps a pause does not end the burst early.
  SettlingRuns<std::string> settling(1s, started.recorder(), /*longest_wait=*/10s);
  const auto first_offer = std::chrono::steady_clock::now();
  auto last_offer = first_offer;
  for (int i = 0; i < 40; ++i) {
    if (i > 0) std::this_thread::sleep_for(10ms);
    last_offer = std::chrono::steady_clock::now();
    settling.offer("n1\n3", "text " + std::to_string(i));
  }
  ASSERT_TRUE(started.wait_for(1));
  EXPECT_GE(std::chrono::steady_clock::now() - last_offer, 1s);
  EXPECT_GE(std::chrono::steady_clock::now() - first_offer, 390ms + 1s);
  std::this_thread::sleep_for(300ms);
  std::lock_guard lock(started.mu);
  ASSERT_EQ(started.runs.size(), 1u);
  EXPECT_EQ(started.runs[0].second, "text 39");
}

// A key that never goes quiet still runs, once per longest wait.
TEST(SettlingRunsTest, ALongestWaitBoundsHowLongAKeyOfferedWithoutPauseWaits) {
  Started started;
  SettlingRuns<std::string> settling(200ms, started.recorder(), /*longest_wait=*/400ms);
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  int offered = 0;
  while (std::chrono::steady_clock::now() < until) {
    settling.offer("k", std::to_string(offered++));
    std::this_thread::sleep_for(20ms);
  }
  std::lock_guard lock(started.mu);
  EXPECT_GE(started.runs.size(), 2u);
  EXPECT_LE(started.runs.size(), 4u);
}

// Inputs still waiting when the owner goes are dropped without a run.
TEST(SettlingRunsTest, DestructionDropsWhatStillWaits) {
  int runs = 0;
  {
    SettlingRuns<std::string> settling(10s, [&](const std::string&, std::string) { ++runs; });
    settling.offer("k", "v");
  }
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace vellumor::runtime
