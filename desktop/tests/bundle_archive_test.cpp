/*
 * Exercises the vetting of ZIP entry names and the unpacking of a backend bundle into the folder
 * that holds a target executable path. Archives come either from libzip or, for LZMA, XZ and
 * Zstandard data, from a writer that lays out the ZIP records byte by byte around data packed by
 * the helpers here. A test puts the archive in a temporary folder, runs the extraction, then
 * inspects both the disk and the result: nullopt for success, otherwise a message whose beginning
 * identifies the step that failed.
 */
#include "backend/bundle_archive.h"

#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include "support/temp_dir.h"

namespace vellumor::desktop {
namespace {

namespace fs = std::filesystem;

TEST(SafeEntryNameTest, RefusesNamesThatLeaveTheDestination) {
  // Dots inside a longer component, as in "a..b/c", are harmless, but a component that is exactly
  // ".." is refused even in "a/..", which would not climb above the destination. Backslashes count
  // as separators, and a drive prefix is refused with or without a slash after it.
  const std::pair<const char*, bool> kCases[] = {
      {"bin/vellumor-backend", true}, {"a/./b", true}, {"a..b/c", true},    {"../evil", false},
      {"a/../../evil", false},        {"a/..", false}, {"..\\evil", false}, {"/etc/passwd", false},
      {"\\share\\x", false},          {"C:/x", false}, {"c:evil", false},   {"", false},
  };
  for (const auto& [name, safe] : kCases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(is_safe_entry_name(name), safe);
  }
}

// Writes a ZIP whose entries are given as (name, content, unix mode); a name
// ending in "/" becomes a folder entry.
void write_zip(const fs::path& path,
               const std::vector<std::tuple<std::string, std::string, int>>& entries) {
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  // A fatal assertion needs a void function and returns only from this helper, so the calling test
  // carries on after a failure here.
  ASSERT_NE(zip, nullptr);
  for (const auto& [name, content, mode] : entries) {
    if (!name.empty() && name.back() == '/') {
      zip_dir_add(zip, name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    // libzip reads the buffer as late as zip_close, and the final 1 below hands it over to be
    // released with free(), so it must come from malloc. The extra byte keeps the request above
    // zero for empty content.
    char* copy = static_cast<char*>(malloc(content.size() + 1));
    memcpy(copy, content.data(), content.size());
    zip_source_t* source = zip_source_buffer(zip, copy, content.size(), 1);
    zip_int64_t index = zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
    ASSERT_GE(index, 0) << name;
    zip_set_file_compression(zip, index, ZIP_CM_DEFLATE, 0);
    // The Unix mode sits in the upper 16 bits of the attributes: 0100755 is 0x81ED and becomes
    // 0x81ED0000. The cast comes before the shift because that value does not fit a signed 32-bit
    // int.
    zip_file_set_external_attributes(zip, index, 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(mode) << 16);
  }
  // The archive is written to disk here, so errors in the queued entries can surface as late as
  // this call.
  ASSERT_EQ(zip_close(zip), 0);
}

TEST(ExtractBundleTest, WritesSafeEntriesAndSkipsUnsafeOnes) {
  TempDir temp;
  const fs::path archive = temp / "bundle.zip";
  // The last entry is a good one placed after the unsafe names, so finding it on disk shows that a
  // refused name is skipped without ending the extraction.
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
  // A file left from an earlier bundle must be replaced by the entry of the same name.
  temp.write("project/tools/backend_bundle/data/schema.sql", "old");

  EXPECT_EQ(extract_bundle_zip(archive, target), std::nullopt);
  const fs::path folder = target.parent_path();
  EXPECT_EQ(read_file(folder / "data/schema.sql"), "create table t(x);");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(fs::status(folder / "setid").permissions() & fs::perms::set_uid, fs::perms::none);
  // A folder entry creates nothing by itself.
  EXPECT_FALSE(fs::exists(folder / "empty"));
  // Both climbing names would resolve to project/tools, one level above the extraction folder, so
  // that is where a leak would show.
  EXPECT_FALSE(fs::exists(temp / "project/tools/escaped.txt"));
  EXPECT_FALSE(fs::exists(temp / "project/tools/escaped2.txt"));
  // An absolute name must be neither re-rooted under the extraction folder nor written at its
  // literal location.
  EXPECT_FALSE(fs::exists(temp / "project/tools/backend_bundle/abs.txt"));
  EXPECT_FALSE(fs::exists("/abs.txt"));
  EXPECT_FALSE(fs::exists(folder / "C:"));
}

TEST(ExtractBundleTest, ReportsTheFailingStep) {
  TempDir temp;
  const fs::path target = temp / "out/vellumor-backend";
  // rfind with position 0 can match only at the very start, which makes it a prefix test. value_or
  // lets an unexpected success fail the comparison instead of throwing.
  EXPECT_EQ(
      extract_bundle_zip(temp / "missing.zip", target).value_or("").rfind("读取 zip 文件失败: ", 0),
      0u);
  temp.write("not.zip", "this is not an archive");
  EXPECT_EQ(
      extract_bundle_zip(temp / "not.zip", target).value_or("").rfind("打开 zip 文件失败: ", 0),
      0u);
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
      // The final 0 passed to zip_source_buffer leaves ownership here, and the bytes are read at
      // zip_close, after the loop body has ended; static storage keeps them alive until then.
      static const char kText[] =
          "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
      zip_int64_t index =
          zip_file_add(zip, name, zip_source_buffer(zip, kText, sizeof kText - 1, 0), 0);
      // Storing without compression leaves the run of 'A's literally in the file, where it can be
      // found and altered.
      zip_set_file_compression(zip, index, ZIP_CM_STORE, 0);
    }
    ASSERT_EQ(zip_close(zip), 0);
  }
  std::string bytes = read_file(archive);
  // Corrupt the second entry's stored data (the last run of 'A's).
  std::size_t second = bytes.rfind("AAAA");
  ASSERT_NE(second, std::string::npos);
  // rfind returns the last position where four 'A's begin, so this changes the fourth byte from
  // the end of the run. The length and the recorded CRC-32 stay as they were.
  bytes[second] = 'B';
  std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;

  const fs::path target = temp / "out/vellumor-backend";
  auto failure = extract_bundle_zip(archive, target);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->rfind("复制文件内容失败: ", 0), 0u) << *failure;
  EXPECT_TRUE(fs::exists(temp / "out/first.txt"));
}

// One entry of a hand-built archive: its data already compressed by `method`.
struct RawEntry {
  std::string name;
  std::uint16_t method;
  std::string packed;
  std::string plain;  // gives the size and CRC-32 written into the headers
};

// A ZIP file written byte by byte, so the methods this system's libzip
// cannot write still reach the extraction.
std::string hand_built_zip(const std::vector<RawEntry>& entries) {
  // Local records go straight to `out` while the matching directory records gather in `central`,
  // which has to follow all the entry data.
  std::string out, central;
  // Appends the low `bytes` bytes of the value, least significant first: 0x04034b50 in 4 bytes
  // becomes 50 4b 03 04.
  auto put = [](std::string& to, std::uint32_t value, int bytes) {
    for (int index = 0; index < bytes; ++index)
      to += static_cast<char>((value >> (8 * index)) & 0xff);
  };
  for (const RawEntry& entry : entries) {
    // Computed from `plain`, not from `packed`, so a test can make the headers disagree with the
    // data by changing `plain` alone.
    const auto crc =
        static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(entry.plain.data()),
                                         static_cast<uInt>(entry.plain.size())));
    // These 26 bytes are identical in the local and the directory record, so one lambda writes
    // both and they cannot drift apart. The closing zero is the length of the extra field.
    auto common = [&](std::string& to) {
      put(to, 63, 2);                          // version needed
      put(to, entry.method == 14 ? 2 : 0, 2);  // LZMA: data ends with an end marker
      put(to, entry.method, 2);
      put(to, 0, 2);
      put(to, 0x21, 2);  // 1980-01-01
      put(to, crc, 4);
      put(to, static_cast<std::uint32_t>(entry.packed.size()), 4);
      put(to, static_cast<std::uint32_t>(entry.plain.size()), 4);
      put(to, static_cast<std::uint32_t>(entry.name.size()), 2);
      put(to, 0, 2);
    };
    // Taken before the local signature is appended, because the directory record must point at
    // that signature.
    const auto offset = static_cast<std::uint32_t>(out.size());
    put(out, 0x04034b50, 4);
    common(out);
    out += entry.name + entry.packed;
    put(central, 0x02014b50, 4);
    put(central, 63, 2);  // made by
    common(central);
    put(central, 0, 2);  // comment
    put(central, 0, 4);  // disk, internal attributes
    put(central, 0, 4);  // external attributes
    put(central, offset, 4);
    central += entry.name;
  }
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put(out, 0x06054b50, 4);
  // Two 2-byte disk numbers, both zero for a single-part archive; the entry count then follows
  // twice, for this disk and for the whole archive.
  put(out, 0, 4);
  put(out, static_cast<std::uint32_t>(entries.size()), 2);
  put(out, static_cast<std::uint32_t>(entries.size()), 2);
  put(out, static_cast<std::uint32_t>(central.size()), 4);
  put(out, central_offset, 4);
  put(out, 0, 2);
  return out;
}

