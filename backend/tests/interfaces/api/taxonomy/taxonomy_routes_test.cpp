// The taxonomy routes through the real backend program: its own backend
// root for the missing, damaged and changing files, and the staged root
// for the data the program ships with.

#include <httplib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/backend_process.h"
#include "support/backend_root_files.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;

constexpr const char* kBundlePath = "/api/v1/taxonomy/bundles/builtin_cn_v1";
constexpr const char* kProfilesPath = "/api/v1/taxonomy/opening-profiles/cn_v1";

// Without a response the status stays 0, which no HTTP answer carries, so a failed connection
// cannot pass a status check.
struct TaxonomyAnswer {
  int status = 0;
  json body;
};

TaxonomyAnswer get(const BackendProcess& backend, const char* path) {
  httplib::Client client = backend.client();
  client.set_connection_timeout(60, 0);
  client.set_read_timeout(60, 0);
  auto result = client.Get(path);
  if (!result) return {};
  // With exceptions turned off, a body that is not JSON becomes a discarded value instead of
  // throwing, so the test still gets the status to compare.
  return {result->status, json::parse(result->body, nullptr, false)};
}

// The tests share one running backend and one root directory. What a test leaves on disk is still
// there for the next, so each clears the taxonomy directory before it sets up its own files.
class TaxonomyRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    backend_ = new BackendProcess(*dir_ / "work");
    // Goes into the same root that VELLUMOR_ROOT names below, before the process starts.
    add_worldbuilding_contract(*dir_ / "root");
    ASSERT_TRUE(backend_->start({.env = {{"VELLUMOR_ROOT", (*dir_ / "root").string()}}}));
    ASSERT_TRUE(backend_->wait_ready(60.0)) << backend_->stderr_text();
  }
  // The process goes first, because its work directory lies inside the temporary directory.
  static void TearDownTestSuite() {
    delete backend_;
    delete dir_;
  }

  static void put(const std::string& file, std::string_view yaml) {
    dir_->write("root/shared/taxonomy/" + file, yaml);
  }
  // Removes the directory itself, and is no error when it is already gone. A later put() therefore
  // relies on the write to create the directories again.
  static void remove_files() { std::filesystem::remove_all(*dir_ / "root/shared/taxonomy"); }

  static TempDir* dir_;
  static BackendProcess* backend_;
};

TempDir* TaxonomyRoutesTest::dir_ = nullptr;
BackendProcess* TaxonomyRoutesTest::backend_ = nullptr;

TEST_F(TaxonomyRoutesTest, MissingFilesAnswer503WithTheirTexts) {
  remove_files();
  struct Row {
    const char* path;
    const char* detail;
  };
  const Row kRows[] = {
      {kBundlePath,
       "题材分类的数据文件（builtin_cn_v1.yaml）不见了，无法列出题材。请重新安装程序后重试"},
      {kProfilesPath,
       "开篇模式的数据文件（opening_pattern_profiles_cn_v1."
       "yaml）不见了，无法列出开篇模式。请重新安装程序后重试"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.path);
    TaxonomyAnswer answer = get(*backend_, row.path);
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body["success"], false);
    EXPECT_EQ(answer.body["detail"], row.detail);
    EXPECT_EQ(answer.body["message"], row.detail);
  }
}

TEST_F(TaxonomyRoutesTest, EachRequestReadsTheFileAfresh) {
  remove_files();
  put("builtin_cn_v1.yaml", "id: builtin_cn_v1\nroots: [{id: a}]\n");
  put("opening_pattern_profiles_cn_v1.yaml",
      "profiles: {玄幻: {东方玄幻: {reader_promise: [升级]}}}\n");
  // This json type keeps object keys sorted, so the dumped text does not depend on the key order
  // in the YAML.
  EXPECT_EQ(get(*backend_, kBundlePath).body.dump(),
            R"({"id":"builtin_cn_v1","roots":[{"id":"a"}]})");
  EXPECT_EQ(get(*backend_, kProfilesPath).body.dump(),
            R"({"profiles":{"玄幻":{"东方玄幻":{"reader_promise":["升级"]}}}})");

  // Overwrites the file while the same process keeps running. The new text has no id, so an answer
  // kept from the first read would show.
  put("builtin_cn_v1.yaml", "roots: []\n");
  TaxonomyAnswer changed = get(*backend_, kBundlePath);
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body.dump(), R"({"roots":[]})");
}

TEST_F(TaxonomyRoutesTest, DamagedFilesAnswer500) {
  remove_files();
  // Two kinds of damage: the first file is broken YAML, the second parses but holds a list at the
  // top instead of a map.
  put("builtin_cn_v1.yaml", "roots: [unclosed\n");
  put("opening_pattern_profiles_cn_v1.yaml", "- not\n- a map\n");
  for (const char* path : {kBundlePath, kProfilesPath}) {
    SCOPED_TRACE(path);
    TaxonomyAnswer answer = get(*backend_, path);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body["code"], "INTERNAL_ERROR");
  }
  // The YAML reader's own English follows the author's sentence, never stands alone.
  const TaxonomyAnswer unreadable = get(*backend_, kBundlePath);
  // Searching backwards from position 0 can match only at the start, so 0 means the message begins
  // with this sentence.
  EXPECT_EQ(unreadable.body["message"].get<std::string>().rfind(
                "服务内部出错，本次操作没有完成。请稍后重试", 0),
            0u)
      << unreadable.body.dump();
}

// Uses a process of its own, since the shared one is bound to the temporary root.
TEST(ShippedTaxonomyRoutesTest, TheProgramServesItsOwnDataFiles) {
  TempDir dir;
  BackendProcess backend(dir.path());
  ASSERT_TRUE(backend.start({.env = {{"VELLUMOR_ROOT", std::nullopt}}}));
  ASSERT_TRUE(backend.wait_ready(60.0)) << backend.stderr_text();

  TaxonomyAnswer tree = get(backend, kBundlePath);
  ASSERT_EQ(tree.status, 200);
  EXPECT_EQ(tree.body["id"], "builtin_cn_v1");
  EXPECT_EQ(tree.body["roots"].size(), 18u);
  EXPECT_EQ(tree.body["roots"][0]["children"][0]["id"], "xuanhuan.dongfang");

  TaxonomyAnswer profiles = get(backend, kProfilesPath);
  ASSERT_EQ(profiles.status, 200);
  EXPECT_EQ(profiles.body["primary_aliases"]["修真"], "仙侠");
  EXPECT_TRUE(profiles.body["profiles"]["玄幻"].contains("东方玄幻"));
}

}  // namespace
