/*
 * These tests run the asset lookup over a small table built in memory, then over the table
 * compiled into the program. The fixture packs each body with Brotli and describes it by an entry
 * pointing into the fixture's own storage, so the lookup has to decompress just as it does for the
 * real table. One group checks which key a path lands on, another checks the bytes and media type
 * served, and the rest call the media type and decompression functions directly.
 */
#include "assets/asset_lookup.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellumor::desktop::assets {
namespace {

std::string compress(const std::string& text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::string out(size, '\0');
  // `size` goes in as the buffer's capacity and comes back as the number of bytes written, so the
  // buffer is trimmed only after the call.
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// A small table like the built UI's, sorted by key.
class AssetLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The rows are written in key order, with "/index.html" last; a later test relies on that when
    // it drops the last entry.
    for (const auto& [key, body] : std::vector<std::pair<std::string, std::string>>{
             {"/architecture.html", "<h1>arch</h1>"},
             {"/assets/index-AbC_12-x.css", "body{}"},
             {"/assets/index-AbC_12-x.js", "console.log(1)"},
             {"/docs/index.html", "<p>docs</p>"},
             {"/favicon.png", std::string("\x89PNG\r\n\x1a\n....", 12)},
             {"/icons.svg", "<svg/>"},
             {"/index.html", "<!doctype html><title>笺舟</title>"},
         }) {
      keys_.push_back(key);
      packed_.push_back(compress(body));
    }
    // Entries hold raw pointers into `packed_`, so they are made only once the vectors have
    // stopped growing. Growth moves the strings, and the bytes of a short one can move with it.
    for (std::size_t index = 0; index < keys_.size(); ++index) {
      entries_.push_back({keys_[index],
                          reinterpret_cast<const unsigned char*>(packed_[index].data()),
                          packed_[index].size()});
    }
  }

  std::vector<std::string> keys_;
  std::vector<std::string> packed_;
  std::vector<EmbeddedAsset> entries_;
};

TEST_F(AssetLookupTest, ResolvesPathsWithPageFallbacks) {
  AssetLookup lookup(entries_);
  // The rows cover an exact key, a name that needs ".html", a folder that needs "index.html", and
  // unknown paths, which get the application page even for a missing script. The query and
  // fragment are dropped, and "%2D" must decode to "-" for the stylesheet to match.
  const std::pair<const char*, const char*> kCases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/architecture", "/architecture.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/book/abc/workbench", "/index.html"},
      {"/assets/missing-12345678.js", "/index.html"},
      {"/assets/index-AbC_12-x.js?v=1#top", "/assets/index-AbC_12-x.js"},
      {"/assets/index%2DAbC_12-x.css", "/assets/index-AbC_12-x.css"},
      {"/../index.html", "/index.html"},
  };
  for (const auto& [path, key] : kCases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(lookup.resolve_key(path), std::optional<std::string>(key));
  }
}

TEST_F(AssetLookupTest, ServesDecompressedBytesWithTheirMediaType) {
  AssetLookup lookup(entries_);
  const std::pair<const char*, const char*> kCases[] = {
      {"/book/x", "text/html; charset=utf-8"},
      {"/assets/index-AbC_12-x.js", "text/javascript"},
      {"/assets/index-AbC_12-x.css", "text/css"},
      {"/icons.svg", "image/svg+xml"},
      {"/favicon.png", "image/png"},
  };
  for (const auto& [path, media_type] : kCases) {
    SCOPED_TRACE(path);
    auto response = lookup.serve(path);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->media_type, media_type);
  }
  // The title's multi-byte characters show that the body comes back byte for byte.
  EXPECT_EQ(lookup.serve("/")->body, "<!doctype html><title>笺舟</title>");
}

TEST_F(AssetLookupTest, AnswersNothingWithoutTheApplicationPage) {
  entries_.pop_back();  // "/index.html"
  AssetLookup lookup(entries_);
  // An unknown route has nothing left to fall back on, while a route with a page of its own still
  // resolves.
  EXPECT_FALSE(lookup.resolve_key("/book/x"));
  EXPECT_EQ(lookup.resolve_key("/architecture"), std::optional<std::string>("/architecture.html"));
}

TEST(MediaTypeTest, FallsBackToContentThenOctetStream) {
  // The path is the same in all three checks, so the leading bytes must decide: the GIF and JPEG
  // signatures are recognised, plain text is not.
  EXPECT_EQ(media_type_for("/a.bin", "GIF89a..."), "image/gif");
  EXPECT_EQ(media_type_for("/a.bin", "\xff\xd8\xff\xe0"), "image/jpeg");
  EXPECT_EQ(media_type_for("/a.bin", "plain"), "application/octet-stream");
}

TEST(BrotliTest, RejectsCorruptStreams) {
  const unsigned char kGarbage[] = {0xff, 0xff, 0xff, 0x00, 0x12};
  EXPECT_FALSE(brotli_decompress(kGarbage, sizeof kGarbage));
}

// The table compiled into the program: every entry decompresses, and the
// application page is there.
TEST(EmbeddedTableTest, EveryEntryDecompressesAndTheAppPageExists) {
  auto table = embedded_assets();
  // Without this check an empty table would pass the loop below without testing anything.
  ASSERT_FALSE(table.empty());
  for (const EmbeddedAsset& entry : table) {
    SCOPED_TRACE(std::string(entry.key));
    EXPECT_TRUE(brotli_decompress(entry.data, entry.size));
  }
  AssetLookup lookup(table);
  auto page = lookup.serve("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->key, "/index.html");
  // Finding the tag shows that the body is the decompressed page and not its packed bytes.
  EXPECT_NE(page->body.find("<html"), std::string::npos);
}

}  // namespace
}  // namespace vellumor::desktop::assets