// Builds the ZIP form of LZMA: a 4-byte prefix whose last two bytes give the properties length (5,
// little-endian), the 5 property bytes, then the raw stream without a container.
std::string lzma_entry_data(const std::string& plain) {
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 6);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  uint8_t props[5];
  lzma_properties_encode(&filters[0], props);
  std::string out = {9, 20, 5, 0};
  out.append(reinterpret_cast<char*>(props), 5);
  std::string packed(plain.size() + 4096, '\0');
  // Serves as the write position: the encoder starts at this offset and advances it, so it must
  // begin at 0 and ends as the packed length.
  std::size_t used = 0;
  EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(plain.data()),
                                   plain.size(), reinterpret_cast<uint8_t*>(packed.data()), &used,
                                   packed.size()),
            LZMA_OK);
  return out + packed.substr(0, used);
}

std::string xz_data(const std::string& plain) {
  std::string packed(plain.size() + 4096, '\0');
  std::size_t used = 0;
  // EXPECT is used because a fatal assertion cannot appear in a function that returns a value.
  EXPECT_EQ(lzma_easy_buffer_encode(
                6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(plain.data()),
                plain.size(), reinterpret_cast<uint8_t*>(packed.data()), &used, packed.size()),
            LZMA_OK);
  return packed.substr(0, used);
}

