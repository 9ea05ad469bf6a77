/*
 * Checks how lines of a .env file reach the process environment, and how the data folder and
 * database file are chosen. The loading tests write a file into a temporary folder, fix the
 * starting values of the variables, load the file and read the environment back. The path tests
 * share a fixture that points the data folder at a temporary place. The chosen folder is kept
 * after its first use, so the fixture must set the variable and then reset the stored choice
 * before any path is asked for.
 */
#include <gtest/gtest.h>

#include "infrastructure/config/dotenv.h"
#include "infrastructure/config/paths.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vellumor::config {
namespace {

// Keeps an unset variable (nullopt) apart from one set to an empty string, which the VT_EMPTY row
// depends on.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(LoadEnvTest, LineRules) {
  TempDir dir;
  // Spaces around the name and value are trimmed. A # ends the value even with no space before it,
  // so b#c becomes b and x/#frag becomes x/. Quotes stay in the value, and "export " stays in the
  // name. The last line ends in \r\n, and the \r must not reach the value.
  auto file = dir.write(".env",
                        "# comment\n"
                        "\n"
                        "NO_EQUALS_SIGN\n"
                        "=skipped\n"
                        "VT_A = b # c\n"
                        "VT_B=b#c\n"
                        "VT_URL=x/#frag\n"
                        "VT_QUOTED=\"q\"\n"
                        "export VT_X=1\n"
                        "VT_EMPTY=\n"
                        "VT_OVERRIDE=from-file\r\n");
  ScopedEnv env;
  for (const char* name : {"VT_A", "VT_B", "VT_URL", "VT_QUOTED", "export VT_X", "VT_EMPTY"})
    env.set(name, std::nullopt);
  // Gives the variable a different value first, so the row below proves that the file overrides
  // the process.
  env.set("VT_OVERRIDE", "from-process");

  EXPECT_EQ(load_env(file), file);
  struct Row {
    const char* name;
    std::optional<std::string> value;
  };
  const Row rows[] = {{"VT_A", "b"},
                      {"VT_B", "b"},
                      {"VT_URL", "x/"},
                      {"VT_QUOTED", "\"q\""},
                      {"export VT_X", "1"},
                      {"VT_EMPTY", ""},
                      {"VT_OVERRIDE", "from-file"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(env_value(row.name), row.value);
  }
}

TEST(LoadEnvTest, MissingFileChangesNothing) {
  TempDir dir;
  EXPECT_FALSE(load_env(dir / "absent.env").has_value());
}

TEST(LoadEnvTest, InvalidUtf8StopsButKeepsEarlierLines) {
  TempDir dir;
  // The bytes ff and fe cannot occur in UTF-8. Lines take effect as they are read, so VT_FIRST
  // stays set after the throw and VT_AFTER is never reached.
  auto file = dir.write(".env", "VT_FIRST=1\nVT_BAD=\xff\xfe\nVT_AFTER=2\n");
  ScopedEnv env;
  env.set("VT_FIRST", std::nullopt).set("VT_AFTER", std::nullopt).set("VT_KEPT", "kept");
  EXPECT_THROW(load_env(file), std::runtime_error);
  EXPECT_EQ(env_value("VT_FIRST"), "1");
  EXPECT_EQ(env_value("VT_AFTER"), std::nullopt);
  EXPECT_EQ(env_value("VT_KEPT"), "kept");
}

TEST(LoadEnvTest, WorkerReadingKeepsExistingValues) {
  TempDir dir;
  auto file = dir.write(".env", "VT_SET=file\nVT_NEW=file\n");
  ScopedEnv env;
  env.set("VT_SET", "process").set("VT_NEW", std::nullopt);
  // The opposite rule to load_env: a variable that already has a value wins over the file.
  load_env_without_override(file);
  EXPECT_EQ(env_value("VT_SET"), "process");
  EXPECT_EQ(env_value("VT_NEW"), "file");
}

class DataPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the reset, so that the next data_dir() call picks up the temporary folder.
    env_.set("VELLUMOR_PROD_DATA_DIR", (dir_ / "data").string());
    paths::reset_data_dir_for_test();
  }
  // Drops the stored folder, or the next test would still be given this test's path.
  void TearDown() override { paths::reset_data_dir_for_test(); }

  TempDir dir_;
  ScopedEnv env_;
};

TEST_F(DataPathTest, DataFolderIsCreatedAndFixed) {
  EXPECT_EQ(paths::data_dir(), dir_ / "data");
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "data"));
  // The variable changes after the first use, and the folder already chosen must stay.
  env_.set("VELLUMOR_PROD_DATA_DIR", (dir_ / "elsewhere").string());
  EXPECT_EQ(paths::data_dir(), dir_ / "data");
}

TEST_F(DataPathTest, DatabaseFilePrefersNewNameAndKeepsLoneLegacyFile) {
  // Three states in turn: with neither file the new name is returned, with the legacy file alone
  // the legacy one, and with both the new one again. The path is worked out on each call, not
  // stored like the folder.
  const auto data = paths::data_dir();
  EXPECT_EQ(paths::get_db_path(), (data / "vellumor.db").string());
  dir_.write("data/draftwell.db", "");
  EXPECT_EQ(paths::get_db_path(), (data / "draftwell.db").string());
  dir_.write("data/vellumor.db", "");
  EXPECT_EQ(paths::get_db_path(), (data / "vellumor.db").string());
}

TEST_F(DataPathTest, HomeIsExpanded) {
  env_.set("HOME", dir_.path().string()).set("VELLUMOR_PROD_DATA_DIR", "~/books");
  paths::reset_data_dir_for_test();
  // weakly_canonical resolves symbolic links in the temporary path and does not need the folder to
  // exist.
  EXPECT_EQ(paths::data_dir(), std::filesystem::weakly_canonical(dir_ / "books"));
}

}  // namespace
}  // namespace vellumor::config
