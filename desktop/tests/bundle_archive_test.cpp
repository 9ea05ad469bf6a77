#include "backend/bundle_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include "support/temp_dir.h"

namespace vellumor::desktop {
namespace {

namespace fs = std::filesystem;

TEST(SafeEntryNameTest, RefusesNamesThatLeaveTheDestination) {
  const std::pair<const char*, bool> kCases[] = {
      {"bin/vellumor-backend", true}, {"a/./b", true},      {"a..b/c", true},       {"../evil", false},
      {"a/../../evil", false},        {"a/..", false},      {"..\\evil", false},    {"/etc/passwd", false},
      {"\\share\\x", false},          {"C:/x", false},      {"c:evil", false},      {"", false},
  };
  for (const auto& [name, safe] : kCases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(is_safe_entry_name(name), safe);
  }
}

// Writes a ZIP whose entries are given as (name, content, unix mode); a name
// ending in "/" becomes a folder entry.
void write_zip(const fs::path& path, const std::vector<std::tuple<std::string, std::string, int>>& entries) {
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(zip, nullptr);
  for (const auto& [name, content, mode] : entries) {
    if (!name.empty() && name.back() == '/') {
      zip_dir_add(zip, name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    char* copy = static_cast<char*>(malloc(content.size() + 1));
    memcpy(copy, content.data(), content.size());
    zip_source_t* source = zip_source_buffer(zip, copy, content.size(), 1);
    zip_int64_t index = zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
    ASSERT_GE(index, 0) << name;
    zip_set_file_compression(zip, index, ZIP_CM_DEFLATE, 0);
    zip_file_set_external_attributes(zip, index, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(mode) << 16);
  }
  ASSERT_EQ(zip_close(zip), 0);
}

TEST(ExtractBundleTest, WritesSafeEntriesAndSkipsUnsafeOnes) {
  TempDir temp;
  const fs::path archive = temp / "bundle.zip";
  write_zip(archive, {{"vellumor-backend", "#!/bin/sh\n", 0100755},
                      {"data/schema.sql", "create table t(x);", 0100644},
                      {"empty/", "", 0},
                      {"../escaped.txt", "no", 0100644},
                      {"data/../../escaped2.txt", "no", 0100644},
                      {"/abs.txt", "no", 0100644},
                      {"C:/drive.txt", "no", 0100644},
                      {"setid", "x", 0104755}});
  const fs::path target = temp / "project/tools/backend_bundle/vellumor-backend";
  fs::create_directories(target.parent_path());
  temp.write("project/tools/backend_bundle/data/schema.sql", "old");

  EXPECT_EQ(extract_bundle_zip(archive, target), std::nullopt);
  const fs::path folder = target.parent_path();
  EXPECT_EQ(read_file(folder / "data/schema.sql"), "create table t(x);");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(fs::status(folder / "setid").permissions() & fs::perms::set_uid, fs::perms::none);
  EXPECT_FALSE(fs::exists(folder / "empty"));
  EXPECT_FALSE(fs::exists(temp / "project/tools/escaped.txt"));
  EXPECT_FALSE(fs::exists(temp / "project/tools/escaped2.txt"));
  EXPECT_FALSE(fs::exists(temp / "project/tools/backend_bundle/abs.txt"));
  EXPECT_FALSE(fs::exists("/abs.txt"));
  EXPECT_FALSE(fs::exists(folder / "C:"));
}

TEST(ExtractBundleTest, ReportsTheFailingStep) {
  TempDir temp;
  const fs::path target = temp / "out/vellumor-backend";
  EXPECT_EQ(extract_bundle_zip(temp / "missing.zip", target).value_or("").rfind("读取 zip 文件失败: ", 0), 0u);
  temp.write("not.zip", "this is not an archive");
  EXPECT_EQ(extract_bundle_zip(temp / "not.zip", target).value_or("").rfind("打开 zip 文件失败: ", 0), 0u);
}

// A stored entry whose data no longer matches its CRC-32: extraction stops
// there, and the entry written before it stays.
TEST(ExtractBundleTest, StopsAtAChecksumMismatch) {
  TempDir temp;
  const fs::path archive = temp / "bundle.zip";
  {
    int error = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    for (const char* name : {"first.txt", "second.txt"}) {
      static const char kText[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
      zip_int64_t index = zip_file_add(zip, name, zip_source_buffer(zip, kText, sizeof kText - 1, 0), 0);
      zip_set_file_compression(zip, index, ZIP_CM_STORE, 0);
    }
    ASSERT_EQ(zip_close(zip), 0);
  }
  std::string bytes = read_file(archive);
  // Corrupt the second entry's stored data (the last run of 'A's).
  std::size_t second = bytes.rfind("AAAA");
  ASSERT_NE(second, std::string::npos);
  bytes[second] = 'B';
  std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;

  const fs::path target = temp / "out/vellumor-backend";
  auto failure = extract_bundle_zip(archive, target);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->rfind("复制文件内容失败: ", 0), 0u) << *failure;
  EXPECT_TRUE(fs::exists(temp / "out/first.txt"));
}

}  // namespace
}  // namespace vellumor::desktop
