// Reading prompt packages: YAML scalars, node records, normalisation, order.

#include "infrastructure/prompts/packages/prompt_package_loader.h"

#include <gtest/gtest.h>

#include <cmath>

#include "infrastructure/config/yaml_document.h"
#include "support/temp_dir.h"

namespace {

using namespace vellumor::infrastructure::prompts;
using OrderedJson = nlohmann::ordered_json;

// Checks how package folders on disk become seed records, from single YAML scalars up to a whole
// bundle. parse_yaml_document types the values, load_node_dir merges the files of one folder into
// a record, normalize_prompt_record moves underscore data into the variables, and load_seed_bundle
// collects and orders the records. Each loader test writes its own temp folder, so no test depends
// on another.
TEST(YamlDocumentTest, ResolvesPlainScalarsOnlyAndKeepsQuotedText) {
  struct Row {
    std::string yaml;
    OrderedJson expected;
  };
  // Quoting decides the type: 12 is a number but '12' stays text, and 1.0.0 is no number, so an
  // unquoted version survives as a string. JSON compares 12 and 12.0 as equal, so these rows prove
  // the value and not the kind of number.
  const std::vector<Row> rows = {
      {"v: 12", 12},         {"v: -3", -3},       {"v: 007", 7},
      {"v: 1.5", 1.5},       {"v: true", true},   {"v: False", false},
      {"v: yes", true},      {"v: ~", nullptr},   {"v:", nullptr},
      {"v: null", nullptr},  {"v: '12'", "12"},   {"v: \"true\"", "true"},
      {"v: 1.0.0", "1.0.0"}, {"v: 章节", "章节"}, {"v: [a, 1]", OrderedJson::array({"a", 1})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.yaml);
    EXPECT_EQ(vellumor::yaml::parse_yaml_document(row.yaml)["v"], row.expected);
  }
  EXPECT_THROW(vellumor::yaml::parse_yaml_document("a: [unclosed"), std::runtime_error);
}

TEST(PromptPackageLoaderTest, AssemblesARecordFromItsFolder) {
  TempDir dir;
  // The id here beats the folder name, while the system key loses to system.md.
  dir.write("nodes/folder-key/package.yaml",
            "id: real-key\nname: 名称\nsystem: 被覆盖\ntags:\n  - 甲\nvariables:\n  - name: "
            "x\n_directives:\n  a: b\n");
  // Both CRLF and a lone CR become LF. No user.md is written, which yields an empty user_template.
  dir.write("nodes/folder-key/system.md", "系统\r\n第二行\r");
  // Covers the three merge cases: an existing plain key is kept, a new one is added, and an
  // underscore key replaces the one from package.yaml.
  dir.write("nodes/folder-key/extras.json",
            R"({"name": "不覆盖", "note": "补充", "_directives": {"c": "d"}})");
  auto record = load_node_dir(dir / "nodes" / "folder-key");
  EXPECT_EQ(record["id"], "real-key");
  EXPECT_EQ(record["system"], "系统\n第二行\n");
  EXPECT_EQ(record["user_template"], "");
  EXPECT_EQ(record["name"], "名称");
  EXPECT_EQ(record["note"], "补充");
  EXPECT_EQ(record["_directives"], (OrderedJson{{"c", "d"}}));  // extras' underscore keys win

  auto normalised = normalize_prompt_record(record);
  // The variable x from package.yaml plus one entry made from _directives.
  ASSERT_EQ(normalised["variables"].size(), 2u);
  EXPECT_EQ(normalised["variables"][1],
            (OrderedJson{{"name", "_directives"}, {"value", {{"c", "d"}}}}));
  EXPECT_TRUE(normalised.contains("_directives"));
  EXPECT_EQ(normalize_prompt_record(normalised)["variables"].size(), 2u);  // not added twice

  dir.write("nodes/plain/package.yaml", "name: 无 id\n");
  EXPECT_EQ(load_node_dir(dir / "nodes" / "plain")["id"], "plain");
  dir.write("nodes/bad-extras/package.yaml", "name: x\n");
  dir.write("nodes/bad-extras/extras.json", "{not json");
  EXPECT_THROW(load_node_dir(dir / "nodes" / "bad-extras"), std::runtime_error);
}

TEST(PromptPackageLoaderTest, BundleSortsBySortOrderThenIdAndSkipsNonNodes) {
  TempDir dir;
  // The quoted "0" counts as the number 0, so the order is first (0), zeta (1), then alpha and
  // beta, which have no sort_order and fall behind it by id.
  dir.write("nodes/zeta/package.yaml", "sort_order: 1\n");
  dir.write("nodes/beta/package.yaml", "name: b\n");
  dir.write("nodes/alpha/package.yaml", "name: a\n");
  dir.write("nodes/first/package.yaml", "sort_order: \"0\"\n");
  dir.write("nodes/no-meta/system.md", "skipped");
  dir.write("nodes/.hidden/package.yaml", "name: h\n");
  dir.write("nodes/README.md", "a file");
  auto bundle = load_seed_bundle(dir.path());
  std::vector<std::string> ids;
  for (const auto& record : bundle.records) ids.push_back(record["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"first", "zeta", "alpha", "beta"}));
  EXPECT_EQ(bundle.meta["version"], "0.0.0");  // placeholder without bundle_meta.yaml

  // A sort_order that is no number fails the whole bundle, while a missing package folder just
  // gives no records.
  dir.write("nodes/odd/package.yaml", "sort_order: abc\n");
  EXPECT_THROW(load_seed_bundle(dir.path()), std::runtime_error);
  EXPECT_TRUE(load_seed_bundle(dir / "missing").records.empty());
}

}  // namespace