std::string zstd_data(const std::string& plain) {
  // ZSTD_compressBound gives the worst-case size, so the output cannot run out of room.
  std::string packed(ZSTD_compressBound(plain.size()), '\0');
  std::size_t used = ZSTD_compress(packed.data(), packed.size(), plain.data(), plain.size(), 3);
  EXPECT_FALSE(ZSTD_isError(used));
  return packed.substr(0, used);
}

// LZMA, XZ and Zstandard entries extract whether or not the system's libzip
// decodes them itself; a damaged entry still fails its checksum.
TEST(ExtractBundleTest, DecodesLzmaXzAndZstandardEntries) {
  std::string text;
  for (int line = 0; line < 3000; ++line)
    text += "第" + std::to_string(line) + "行：后端文件内容\n";
  TempDir temp;
  // The XZ entry lies in a subfolder that the test does not create, so extraction has to make it.
  const std::vector<RawEntry> entries = {{"lzma.txt", 14, lzma_entry_data(text), text},
                                         {"sub/xz.txt", 95, xz_data(text), text},
                                         {"zstd.txt", 93, zstd_data(text), text}};
  temp.write("methods.zip", hand_built_zip(entries));
  const fs::path target = temp / "out/vellumor-backend";
  ASSERT_EQ(extract_bundle_zip(temp / "methods.zip", target), std::nullopt);
  for (const char* name : {"lzma.txt", "sub/xz.txt", "zstd.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_file(temp / "out" / name), text);
  }

  for (const RawEntry& entry : entries) {
    SCOPED_TRACE(entry.name);
    RawEntry damaged = entry;
    // The packed stream stays intact and the length is unchanged, so it still decodes fully and
    // only the CRC-32 comparison can fail.
    damaged.plain[0] = 'X';  // headers now promise another CRC-32
    temp.write("damaged.zip", hand_built_zip({damaged}));
    auto failure = extract_bundle_zip(temp / "damaged.zip", temp / "damaged/vellumor-backend");
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->rfind("复制文件内容失败: ", 0), 0u) << *failure;
  }
}

}  // namespace
}  // namespace vellumor::desktop
