// Every provider against answers damaged the way real models damage them, in
// its own wire format, streamed and whole, read through the gate every answer
// passes: a cut-off answer is never complete, an empty one is said in Chinese,
// template tokens and reasoning never reach the reader.

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "fake_model_server/damage.h"
#include "infrastructure/llm/answer_gate.h"
#include "infrastructure/llm/llm_errors.h"
#include "infrastructure/llm/providers/anthropic_provider.h"
#include "infrastructure/llm/providers/gemini_provider.h"
#include "infrastructure/llm/providers/openai_provider.h"
#include "provider_test_support.h"

namespace vellumor::llm {
namespace {

using namespace test;
using domain::GenerationConfig;
namespace damage = fake_model::damage;

// The damage modes all start from this text and the tests compare against its exact bytes. The
// leak test also looks for its first six characters, so a new opening here needs the same change
// there.
constexpr const char* kClean =
    "夜色压着城墙，沈舟提灯走过长街。\n\n风从北面来，带着雪的味道。他停在城门下，回头看了一眼来路"
    "。";

// One row per wire format. The base path goes into the provider's settings, while the plain and
// stream paths are where the fake server listens, so they must match what the provider builds from
// the base: "/v1" becomes "/v1/chat/completions" in the chat row.
struct DamagedWire {
  const char* name;
  std::string base_path;
  std::string plain_path;
  std::string stream_path;
  std::function<Reply(const damage::Damaged&, bool)> reply;
  std::function<std::shared_ptr<domain::LLMService>(Settings)> make;
};

// Builds the rows afresh for each test. The Gemini paths contain the model name, so they hold only
// while the default model of settings_for is fake-model.
std::vector<DamagedWire> damaged_wires() {
  return {
      {"responses", "/v1", "/v1/responses", "/v1/responses", damage::responses_reply,
       [](Settings settings) { return std::make_shared<OpenAIProvider>(std::move(settings)); }},
      {"chat", "/v1", "/v1/chat/completions", "/v1/chat/completions", damage::chat_reply,
       [](Settings settings) {
         // This flag alone moves the same provider class from the Responses path to Chat
         // Completions, which is why OpenAIProvider fills two rows.
         settings.use_legacy_chat_completions = true;
         return std::make_shared<OpenAIProvider>(std::move(settings));
       }},
      {"anthropic", "", "/v1/messages", "/v1/messages", damage::anthropic_reply,
       [](Settings settings) { return std::make_shared<AnthropicProvider>(std::move(settings)); }},
      {"gemini", "/v1beta", "/v1beta/models/fake-model:generateContent",
       "/v1beta/models/fake-model:streamGenerateContent", damage::gemini_reply,
       [](Settings settings) { return std::make_shared<GeminiProvider>(std::move(settings)); }},
  };
}

// What the gate let through, or how it refused.
struct Outcome {
  // In a stream this grows piece by piece, so it keeps what the reader saw even when a failure
  // follows. For a whole answer it stays empty on failure, because the assignment is never
  // reached.
  std::string text;
  std::string failure;   // what() of the failure, "" for none
  bool cut_off = false;  // the failure is AnswerCutOffError
  std::string partial;   // its kept text
  bool empty = false;    // the failure is EmptyAnswerError
};

// Runs one answer through a server, provider and gate of its own, so no reply or state carries
// over between rows. Failures become fields of the outcome instead of escaping, which lets a test
// check the kind, the message and the kept text together.
Outcome read_through_gate(const DamagedWire& row, const damage::Damaged& answer, bool stream) {
  FakeModelServer server;
  server.on("POST", stream ? row.stream_path : row.plain_path, {row.reply(answer, stream)});
  GatedLLMService gate(row.make(settings_for(server, row.base_path)));
  Outcome outcome;
  try {
    if (stream) {
      gate.stream_generate(prompt(), GenerationConfig(), [&](std::string_view piece) {
        outcome.text.append(piece);
        // Returning true asks for the next piece; a false here would stop the stream before its
        // ending is read.
        return true;
      });
    } else {
      outcome.text = gate.generate(prompt(), GenerationConfig()).content;
    }
  } catch (const AnswerCutOffError& error) {
    // The two specific handlers must stay ahead of the std::exception one, which sets neither
    // flag.
    outcome.failure = error.what();
    outcome.cut_off = true;
    outcome.partial = error.partial_text();
  } catch (const EmptyAnswerError& error) {
    outcome.failure = error.what();
    outcome.empty = true;
  } catch (const std::exception& error) {
    // Any other failure leaves both flags false, so a test that expects a cut-off or empty answer
    // fails and prints this message.
    outcome.failure = error.what();
  }
  return outcome;
}

TEST(DamagedAnswersTest, EveryProviderReadsTheStopReasonStreamedAndWhole) {
  for (const auto& row : damaged_wires()) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (stream ? " stream" : " whole"));
      // Only the text is given, so this is the undamaged control: it shows that the gate passes a
      // good answer through byte for byte.
      const Outcome clean = read_through_gate(row, damage::Damaged{kClean}, stream);
      EXPECT_EQ(clean.text, kClean) << clean.failure;

