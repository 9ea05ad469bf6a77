#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "application/chapter_craft/services/beat_coherence.h"
#include "application/chapter_craft/services/beat_middleware_context.h"

namespace vellumor::domain {
class PlotArc;
}

// Hooks around each beat of the beat-by-beat writing loop: before a beat
// they may rewrite its prompt and word target, after it they read the text
// and prepare the next beat. All state lives in the chapter's
// BeatMiddlewareContext; nothing reaches the database or a model during the
// loop. A chain serves one chapter on the writer's thread.
//
// After the whole chain, a beat prompt reads from the top: the step block,
// the transition block, the coherence instructions, the incoming prompt, the
// energy-immunity block.
namespace vellumor::application::chapter_craft {

class ChapterConductor;

class BeatMiddleware {
 public:
  virtual ~BeatMiddleware() = default;
  virtual std::string_view name() const = 0;
  // Returns the (prompt, target) the next middleware receives. The base
  // passes both through.
  virtual std::pair<std::string, int> pre_beat(std::string prompt, int adjusted_target,
                                               BeatMiddlewareContext& context) {
    return {std::move(prompt), adjusted_target};
  }
  virtual BeatMiddlewareContext& post_beat(const std::string& beat_text,
                                           BeatMiddlewareContext& context) {
    return context;
  }
};

// Carries the previous beat's characters, scene, mood and open actions forward.
class CoherenceMiddleware final : public BeatMiddleware {
 public:
  std::string_view name() const override { return "CoherenceMiddleware"; }
  std::pair<std::string, int> pre_beat(std::string prompt, int adjusted_target,
                                       BeatMiddlewareContext& context) override;
  BeatMiddlewareContext& post_beat(const std::string& beat_text,
                                   BeatMiddlewareContext& context) override;

 private:
  BeatCoherenceEnhancer enhancer_;
};

// Tells the model how to join the previous beat, by the pair of focuses.
class TransitionMiddleware final : public BeatMiddleware {
 public:
  std::string_view name() const override { return "TransitionMiddleware"; }
  std::pair<std::string, int> pre_beat(std::string prompt, int adjusted_target,
                                       BeatMiddlewareContext& context) override;
  BeatMiddlewareContext& post_beat(const std::string& beat_text,
                                   BeatMiddlewareContext& context) override;
};

// Restores the full target of a high-energy beat late in the chapter, and
// tracks the emotional trend of each beat's tail.
class EnergyImmunityMiddleware final : public BeatMiddleware {
 public:
  std::string_view name() const override { return "EnergyImmunityMiddleware"; }
  std::pair<std::string, int> pre_beat(std::string prompt, int adjusted_target,
                                       BeatMiddlewareContext& context) override;
  BeatMiddlewareContext& post_beat(const std::string& beat_text,
                                   BeatMiddlewareContext& context) override;
};

// The step profile of a power-fantasy chapter: daily, provocation, eruption,
// aftermath, settlement.
class StepTensionMiddleware final : public BeatMiddleware {
 public:
  // `plot_arc` (may be null) must outlive the middleware.
  explicit StepTensionMiddleware(const domain::PlotArc* plot_arc = nullptr) : plot_arc_(plot_arc) {}
  std::string_view name() const override { return "StepTensionMiddleware"; }
  std::pair<std::string, int> pre_beat(std::string prompt, int adjusted_target,
                                       BeatMiddlewareContext& context) override;
  BeatMiddlewareContext& post_beat(const std::string& beat_text,
                                   BeatMiddlewareContext& context) override;

 private:
  const domain::PlotArc* plot_arc_;
};

struct BeatMiddlewareOptions {
  const ChapterConductor* conductor =
      nullptr;  // accepted; the phase reaches the chain through the context
  bool enable_coherence = true;
  bool enable_transition = true;
  bool enable_energy_immunity = true;
  bool enable_step_tension = true;
  const domain::PlotArc* plot_arc = nullptr;  // must outlive the chain
};

using BeatMiddlewareChain = std::vector<std::unique_ptr<BeatMiddleware>>;

// The enabled middlewares in the order coherence, transition, energy
// immunity, step tension; one that cannot be built is left out with a warning.
BeatMiddlewareChain init_beat_middlewares(const BeatMiddlewareOptions& options = {});

// Runs every pre_beat in chain order; a failing middleware is logged at debug
// level and skipped (its input passes on unchanged).
std::pair<std::string, int> run_pre_beat_chain(const BeatMiddlewareChain& chain, std::string prompt,
                                               int adjusted_target, BeatMiddlewareContext& context);
// Sets prev_beat_content to the trimmed text and runs every post_beat with
// it; nothing for a blank text. Failures as above.
void run_post_beat_chain(const BeatMiddlewareChain& chain, std::string_view beat_text,
                         BeatMiddlewareContext& context);

// The transition text for a pair of focuses: the table's entry, else the
// generic rule.
std::string beat_transition_text(std::string_view previous_focus, std::string_view current_focus);

// "peak", "rising", "falling" or "stable" for a beat's last 500 characters.
std::string emotion_trend_of(std::string_view beat_text);

}  // namespace vellumor::application::chapter_craft
