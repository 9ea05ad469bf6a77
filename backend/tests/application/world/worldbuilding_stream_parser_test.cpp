// The streamed worldbuilding parser publishes each dimension once its object
// closes complete; how the text is chunked never changes what it publishes.

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application/world/worldbuilding_stream_parser.h"
#include "common/text/code_points.h"
#include "fake_model_server/damage.h"

namespace vellumor::application::world {
namespace {

using Json = nlohmann::ordered_json;

// Parsers are built from this one loaded contract, which lives until the program ends and so
// outlasts them.
const WorldbuildingContract& stream_contract() {
  static const WorldbuildingContract loaded =
      load_worldbuilding_contract(std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" /
                                  "shared" / "taxonomy" / "worldbuilding_contract_cn_v1.yaml");
  return loaded;
}

// The fixed part alone has 27 characters, so with the field name added the text lies well within
// the range of 20 to 500 that a complete field needs.
std::string field_text(const std::string& field) {
  return "关于" + field + "的说明：这一段文字足够长，写清楚规则、来源与代价。";
}

// Every dimension complete; `short_dimension` gets one field of 10 characters.
Json answer(const std::string& short_dimension = "") {
  Json root = Json::object();
  for (const auto& dimension : stream_contract().dimensions) {
    Json block = Json::object();
    for (const auto& [field, label] : dimension.fields) block[field] = field_text(field);
    // Shortens the first field below the minimum of 20 characters, which is enough to make the
    // whole dimension incomplete.
    if (dimension.key == short_dimension)
      block[dimension.fields.front().first] = "只有十个字符的短句";
    root[dimension.key] = block;
  }
  return root;
}

// Keeps the events in the order they were published across chunks, so the result can be compared
// with that of a single feed.
std::vector<Json> feed_all(WorldbuildingStreamIncrementalParser& parser,
                           const std::vector<std::string>& chunks) {
  std::vector<Json> events;
  for (const auto& chunk : chunks) {
    for (auto& event : parser.feed(chunk)) events.push_back(std::move(event));
  }
  return events;
}

// Reduces an event to the first letter of its type. Both dimension_start and dimension give d, so
// a finished dimension of three fields reads dfffd.
std::string types(const std::vector<Json>& events) {
  std::string out;
  for (const auto& event : events) out += event["type"].get<std::string>()[0];
  return out;
}

// The events of one feed of the whole text are the reference, and twenty random splits of the same
// text must reproduce them exactly, in order and content. Splitting inside a key, a string or an
// escape is thus covered as well.
TEST(WorldbuildingStreamParserTest, RandomChunkSplitsGiveTheSameEvents) {
  const std::string text = answer().dump(2);
  WorldbuildingStreamIncrementalParser whole(stream_contract());
  const std::vector<Json> expected = whole.feed(text);
  // Per dimension: start, one event per field, dimension.
  EXPECT_EQ(types(expected),
            "dfffd"
            "dffffd"
            "dfffd"
            "dfffd"
            "dfffd");
  EXPECT_EQ(expected.back()["content"].size(), 3u);

  // A fixed seed, so a failing round can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    // Streams deliver whole characters: split at code points.
    const std::u32string characters = text::to_u32(text);
    std::vector<std::string> chunks;
    for (std::size_t pos = 0; pos < characters.size();) {
      const std::size_t size = std::uniform_int_distribution<std::size_t>(1, 40)(random);
      // The last chunk may ask for more than is left; substr shortens it, and pos then passes the
      // end and stops the loop.
      chunks.push_back(text::to_utf8(std::u32string_view(characters).substr(pos, size)));
      pos += size;
    }
    WorldbuildingStreamIncrementalParser parser(stream_contract());
    EXPECT_EQ(feed_all(parser, chunks), expected) << "round " << round;
    EXPECT_EQ(parser.emitted_dimensions().size(), 5u);
  }
}

// A dimension is announced when its brace opens, long before it can be judged. If it then closes
// with a field that is too short, neither the event stream, the set of emitted dimensions nor the
// final parse may contain it.
TEST(WorldbuildingStreamParserTest, StartsEarlyAndNeverPublishesAnIncompleteDimension) {
  const std::string text = answer("society").dump();
  WorldbuildingStreamIncrementalParser parser(stream_contract());
  // The quoted name takes 9 bytes, the colon and the brace one each. This relies on the compact
  // dump, which puts no space after the colon.
  const std::size_t society = text.find("\"society\"") + 11;  // just past its brace
  auto first = parser.feed(text.substr(0, society));
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back(), (Json{{"type", "dimension_start"}, {"key", "society"}}));
  auto rest = parser.feed(text.substr(society));
  for (const auto& event : rest)
    EXPECT_FALSE(event["type"] == "dimension" && event["key"] == "society");
  EXPECT_FALSE(parser.emitted_dimensions().count("society"));
  EXPECT_FALSE(parser.parse_full_worldbuilding().contains("society"));
}

