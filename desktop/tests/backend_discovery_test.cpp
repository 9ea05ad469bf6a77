/*
 * These tests lay out files in a temporary folder, run the search for a backend program and
 * compare the path it returns. The fixture unsets the override variable and points HOME and PATH
 * into that folder, so a copy installed on the machine through them cannot be picked up. Some
 * cases place runnable programs where the search looks, others provide only a resource folder or
 * zip archive and expect it to be installed under the project root. The last test exercises the
 * folder copy alone.
 */
#include "backend/backend_discovery.h"

#include <gtest/gtest.h>
#include <zip.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vellumor::desktop {
namespace {

namespace fs = std::filesystem;

// A project root and a resource folder in a temp folder, with the search's
// environment pointed at places that hold nothing.
class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("VELLUMOR_BACKEND_EXE", std::nullopt);
    env_.set("HOME", (temp_ / "home").string());
    env_.set("PATH", (temp_ / "path").string());
  }
  fs::path program(const std::string& relative, bool runnable = true) {
    fs::path path = temp_.write(relative, "#!/bin/sh\n");
    fs::permissions(path, runnable ? fs::perms(0755) : fs::perms(0644));
    return path;
  }
  std::optional<fs::path> find() { return find_backend_build(root(), temp_ / "res"); }
  fs::path root() const { return temp_ / "root"; }

  TempDir temp_;
  ScopedEnv env_;
};

TEST_F(DiscoveryTest, TakesCandidatesInOrder) {
  // Candidates are added from the weakest to the strongest: PATH, the build folder, the project's
  // bundle, the home folder, then the variable. Nothing is removed in between, so each result
  // shows the new file beating all earlier ones.
  EXPECT_FALSE(find());
  fs::path on_path = program("path/vellumor-backend");
  EXPECT_EQ(find(), on_path);
  fs::path dev = program("root/build/bin/vellumor-backend");
  EXPECT_EQ(find(), dev);
  fs::path provisioned = program("root/tools/backend_bundle/vellumor-backend");
  EXPECT_EQ(find(), provisioned);
  fs::path user = program("home/.local/bin/vellumor-backend");
  EXPECT_EQ(find(), user);
  fs::path configured = program("my backend/vellumor-backend");
  // The value is quoted and its folder contains a space: the quotes must be stripped and the space
  // kept.
  env_.set("VELLUMOR_BACKEND_EXE", "\"" + configured.string() + "\"");
  EXPECT_EQ(find(), configured);
}

TEST_F(DiscoveryTest, SkipsFilesThatCannotRun) {
  // Three stronger candidates are unusable, by a missing execute bit, by being a folder and by not
  // existing. Each must be passed over without ending the search.
  program("root/tools/backend_bundle/vellumor-backend", /*runnable=*/false);
  fs::create_directories(root() / "build/bin/vellumor-backend");  // a folder, not a program
  env_.set("VELLUMOR_BACKEND_EXE", (temp_ / "missing").string());
  fs::path on_path = program("path/vellumor-backend");
  EXPECT_EQ(find(), on_path);
}

TEST_F(DiscoveryTest, ProvisionsTheResourceCopyIntoTheProject) {
  program("res/backend_bundle/vellumor-backend");
  // A file beside the program shows that the whole folder is copied, not just the executable.
  temp_.write("res/backend_bundle/data/schema.sql", "schema");
  EXPECT_EQ(find(), root() / "tools/backend_bundle/vellumor-backend");
  EXPECT_EQ(read_file(root() / "tools/backend_bundle/data/schema.sql"), "schema");
}

TEST_F(DiscoveryTest, ExtractsTheResourceArchiveIntoTheProject) {
  {
    int error = 0;
    fs::create_directories(temp_ / "res");
    zip_t* zip = zip_open((temp_ / "res/vellumor-backend-bundle.zip").c_str(), ZIP_CREATE, &error);
    // Static storage keeps the bytes valid until zip_close, which is when libzip reads them.
    static const char kScript[] = "#!/bin/sh\n";
    zip_int64_t index = zip_file_add(zip, "vellumor-backend",
                                     zip_source_buffer(zip, kScript, sizeof kScript - 1, 0), 0);
    // The upper 16 bits carry the Unix mode, here a regular file with 0755, so the archive records
    // the program as executable.
    zip_file_set_external_attributes(zip, index, 0, ZIP_OPSYS_UNIX, 0100755u << 16);
    ASSERT_EQ(zip_close(zip), 0);
  }
  EXPECT_EQ(find(), root() / "tools/backend_bundle/vellumor-backend");
}

TEST(CopyDirTest, CopiesTreesAndReportsAMissingSource) {
  TempDir temp;
  temp.write("src/a.txt", "a");
  temp.write("src/sub/b.txt", "b");
  // The old file in the target shows that existing files are overwritten.
  temp.write("dst/a.txt", "old");
  EXPECT_EQ(copy_dir_recursive(temp / "src", temp / "dst"), std::nullopt);
  EXPECT_EQ(read_file(temp / "dst/a.txt"), "a");
  EXPECT_EQ(read_file(temp / "dst/sub/b.txt"), "b");
  EXPECT_EQ(copy_dir_recursive(temp / "nope", temp / "dst"),
            "源目录不存在: " + (temp / "nope").string());
}

}  // namespace
}  // namespace vellumor::desktop