      const Outcome cut =
          read_through_gate(row, damage::apply(damage::Mode::kCutAtLength, kClean), stream);
      EXPECT_TRUE(cut.cut_off) << cut.failure;
      EXPECT_NE(cut.failure.find("输出长度上限"), std::string::npos) << cut.failure;
      // An empty string would pass the prefix check that follows, so emptiness has to be ruled out
      // separately.
      EXPECT_FALSE(cut.partial.empty());
      // Calling rfind with position 0 can match only at the very start, which makes it a
      // starts-with test.
      EXPECT_EQ(std::string(kClean).rfind(cut.partial, 0), 0u)
          << "kept text is the answer's beginning";
      // A whole answer that fails delivers no text, so comparing the two makes sense for a stream
      // only.
      if (stream) {
        EXPECT_EQ(cut.text, cut.partial) << "the reader saw only what the failure keeps";
      }
    }
  }
}

TEST(DamagedAnswersTest, ADroppedStreamIsCutOffNeverComplete) {
  for (const auto& row : damaged_wires()) {
    SCOPED_TRACE(row.name);
    // In a stream the text received before the break must survive in the failure, but it must not
    // equal the full answer.
    const Outcome dropped =
        read_through_gate(row, damage::apply(damage::Mode::kDroppedConnection, kClean), true);
    EXPECT_TRUE(dropped.cut_off) << dropped.failure;
    EXPECT_FALSE(dropped.partial.empty());
    EXPECT_NE(dropped.partial, kClean);
    // A whole answer whose body broke off is no answer at all.
    const Outcome whole =
        read_through_gate(row, damage::apply(damage::Mode::kDroppedConnection, kClean), false);
    // Any failure will do here, and its kind is left open: unlike the stream, a broken body need
    // not yield partial text.
    EXPECT_FALSE(whole.failure.empty()) << whole.text;
  }
}

TEST(DamagedAnswersTest, AnEmptyAnswerIsAChineseFailure) {
  for (const auto& row : damaged_wires()) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (stream ? " stream" : " whole"));
      // The mixed lists add reasoning or template tokens to an emptied answer. Once those are
      // removed nothing is left to read, so the gate must judge emptiness after cleaning, not by
      // the raw length.
      for (const auto& modes : std::vector<std::vector<damage::Mode>>{
               {damage::Mode::kEmpty},
               {damage::Mode::kEmpty, damage::Mode::kThinkBlock},
               {damage::Mode::kEmpty, damage::Mode::kTemplateTokens}}) {
        const Outcome empty = read_through_gate(row, damage::apply(modes, kClean), stream);
        EXPECT_TRUE(empty.empty) << empty.failure;
        EXPECT_EQ(empty.failure, kEmptyAnswerText);
      }
    }
  }
}

TEST(DamagedAnswersTest, TemplateTokensAndReasoningNeverReachTheReader) {
  const std::vector<std::vector<damage::Mode>> mixes = {
      {damage::Mode::kThinkBlock},
      {damage::Mode::kTemplateTokens},
      {damage::Mode::kTemplateTokens, damage::Mode::kThinkBlock},
      {damage::Mode::kFirstByteDelay, damage::Mode::kThinkBlock},
  };
  damage::Options quick;
  // Four wires read two ways run the delayed mix eight times, so 200 ms adds about 1.6 s to the
  // test.
  quick.first_byte_delay_ms = 200;
  for (const auto& row : damaged_wires()) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (stream ? " stream" : " whole"));
      for (const auto& modes : mixes) {
        const Outcome read = read_through_gate(row, damage::apply(modes, kClean, quick), stream);
        EXPECT_EQ(read.failure, "");
        // None of these strings occurs in kClean, so a hit can only come from the damage. The last
        // one is plain text, which catches reasoning that lost its tags but was still let through.
        for (const char* leak : {"<|", "</s>", "<think>", "</think>", "想想"}) {
          EXPECT_EQ(read.text.find(leak), std::string::npos) << leak << " in " << read.text;
        }
        // Without this check an answer that was stripped too far would pass the leak search.
        EXPECT_EQ(read.text.rfind("夜色压着城墙", 0), 0u) << read.text;
      }
    }
  }
}

}  // namespace
}  // namespace vellumor::llm
