// The context budget per chapter prompt:
//   - the token estimate of a 52,000-character text, one decoding pass
//     (target under 0.2 ms);
//   - fitting 27 synthetic slots through every cut path (T0 cap, one
//     compression and drops per tier) and rendering the final text (target
//     under 1 ms);
//   - magnifying a 15-atom plan into 12 beats with their 12 beat prompts from
//     a real prompt library (target under 1 ms).
// The figure for a 1,000-chapter book with the real slot sources belongs to
// the context sources' bench.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "application/chapter_craft/dag/plan/chapter_execution_plan.h"
#include "application/chapter_craft/services/context/context_budget_allocator.h"
#include "application/chapter_craft/services/context/context_builder.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/prompts/library/prompt_manager.h"
#include "infrastructure/prompts/registry/prompt_registry.h"

namespace {

using namespace vellumor::application::chapter_craft;

// Returns whole pieces only, so the text can run past the requested length by part of one piece.
// One round of four pieces is 13 + 23 + 5 + 3 = 44 characters: 52,000 is met exactly (1,181 rounds
// make 51,964, then 13 and 23), while a request for 2,000 gives 2,016.
std::string mixed_text(std::size_t characters) {
  const std::string pieces[] = {"林舟在藏经阁外与沈青对峙，", "rain fell on the roof. ",
                                "夜雨未歇。", "42 "};
  std::string text;
  std::size_t count = 0;
  for (std::size_t idx = 0; count < characters; ++idx) {
    text += pieces[idx % 4];
    // The lengths are written out because size() counts bytes and each Chinese character takes
    // three in UTF-8. They must follow the order of pieces: change a string there and its number
    // here has to change too.
    count += idx % 4 == 1 ? 23 : idx % 4 == 3 ? 3 : idx % 4 == 0 ? 13 : 5;
  }
  return text;
}

void BM_EstimateTokens52k(benchmark::State& state) {
  // Built before the loop so that only the estimate is timed.
  const std::string text = mixed_text(52000);
  for (auto _ : state) benchmark::DoNotOptimize(estimate_tokens(text));
}
BENCHMARK(BM_EstimateTokens52k)->Unit(benchmark::kMicrosecond);

BudgetAllocation synthetic_allocation() {
  BudgetAllocation allocation;
  allocation.total_budget = 20000;
  const PriorityTier tiers[] = {PriorityTier::kT0Critical, PriorityTier::kT1Compressible,
                                PriorityTier::kT2Dynamic, PriorityTier::kT3Sacrificial};
  for (int idx = 0; idx < 27; ++idx) {
    ContextSlot slot;
    slot.name = "slot_" + std::to_string(idx);
    // Indices 0 to 8 become T0 and 9 to 24 become T1. The last two fall out of the subtraction: 25
    // - 23 = 2 picks T2 and 26 - 23 = 3 picks T3, so raising the slot count without changing this
    // line would index past the four tiers.
    slot.tier = idx < 9 ? tiers[0] : idx < 25 ? tiers[1] : tiers[idx - 23];
    // Priorities fall from 200 to 174 without repeating, so no two slots tie.
    slot.priority = 200 - idx;
    slot.content = mixed_text(idx < 9 ? 2000 : 3000);
    // Estimated from the real content, so the token count and the text that is later cut agree at
    // the start.
    slot.tokens = estimate_tokens(slot.content);
    slot.max_tokens = 1000;
    allocation.slots.emplace_back(slot.name, std::move(slot));
  }
  allocation.expired_foreshadows = {"铜镜的来历", "信的下落"};
  return allocation;
}

void BM_AllocateTwentySevenSlots(benchmark::State& state) {
  const BudgetAllocation input = synthetic_allocation();
  for (auto _ : state) {
    // The cutting steps change the allocation in place, so each iteration needs a fresh copy;
    // reusing one would time slots that are already cut. The copy itself is part of the measured
    // time.
    BudgetAllocation allocation = input;
    // Two fifths of the total: 20,000 * 2 / 5 = 8,000 tokens. Multiplying first keeps the integer
    // division exact. The T0 result then feeds the outer tiers, so this call has to come first.
    const int t0 = cut_t0_to_cap(allocation, allocation.total_budget * 2 / 5);
    allocation.t0_reserved = t0;
    allocate_outer_tiers(allocation, t0);
    benchmark::DoNotOptimize(allocation.get_final_context());
  }
}
BENCHMARK(BM_AllocateTwentySevenSlots)->Unit(benchmark::kMicrosecond);

void BM_MagnifyFifteenAtomsWithPrompts(benchmark::State& state) {
  // The process id keeps benchmark processes that run at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("bench_context_budget_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path source(VELLUMOR_SOURCE_DIR);
  {
    // The connection, manager, registry and builder are tied together by raw pointers, so they are
    // declared in order of dependence and destroyed in reverse. The enclosing block ends their
    // lives before the folder is removed.
    vellumor::persistence::DatabaseConnection db(
        (dir / "vellumor.db").string(),
        source / "backend" / "infrastructure" / "persistence" / "database");
    vellumor::infrastructure::prompts::PromptManager manager(
        &db, source / "backend" / "prompt_packages");
    vellumor::infrastructure::prompts::PromptRegistry registry(&manager, nullptr, 3600);
    ContextBuilderCollaborators parts;
    parts.registry = &registry;
    parts.phase_thresholds = PhaseThresholds{};
    ContextBuilder builder(parts);
    std::vector<PlanAtomSpec> atoms;
    for (int idx = 1; idx <= 15; ++idx) {
      // The last argument cycles through 2.0, 3.0 and 1.0, so the atoms are not all alike; over 15
      // atoms it adds up to 30.
      atoms.emplace_back("a" + std::to_string(idx),
                         "林舟在藏经阁外与沈青对峙，第" + std::to_string(idx) + "次交锋。",
                         1.0 + (idx % 3));
    }
    const ChapterExecutionPlan plan(PlanningEnvelope(std::nullopt, std::nullopt, 4000),
                                    std::move(atoms));
    vellumor::application::ports::MagnifyRequest request;
    request.target_chapter_words = 4000;
    // The request keeps only the address, so the plan must outlive every magnify call below.
    request.execution_plan = &plan;
    builder.build_beat_prompt(Beat{}, 0, 1);  // warm the registry's cache
    for (auto _ : state) {
      const auto beats = builder.magnify_outline_to_beats(request);
      // Prompts are built for however many beats come back, so a change in the beat count also
      // changes the amount of work timed.
      for (std::size_t idx = 0; idx < beats.size(); ++idx) {
        benchmark::DoNotOptimize(builder.build_beat_prompt(beats[idx], static_cast<int>(idx),
                                                           static_cast<int>(beats.size())));
      }
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_MagnifyFifteenAtomsWithPrompts)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
