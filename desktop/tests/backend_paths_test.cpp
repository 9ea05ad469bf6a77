#include "backend/backend_paths.h"

#include <gtest/gtest.h>

#include "fake_app.h"
#include "support/temp_dir.h"

namespace vellumor::desktop {
namespace {

namespace fs = std::filesystem;

// A desktop program at <root>/<exe_folder>/vellumor, with the backend and the
// marker file wherever a row puts them.
class BackendPathsTest : public ::testing::Test {
 protected:
  std::unique_ptr<FakeApp> app_with_exe_in(const std::string& exe_folder) {
    auto app = std::make_unique<FakeApp>();
    app->resources = temp_.path() / exe_folder;
    app->executable = temp_.path() / exe_folder / "vellumor";
    fs::create_directories(*app->resources);
    return app;
  }
  TempDir temp_;
};

TEST_F(BackendPathsTest, LocatesThePackagedBackendInCandidateOrder) {
  struct Row {
    std::vector<std::string> backends;  // relative to the temp root
    std::string expected;               // "" when nothing is found
  };
  const Row kRows[] = {
      {{"app/vellumor-backend/vellumor-backend", "app/vellumor-backend"},
       "app/vellumor-backend/vellumor-backend"},
      {{"app/_up_/_up_/out/release/vellumor-backend/vellumor-backend", "app/vellumor-backend"},
       "app/_up_/_up_/out/release/vellumor-backend/vellumor-backend"},
      {{"app/vellumor-backend", "out/release/vellumor-backend/vellumor-backend"},
       "app/vellumor-backend"},
      {{"out/release/vellumor-backend/vellumor-backend"},
       "out/release/vellumor-backend/vellumor-backend"},
      {{}, ""},
  };
  int row_number = 0;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.expected);
    const std::string base = "row" + std::to_string(++row_number) + "/";
    auto app = app_with_exe_in(base + "app");
    for (const std::string& backend : row.backends) temp_.write(base + backend, "#!");
    auto found = locate_backend_executable(*app);
    if (row.expected.empty()) {
      EXPECT_FALSE(found);
    } else {
      EXPECT_EQ(found, temp_.path() / (base + row.expected));
    }
  }
}

TEST_F(BackendPathsTest, WalkUpExaminesThirtyTwoFolders) {
  std::string deep = "d";
  for (int level = 1; level < 31; ++level) deep += "/d";
  // The executable's folder is 31 levels below the root: the root is the
  // 32nd folder examined, its parent would be the 33rd.
  auto app = app_with_exe_in(deep);
  temp_.write("out/release/vellumor-backend/vellumor-backend", "#!");
  EXPECT_TRUE(locate_backend_executable(*app));
  auto deeper = app_with_exe_in(deep + "/d");
  EXPECT_FALSE(locate_backend_executable(*deeper));
}

TEST_F(BackendPathsTest, ProjectRootFollowsTheMarkerFile) {
  // A development tree: <repo>/build/bin/vellumor.
  auto dev = app_with_exe_in("repo/build/bin");
  temp_.write("repo/backend/interfaces/app_main.cpp", "");
  EXPECT_EQ(resolve_project_root(*dev), fs::canonical(temp_.path() / "repo"));

  // The marker three folders up wins over one two folders up.
  auto nested = app_with_exe_in("outer/repo/a/b");
  temp_.write("outer/backend/interfaces/app_main.cpp", "");
  temp_.write("outer/repo/backend/interfaces/app_main.cpp", "");
  EXPECT_EQ(resolve_project_root(*nested), fs::canonical(temp_.path() / "outer"));

  // Packaged: the backend beside the program makes the resource folder the root.
  temp_.write("repo/build/bin/vellumor-backend", "#!");
  EXPECT_EQ(resolve_project_root(*dev), temp_.path() / "repo/build/bin");

  // Neither: the resource folder; nothing at all: ".".
  auto bare = app_with_exe_in("bare/x");
  EXPECT_EQ(resolve_project_root(*bare), temp_.path() / "bare/x");
  FakeApp nothing;
  EXPECT_EQ(resolve_project_root(nothing), fs::path("."));
}

}  // namespace
}  // namespace vellumor::desktop
