// The chapter workflow's own costs, on top of the context builder and the
// model (both answer at once here):
//   - the bundle and a beat-mode chapter prompt with 14,000 characters
//     already written, for chapter 2,000 of a book (target under 5 ms CPU);
//   - each beat-continuation helper on 20,000 characters (under 1 ms each);
//   - a streamed run of 3,000 prose pieces: the workflow's cost per piece
//     (target under 50 µs), with the chapter held once as it streams and
//     once as the finished prose.

#include <deque>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "application/ports/generation_services.h"
#include "application/workflows/auto_novel_generation_workflow.h"
#include "application/workflows/beat_continuation.h"
#include "domain/ports/llm_service.h"

namespace {

using namespace vellumor;
using Json = nlohmann::ordered_json;

// Times the chapter workflow by itself by giving it a context builder and a model that answer at
// once with fixed text. make_workflow puts both, with a few small lambdas, into a real
// AutoNovelGenerationWorkflow, and prose supplies long text for the drafts and the beat helpers.
// The stages are told apart by a word: render_stage returns "script" or "prose" as the system
// prompt, and PieceModel compares that prompt to choose its answer. The two places must therefore
// keep the same spelling.
class InstantBuilder : public application::ports::ContextBuilder {
 public:
  std::string build_context(const std::string&, int, const std::string&, int,
                            const std::optional<Json>&) override {
    return context;
  }
  // The same 2,000-byte text goes into the first three fields, and the final 3000 equals the sum
  // of the three counts of 1000 before it, so the fixed answer agrees with itself.
  application::ports::StructuredContext build_structured_context(
      const std::string&, int, const std::string&, int, const std::optional<Json>&) override {
    return {context, context, context, 1000, 1000, 1000, 3000};
  }
  std::string build_voice_anchor_system_section(const std::string&) override {
    return "【声线】冷峻，少言。";
  }
  std::vector<application::chapter_craft::Beat> magnify_outline_to_beats(
      const application::ports::MagnifyRequest&) override {
    return {};
  }
  std::string build_beat_prompt(const application::chapter_craft::Beat&, int, int,
                                const application::chapter_craft::BeatBridge*) override {
    return "";
  }
  int estimate_tokens(std::string_view) const override { return 0; }
  std::string context = std::string(2000, 'x');
};

// Streams `pieces` pieces of prose; the script stage gets one short answer.
class PieceModel : public domain::LLMService {
 public:
  explicit PieceModel(int pieces) : pieces_(pieces) {}
  domain::GenerationResult generate(const domain::Prompt&,
                                    const domain::GenerationConfig&) override {
    return domain::GenerationResult("1. 出城", domain::TokenUsage(0, 0));
  }
  // Calls the sink once for the script stage and pieces_ times for any other system prompt, so a
  // model built with 3,000 sends 3,000 prose pieces in one chapter. A sink that returns false ends
  // the stream at that piece.
  void stream_generate(const domain::Prompt& prompt, const domain::GenerationConfig&,
                       const domain::TextSink& sink) override {
    const bool script = prompt.system() == "script";
    for (int i = 0; i < (script ? 1 : pieces_); ++i) {
      if (!sink(script ? std::string_view("一、场景") : std::string_view("他推门出去，雨很大。")))
        return;
    }
  }

 private:
  int pieces_;
};

std::unique_ptr<application::workflows::AutoNovelGenerationWorkflow> make_workflow(
    std::shared_ptr<domain::LLMService> llm) {
  application::workflows::AutoWorkflowCollaborators parts;
  parts.context_builder = std::make_shared<InstantBuilder>();
  parts.llm = std::move(llm);
  parts.chapter_tension = [](const std::string&, int) {
    return std::optional<application::workflows::ChapterTensionRow>(
        application::workflows::ChapterTensionRow{30, 30, 30, 30});
  };
  parts.node_texts = [](const std::string&) { return std::pair<std::string, std::string>{"", ""}; };
  // Any node other than "script-generation" falls through to "prose" and so gets the long stream
  // from PieceModel.
  parts.render_stage = [](const std::string& node, const Json&) {
    return std::pair<std::string, std::string>{node == "script-generation" ? "script" : "prose",
                                               "写"};
  };
  return std::make_unique<application::workflows::AutoNovelGenerationWorkflow>(std::move(parts));
}

// Sizes the text by bytes: nearly all of its characters take three bytes in UTF-8, so 14,000
// characters mean at least 42,000 bytes. Whole paragraphs are appended, which lets the result run
// over by up to one paragraph but never cuts a character in half.
std::string prose(std::size_t characters) {
  const std::string paragraph =
      "林舟说道：“你早就知道玉佩的来历。”沈青站起身，走到窗边，雨声打在屋顶上。他决定追上去。\n\n";
  std::string text;
  while (text.size() < characters * 3) text += paragraph;
  return text;
}

void BM_BundleAndBeatPrompt(benchmark::State& state) {
  auto workflow = make_workflow(std::make_shared<PieceModel>(1));
  application::ports::ChapterPromptRequest request;
  request.novel_id = "n1";
  request.chapter_number = 2000;
  request.outline = "主角出城，遇到旧识，身份揭开。";
  request.beat_prompt = "他亮出身份，局面反转";
  request.beat_index = 3;
  request.total_beats = 8;
  request.beat_target_words = 800;
  // Built before the loop, so making the draft costs no measured time.
  request.chapter_draft_so_far = prose(14000);
  for (auto _ : state) {
    const Json bundle =
        workflow->prepare_chapter_generation("n1", 2000, request.outline, std::nullopt, false);
    // The context is copied out of each new bundle, so the timed step covers the bundle, this copy
    // and the prompt built from it.
    request.context = bundle["context"].get<std::string>();
    benchmark::DoNotOptimize(workflow->build_chapter_prompt(request));
  }
}
BENCHMARK(BM_BundleAndBeatPrompt)->Unit(benchmark::kMillisecond);

void BM_BeatHelpersOn20k(benchmark::State& state) {
  const std::string text = prose(20000);
  for (auto _ : state) {
    // The benchmark argument picks the helper; 3 reaches the last one through default, so a new
    // case needs its own number here and another Arg below.
    switch (state.range(0)) {
      case 0:
        benchmark::DoNotOptimize(application::workflows::format_prior_draft_for_prompt(text));
        break;
      case 1:
        benchmark::DoNotOptimize(application::workflows::extract_beat_tail_anchor(text));
        break;
      case 2:
        benchmark::DoNotOptimize(application::workflows::extract_core_event(text));
        break;
      default:
        benchmark::DoNotOptimize(application::workflows::extract_paragraph_participants(text));
        break;
    }
  }
}
BENCHMARK(BM_BeatHelpersOn20k)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMicrosecond);

void BM_StreamedRunPerPiece(benchmark::State& state) {
  const int pieces = 3000;
  auto workflow = make_workflow(std::make_shared<PieceModel>(pieces));
  application::ports::ChapterStreamRequest request;
  request.novel_id = "n1";
  request.chapter_number = 12;
  request.outline = "出城";
  for (auto _ : state) {
    workflow->generate_chapter_stream(request, [](const Json& event) {
      benchmark::DoNotOptimize(event);
      return true;
    });
  }
  // One iteration handles 3,000 prose pieces, so 10 iterations count as 30,000 items and the
  // reported item rate is the inverse of the cost per piece. The script stage's single piece is
  // not counted.
  state.SetItemsProcessed(state.iterations() * pieces);
}
BENCHMARK(BM_StreamedRunPerPiece)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
