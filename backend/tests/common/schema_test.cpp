/*
 * Checks that schemas built from chained calls turn loose JSON into typed values, and that refused
 * input comes back as issues with a location, a message and a type. Tests hand a schema and an
 * input to a validating call, then compare the resulting value, or the issues flattened to one
 * line by issues_text. Further tests cover the call that moves texts out of its input, the form
 * that throws, and the bounds request input takes from member names. The last test turns a schema
 * into a JSON Schema description and validates nothing.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/schema/json_schema.h"
#include "common/schema/schema.h"
#include "common/schema/validation.h"

namespace vellumor::schema {
namespace {

// Writes the issues in the order they were reported, as "location: message [type]" with " | "
// between them. An outcome without issues gives an empty string, so comparing with "" means
// "passes". An issue with an empty location starts with ": ".
std::string issues_text(const Outcome& outcome) {
  std::string text;
  for (const Issue& issue : outcome.issues) {
    if (!text.empty()) text += " | ";
    text += dotted(issue.loc) + ": " + issue.message + " [" + issue.type + "]";
  }
  return text;
}

// Each row holds one bad value and must give exactly one issue. A text that can't be read as a
// number gets a parsing type such as int_parsing, while a value of an unsuitable kind, such as a
// list or null, gets int_type.
TEST(SchemaValidationTest, OneIssuePerBadValueWithTheKnownMessageAndType) {
  struct Row {
    const char* name;
    Schema schema;
    Json input;
    std::string expected;  // "<message> [<type>]"
  };
  const Row rows[] = {
      {"int from words", integer(), "abc",
       "Input should be a valid integer, unable to parse string as an integer [int_parsing]"},
      {"int from fraction", integer(), 1.5,
       "Input should be a valid integer, got a number with a fractional part [int_from_float]"},
      {"int from list", integer(), Json::array(), "Input should be a valid integer [int_type]"},
      {"int null", integer(), nullptr, "Input should be a valid integer [int_type]"},
      {"gt int bound", integer().gt(0), 0, "Input should be greater than 0 [greater_than]"},
      {"ge", integer().ge(1), "0",
       "Input should be greater than or equal to 1 [greater_than_equal]"},
      {"lt", integer().lt(10), 10, "Input should be less than 10 [less_than]"},
      {"le float bound", number().le(100.0), 100.5,
       "Input should be less than or equal to 100.0 [less_than_equal]"},
      {"number from words", number(), "x1",
       "Input should be a valid number, unable to parse string as a number [float_parsing]"},
      {"number from object", number(), Json::object(),
       "Input should be a valid number [float_type]"},
      {"bool from words", boolean(), "maybe",
       "Input should be a valid boolean, unable to interpret input [bool_parsing]"},
      {"bool from list", boolean(), Json::array(), "Input should be a valid boolean [bool_type]"},
      {"string from number", string(), 5, "Input should be a valid string [string_type]"},
      {"string too short", string().min_length(1), "",
       "String should have at least 1 character [string_too_short]"},
      {"string too long", string().max_length(2), "三个字",
       "String should have at most 2 characters [string_too_long]"},
      {"list from text", list(integer()), "1", "Input should be a valid list [list_type]"},
      {"list too long", list(integer()).max_length(1), Json::array({1, 2}),
       "List should have at most 1 item after validation, not 2 [too_long]"},
      {"list too short", list(integer()).min_length(2), Json::array({1}),
       "List should have at least 2 items after validation, not 1 [too_short]"},
      {"literal", literal({"all", "gaps"}), "some",
       "Input should be 'all' or 'gaps' [literal_error]"},
      {"enum", enumeration({"a", "b", "c"}), "d", "Input should be 'a', 'b' or 'c' [enum]"},
      {"dict", dict(), "x", "Input should be a valid dictionary [dict_type]"},
      {"named record", object("Fact", {}), Json::array(),
       "Input should be a valid dictionary or instance of Fact [model_type]"},
      {"rule", string().check([](const Json& v) -> std::optional<std::string> {
         // The check returns a message to refuse the value and nullopt to accept it. The returned
         // text reaches the issue behind the prefix "Value error, ", with value_error as its type.
         if (v == "bad") return "不可用";
         return std::nullopt;
       }),
       "bad", "Value error, 不可用 [value_error]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The starting location is handed in by the caller. As the bad value is the top value itself,
    // the issue must carry exactly that location, which dotted writes as "body.x".
    const Outcome outcome = validate(row.schema, row.input, {{"body", "x"}});
    // This has to be an ASSERT: the next lines read issues[0], which does not exist when the list
    // is empty.
    ASSERT_EQ(outcome.issues.size(), 1u) << issues_text(outcome);
    EXPECT_EQ(outcome.issues[0].message + " [" + outcome.issues[0].type + "]", row.expected);
    EXPECT_EQ(dotted(outcome.issues[0].loc), "body.x");
  }
}

TEST(SchemaValidationTest, LooseInputBecomesTypedValues) {
  struct Row {
    const char* name;
    Schema schema;
    Json input;
    Json expected;
  };
  const Row rows[] = {
      {"int text", integer(), " 42 ", 42},
      {"int text with zero fraction", integer(), "5.00", 5},
      {"negative int text", integer(), "-7", -7},
      {"int whole float", integer(), 3.0, 3},
      {"int from bool", integer(), true, 1},
      {"number from int", number(), 2, 2.0},
      {"number text", number(), "1e3", 1000.0},
      {"bool words", boolean(), "Yes", true},
      {"bool zero", boolean(), "0", false},
      {"bool from one", boolean(), 1, true},
      {"nullable null", integer().nullable(), nullptr, nullptr},
      {"literal", literal({"all", "gaps"}), "gaps", "gaps"},
      {"dict of ints", dict(integer()), Json{{"a", "1"}}, Json{{"a", 1}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome outcome = validate(row.schema, row.input);
    ASSERT_TRUE(outcome.ok()) << issues_text(outcome);
    EXPECT_EQ(outcome.value, row.expected);
    // JSON equality treats 2 and 2.0 as the same number, so the comparison above would pass an
    // integer that was never converted. Comparing the types catches it, as in the row "number from
    // int".
    EXPECT_EQ(outcome.value.type(), row.expected.type());
  }
}

// The schema's field order rules both results: the members of a good value and the issues of a bad
// one follow it, whatever order the input uses.
TEST(SchemaValidationTest, ObjectsFillDefaultsKeepMemberOrderAndReportEveryMemberInPlace) {
  const Schema item = object("Item", {{"name", string().min_length(1)}});
  const Schema request = object("Request", {
                                               {"title", string()},
                                               {"count", integer().ge(1).default_value(3)},
                                               {"note", string().optional()},
                                               {"items", list(item).default_value(Json::array())},
                                           });

  const Outcome good = validate(request, Json::parse(R"({"items": [], "title": "甲"})"));
  ASSERT_TRUE(good.ok()) << issues_text(good);
  // The input gives "items" before "title", yet the output starts with "title". "count" takes its
  // default of 3, and "note", which is optional and has no default here, appears as null instead
  // of being left out.
  EXPECT_EQ(good.value.dump(), R"({"title":"甲","count":3,"note":null,"items":[]})");

  // One call must report every fault and not stop at the first. The missing title comes first as
  // it is the first field, count 0 falls below 1, item 0 is fine, item 1 has an empty name and
  // item 2 has none. The list index becomes part of the location.
  const Outcome bad =
      validate(request, Json::parse(R"({"count": 0, "items": [{"name": "a"}, {"name": ""}, {}]})"),
               {{"body"}});
  EXPECT_EQ(issues_text(bad),
            "body.title: Field required [missing] | "
            "body.count: Input should be greater than or equal to 1 [greater_than_equal] | "
            "body.items.1.name: String should have at least 1 character [string_too_short] | "
            "body.items.2.name: Field required [missing]");
}

TEST(SchemaValidationTest, ExtraMembersAreDroppedRefusedOrKeptByRule) {
  const Json input = Json::parse(R"({"a": 1, "z": 2})");
  const std::vector<Field> fields = {{"a", integer()}};

  // With no rule set, the undeclared "z" is dropped without an issue.
  EXPECT_EQ(validate(object("R", fields), input).value.dump(), R"({"a":1})");
  EXPECT_EQ(validate(object("R", fields).extra(Extra::kAllow), input).value.dump(),
            R"({"a":1,"z":2})");
  // The issue is placed at the undeclared member's own name. No starting location is passed, so
  // the location is just "z".
  const Outcome refused = validate(object("R", fields).extra(Extra::kForbid), input);
  EXPECT_EQ(issues_text(refused), "z: Extra inputs are not permitted [extra_forbidden]");
}

TEST(SchemaValidationTest, AnotherInputNameFillsTheMemberUnderItsOwnName) {
  // Extra members are forbidden here on purpose: "obj" must count as a known name, or the first
  // input below would be refused as having an extra member.
  const Schema fact = object("Fact", {{"object", string().also_accepts("obj").default_value("")}})
                          .extra(Extra::kForbid);
  EXPECT_EQ(validate(fact, Json{{"obj", "天"}}).value.dump(), R"({"object":"天"})");
  // With both names present the member's own name wins, and the unused "obj" is still not reported
  // as extra.
  EXPECT_EQ(validate(fact, Json{{"object", "地"}, {"obj", "天"}}).value.dump(),
            R"({"object":"地"})");
}

// Both calls take a pointer to the input, but only take_member may empty it: it moves long texts
// into the result, which must still equal what validate_member builds by copying.
TEST(SchemaValidationTest, TakingAMemberGivesWhatCopyingGivesAndMovesTheTextOut) {
  const std::string text(6000, 'x');
  // Keeping extra members lets "more" reach the result, so the move is tested for an undeclared
  // text as well as for the declared "content".
  const Schema body =
      object("Body", {{"content", string().max_length(10000)},
                      {"beats", list(object("Beat", {{"note", string()}})).optional()},
                      {"tag", literal({"a", "b"}).default_value("a")}})
          .extra(Extra::kAllow);
  Json input = {{"content", text},
                {"beats", Json::array({Json{{"note", "起"}}})},
                {"tag", "b"},
                {"more", text}};
  // The copying call has to run first. After take_member the texts in input are gone, and a later
  // copy would differ from the taken value.
  const Outcome copied = validate_member(body, &input, {});
  const Outcome taken = take_member(body, &input, {});
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(taken.value, copied.value);
  EXPECT_NE(input["content"], text);  // moved out, not copied
  EXPECT_NE(input["more"], text);

  // Two fields reading one member (one by its other name) both get it whole.
  const Schema twice =
      object("Twice", {{"object", string()}, {"mirror", string().also_accepts("object")}});
  // If filling "object" moved the text out at once, "mirror" would read an emptied member, so a
  // member that two fields read can't simply be moved for the first of them.
  Json both = {{"object", text}};
  const Outcome read_twice = take_member(twice, &both, {});
  ASSERT_TRUE(read_twice.ok());
  EXPECT_EQ(read_twice.value["object"], text);
  EXPECT_EQ(read_twice.value["mirror"], text);

  // A refused body is still refused the same way.
  Json too_long = {{"content", std::string(10001, 'y')}};
  // At 10001 characters the text is one over the limit of 10000, so both calls must give the same
  // string_too_long issue at "content".
  EXPECT_EQ(issues_text(take_member(body, &too_long, {})),
            issues_text(validate_member(body, &too_long, {})));
}

TEST(SchemaValidationTest, ConversionHookRunsBeforeTheLimits) {
  // Scores arrive as "85分" from models: read the digits, then check the range.
  const Schema score = number().ge(0).le(100).before([](const Json& raw) -> Json {
    // Values that are not strings go on unchanged, which is how 150 below reaches the range check
    // and fails it.
    if (!raw.is_string()) return raw;
    const std::string text = raw.get<std::string>();
    // For "85分" the first digit is at 0, and stod reads 85 and stops at the character after it.
    // Starting at a digit means stod has a number to read; a text without digits would make it
    // throw, so that case gives 50 instead.
    const auto digits = text.find_first_of("0123456789");
    return digits == std::string::npos ? Json(50) : Json(std::stod(text.substr(digits)));
  });
  EXPECT_EQ(validate(score, "85分").value, 85.0);
  // The message writes the bound the way the schema was given it: le(100) reads "100" here, while
  // le(100.0) in the table of messages reads "100.0".
  EXPECT_EQ(issues_text(validate(score, 150)),
            ": Input should be less than or equal to 100 [less_than_equal]");
}

TEST(SchemaValidationTest, RequestInputMeetsTheBoundOfItsNameUnlessItsSchemaSetsOne) {
  // Texts are counted in code points: "字" is three bytes, one character.
  auto text = [](std::size_t count) {
    std::string value;
    for (std::size_t idx = 0; idx < count; ++idx) value += "字";
    return value;
  };
  // "summary" and "count" set their own bounds, which must win over those for request input. The
  // other texts and "chapter" set none, so any limit they meet comes from the bounded mode.
  // "extra" has no declared members and shows how free-form content is treated.
  const Schema body = object("Body", {{"novel_id", string()},
                                      {"node_ids", list(string()).optional()},
                                      {"title", string().optional()},
                                      {"description", string().optional()},
                                      {"content", string().optional()},
                                      {"summary", string().max_length(10).optional()},
                                      {"chapter", integer().optional()},
                                      {"count", integer().ge(0).le(5).optional()},
                                      {"extra", dict().optional()}});
  struct Row {
    const char* name;
    Json input;
    std::string expected;  // issues_text, "" when it passes
  };
  // Rows sit right at the edges: 128 characters pass for an id and 129 fail, 2147483647 passes for
  // an integer and larger values fail. A list member's bound applies to each text in it, so the
  // issue carries the index, while a key that is too long is reported at the dictionary that holds
  // it.
  const Row rows[] = {
      {"id at 128", {{"novel_id", text(128)}}, ""},
      {"id at 129",
       {{"novel_id", text(129)}},
       "body.novel_id: String should have at most 128 characters [string_too_long]"},
      {"ids in a list",
       {{"novel_id", "n"}, {"node_ids", {"a", text(129)}}},
       "body.node_ids.1: String should have at most 128 characters [string_too_long]"},
      {"title",
       {{"novel_id", "n"}, {"title", text(201)}},
       "body.title: String should have at most 200 characters [string_too_long]"},
      {"description",
       {{"novel_id", "n"}, {"description", text(20001)}},
       "body.description: String should have at most 20000 characters [string_too_long]"},
      {"prose at 100000", {{"novel_id", "n"}, {"content", text(100000)}}, ""},
      {"prose",
       {{"novel_id", "n"}, {"content", text(100001)}},
       "body.content: String should have at most 100000 characters [string_too_long]"},
      {"own bound wins",
       {{"novel_id", "n"}, {"summary", text(11)}},
       "body.summary: String should have at most 10 characters [string_too_long]"},
      {"int at the top", {{"novel_id", "n"}, {"chapter", 2147483647}}, ""},
      {"2^63",
       {{"novel_id", "n"}, {"chapter", std::uint64_t{1} << 63}},
       "body.chapter: Input should be less than or equal to 2147483647 [less_than_equal]"},
      {"2^32 + 1 as text",
       {{"novel_id", "n"}, {"chapter", "4294967297"}},
       "body.chapter: Input should be less than or equal to 2147483647 [less_than_equal]"},
      {"below int",
       {{"novel_id", "n"}, {"chapter", -2147483649LL}},
       "body.chapter: Input should be greater than or equal to -2147483648 [greater_than_equal]"},
      {"own range wins",
       {{"novel_id", "n"}, {"count", 6}},
       "body.count: Input should be less than or equal to 5 [less_than_equal]"},
      {"free-form text",
       {{"novel_id", "n"}, {"extra", {{"a", {text(3), text(100001)}}}}},
       "body.extra.a.1: String should have at most 100000 characters [string_too_long]"},
      {"free-form key",
       {{"novel_id", "n"}, {"extra", {{text(100001), 1}}}},
       "body.extra: String should have at most 100000 characters [string_too_long]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The bounded flag switches on the limits that do not come from the schema. The second call
    // below leaves it out and must not meet them.
    EXPECT_EQ(issues_text(validate(body, row.input,
                                   {.loc = {"body"}, .is_request_body = true, .bounded = true})),
              row.expected);
    // Model answers and stored documents meet only the schema's own bounds.
    const std::string unbounded = issues_text(validate(body, row.input));
    // Without the flag a row either passes or fails on the schema's own bound with the same
    // message. That call has no "body" location, so substr(5) cuts "body." from the expected text.
    // The empty test must come first, because substr(5) throws when the expected text is empty.
    EXPECT_TRUE(unbounded.empty() || unbounded == row.expected.substr(5)) << unbounded;
  }
  // A query parameter is bounded by its own name.
  const Json long_id = text(129);
  // The schema is a bare string() that knows no name, so the limit of 128 has to be found through
  // the last part of the location, "novel_id".
  EXPECT_EQ(issues_text(validate_member(string(), &long_id,
                                        {.loc = {"query", "novel_id"}, .bounded = true})),
            "query.novel_id: String should have at most 128 characters [string_too_long]");
}

// Without the FAIL after the call, a version that returned normally would pass, since the checks
// sit in the catch block.
TEST(SchemaValidationTest, ThrowingFormNamesTheRecordAndEveryIssue) {
  const Schema payload = object("TensionScoringLlmPayload", {{"plot_tension", number()}});
  try {
    validate_or_throw(payload, Json::object());
    FAIL() << "expected a ValidationError";
  } catch (const ValidationError& error) {
    // The text opens with the issue count and the record name, then gives each location on a line
    // of its own with the indented message and type below it.
    EXPECT_STREQ(error.what(),
                 "1 validation error for TensionScoringLlmPayload\nplot_tension\n  Field required "
                 "[type=missing]");
    EXPECT_EQ(error.issues().size(), 1u);
  }
}

// Compares the description of a whole nested schema at once, so a keyword too many fails just as a
// missing one does.
TEST(JsonSchemaTest, DescribesTypesLimitsDefaultsAndRequiredMembers) {
  const Schema fact = object("Fact",
                             {
                                 {"id", string().min_length(1).max_length(256)},
                                 {"note", string().max_length(4000).default_value("")},
                             })
                          .extra(Extra::kForbid);
  // The fields cover the separate mappings: ge and le become minimum and maximum, but gt becomes
  // exclusiveMinimum. A nullable integer becomes an anyOf with null, and its default of null
  // stands beside the anyOf, not inside it.
  const Schema payload =
      object("Payload", {
                            {"score", number().ge(0).le(100).describe("情节张力 0-100")},
                            {"count", integer().gt(0).nullable().default_value(nullptr)},
                            {"mode", literal({"all", "gaps"}).default_value("all")},
                            {"facts", list(fact).max_length(50).default_value(Json::array())},
                            {"extra", dict()},
                        });
  // "required" lists just "score" and "extra", the members without a default.
  // "additionalProperties" is false for Fact, which forbids extra members, and is absent for
  // Payload, which sets no rule.
  const Json expected = Json::parse(R"({
    "title": "Payload", "type": "object",
    "properties": {
      "score": {"type": "number", "minimum": 0, "maximum": 100, "description": "情节张力 0-100"},
      "count": {"anyOf": [{"type": "integer", "exclusiveMinimum": 0}, {"type": "null"}], "default": null},
      "mode": {"type": "string", "enum": ["all", "gaps"], "default": "all"},
      "facts": {"type": "array",
                "items": {"title": "Fact", "type": "object",
                          "properties": {"id": {"type": "string", "minLength": 1, "maxLength": 256},
                                         "note": {"type": "string", "maxLength": 4000, "default": ""}},
                          "required": ["id"], "additionalProperties": false},
                "maxItems": 50, "default": []},
      "extra": {"type": "object"}
    },
    "required": ["score", "extra"]
  })");
  EXPECT_EQ(to_json_schema(payload), expected) << to_json_schema(payload).dump(2);
}

}  // namespace
}  // namespace vellumor::schema
