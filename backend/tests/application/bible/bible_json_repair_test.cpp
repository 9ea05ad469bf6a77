// Cleaning, closing and repairing bible answers, and taking complete array
// items out of a stream buffer however the stream is cut.

#include <random>

#include <gtest/gtest.h>

#include "application/bible/bible_json_repair.h"
#include "fake_model_server/damage.h"

namespace vellumor::application::bible_json {
namespace {

using nlohmann::ordered_json;

// Each case isolates one kind of wrapping a model may put round its JSON. Text before and after a
// fence goes with it, a fence that was never closed still opens the JSON, and an empty answer
// stays empty instead of becoming an object.
TEST(BibleJsonCleaning, StripsFencesReasoningAndColour) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"```json\n{\"a\": 1}\n```\n尾巴", "{\"a\": 1}"},
      {"前言 ```json\n{\"a\": 1}", "{\"a\": 1}"},
      {"```\n{\"b\": 2}\n```", "{\"b\": 2}"},
      {"<think>想一想\n再想</think>{\"a\": 1}", "{\"a\": 1}"},
      {"<think|>x</think|>{\"a\": 1}", "{\"a\": 1}"},
      {"<thinking>x\ny</thinking>\n{\"a\": 1}", "{\"a\": 1}"},
      {"\x1b[31m{\"a\": 1}\x1b[0m", "{\"a\": 1}"},
      {"", ""},
  };
  for (const auto& [raw, clean] : cases) EXPECT_EQ(sanitize_llm_json_output(raw), clean) << raw;
}

TEST(BibleJsonCleaning, QuotesAreNormalisedOnlyInsideStrings) {
  // The curly quote before the brace lies outside any string and stays. Inside the value the curly
  // pair turns into plain double quotes and the backtick into an apostrophe.
  EXPECT_EQ(normalize_quotes_in_json("\u201C{\"a\": \"x\u201Cy\u201D`z\"}"),
            "\u201C{\"a\": \"x\"y\"'z\"}");
  // A curly quote that follows a backslash is left as it is.
  EXPECT_EQ(normalize_quotes_in_json("{\"a\": \"\\\u201C\"}"), "{\"a\": \"\\\u201C\"}");
}

TEST(BibleJsonRepair, ClosesAndCutsTruncatedAnswers) {
  // An open string is closed before the brackets, and the brackets close innermost first: a cut
  // inside b gives a quote, then }, ], }. A trailing comma goes together with its spaces. The
  // stray ] is kept, so closing alone does not promise valid JSON.
  const std::vector<std::pair<std::string, std::string>> closing = {
      {"", "{}"},
      {"{\"a\": [{\"b\": \"cut", "{\"a\": [{\"b\": \"cut\"}]}"},
      {"{\"a\": 1,  ", "{\"a\": 1}"},
      {"{\"a\": ]", "{\"a\": ]}"},
  };
  for (const auto& [raw, closed] : closing) EXPECT_EQ(close_json(raw), closed) << raw;

  EXPECT_EQ(repair_json_string("{\"a\": 1}"), "{\"a\": 1}");
  // A key whose value never arrived is dropped, so the complete pair before it survives.
  const std::string repaired = repair_json_string("{\"a\": 1, \"b\": ");
  EXPECT_EQ(ordered_json::parse(repaired), (ordered_json{{"a", 1}}));
  // The second character loses only its unfinished role; the object itself still counts, hence two
  // entries.
  const std::string cut_list =
      repair_json_string("{\"characters\": [{\"name\": \"甲\"}, {\"name\": \"乙\", \"role\":");
  EXPECT_EQ(ordered_json::parse(cut_list)["characters"].size(), 2u);
  // Nothing closes into JSON: the closed whole text comes back.
  EXPECT_EQ(repair_json_string("{abc"), "{abc}");
}

TEST(BibleJsonRepair, ParsesTheFirstObjectOfARootArrayAndNamesTheFailure) {
  EXPECT_EQ(parse_llm_json_to_dict("[{\"a\": 1}]"), (ordered_json{{"a", 1}}));
  // Text without any JSON raises the typed error, so a caller can tell it from an empty object.
  EXPECT_THROW(parse_llm_json_to_dict("不是 JSON"), JsonParseError);
}

TEST(BibleStreamItems, EveryObjectOnceInOrderUnderRandomCuts) {
  // The note holds braces and an escaped quote inside a string, so counting braces without
  // tracking strings would end the item early. The broken object has balanced braces but is no
  // JSON; it must be passed over without blocking the item after it.
  const std::string answer =
      "前言{\"characters\": [{\"name\": \"甲\", \"note\": \"含 } 和 { 与 \\\" 引号\"}, "
      "{\"name\": \"乙\", \"nested\": {\"k\": [1, 2]}}, {\"broken\": }, {\"name\": \"丙\"}]} 尾";
  // The fixed seed gives the same cuts on each run, so the round number printed on failure is
  // enough to repeat it.
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    std::string buffer;
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at < answer.size()) {
      // Pieces are 1 to 12 bytes long, so cuts also fall inside the multi-byte Chinese characters.
      const std::size_t piece = 1 + random() % 12;
      buffer += answer.substr(at, piece);
      at += piece;
      while (auto next = try_extract_next_item(buffer, "characters")) {
        // The returned rest has to replace the buffer; otherwise the same item would be taken
        // again on the next pass.
        buffer = next->second;
        names.push_back(next->first.value("name", std::string("?")));
      }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"甲", "乙", "丙"})) << round;
    EXPECT_FALSE(try_extract_next_item(buffer, "characters"));
  }
  // The name has started to arrive, but an object without its closing brace yields nothing yet.
  EXPECT_FALSE(try_extract_next_item("{\"locations\": [{\"name\": \"open", "locations"));
  EXPECT_FALSE(try_extract_next_item("{\"other\": 1}", "locations"));
}

// A streamed list written as careless models write JSON (the key in Chinese
// or single quotes, single-quoted values, trailing commas, a comment) yields
// its items as the whole-answer reader would read them.
TEST(BibleStreamItems, SloppyItemsAreReadLikeAWholeAnswer) {
  const std::string clean =
      R"({"characters": [{"name": "甲", "role": "主角"}, {"name": "乙", "role": "配角"}, {"name": "丙", "role": "配角"}]})";
  std::string buffer = fake_model::damage::apply(fake_model::damage::Mode::kSloppyJson, clean).text;
  std::vector<std::string> names;
  while (auto next = try_extract_next_item(buffer, "characters")) {
    buffer = next->second;
    names.push_back(next->first.value("name", std::string("?")));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"甲", "乙", "丙"}));
  EXPECT_EQ(parse_llm_json_to_dict(sanitize_llm_json_output(
                fake_model::damage::apply(fake_model::damage::Mode::kSloppyJson, clean)
                    .text))["characters"][2]["name"],
            "丙");
}

}  // namespace
}  // namespace vellumor::application::bible_json