// A dimension must be an object. Text in its place does not even give a start event.
TEST(WorldbuildingStreamParserTest, DimensionGivenAsTextPublishesNothing) {
  WorldbuildingStreamIncrementalParser parser(stream_contract());
  EXPECT_TRUE(parser.feed(R"({"core_rules": "灵根修行的世界，规则很多很多很多很多很多很多很多。"})")
                  .empty());
}

// The final parse tries the whole text first: it looks inside an outer worldbuilding object and
// ignores chat before and after the JSON. When no whole object can be read, it falls back to the
// dimensions that were published while streaming.
TEST(WorldbuildingStreamParserTest, FinalParseUnwrapsAndRetries) {
  const Json bare = answer();
  WorldbuildingStreamIncrementalParser wrapped(stream_contract());
  wrapped.feed(Json{{"worldbuilding", bare}}.dump());
  const Json slices = wrapped.parse_full_worldbuilding();
  EXPECT_EQ(slices.size(), 5u);

  WorldbuildingStreamIncrementalParser chatty(stream_contract());
  chatty.feed("好的，以下是设定：\n" + bare.dump() + "\n希望有帮助。");
  EXPECT_EQ(chatty.parse_full_worldbuilding(), slices);

  // Unparseable as a whole (a dimension cut off): what feed could publish.
  WorldbuildingStreamIncrementalParser cut(stream_contract());
  const std::string text = bare.dump();
  // The cut falls 8 bytes after the quoted name, inside the first field of daily_life, so the four
  // dimensions before it are closed and this one is not.
  cut.feed(text.substr(0, text.find("\"daily_life\"") + 20));
  EXPECT_EQ(cut.parse_full_worldbuilding().size(), 4u);
  // A parser that was never fed gives an empty result, not an exception.
  EXPECT_TRUE(
      WorldbuildingStreamIncrementalParser(stream_contract()).parse_full_worldbuilding().empty());
}

// Fault: a careless model's JSON (keys in Chinese quotes, strings in single
// quotes, a comment, trailing commas), which planning and analysis read, left
// every dimension of the bible "missing".
TEST(WorldbuildingStreamParserTest, TheFinalParseReadsCarelessJsonLikeEveryOtherAnswer) {
  const Json bare = answer();
  WorldbuildingStreamIncrementalParser careful(stream_contract());
  careful.feed(bare.dump());
  WorldbuildingStreamIncrementalParser careless(stream_contract());
  // The damaged answer is also wrapped in an outer object, so repair and unwrapping have to work
  // together.
  careless.feed(fake_model::damage::apply(fake_model::damage::Mode::kSloppyJson,
                                          Json{{"worldbuilding", bare}}.dump())
                    .text);
  EXPECT_EQ(careless.parse_full_worldbuilding(), careful.parse_full_worldbuilding());
  // Without this count the comparison above would also hold if both parsers had found nothing.
  EXPECT_EQ(careless.parse_full_worldbuilding().size(), 5u);
}

}  // namespace
}  // namespace vellumor::application::world
