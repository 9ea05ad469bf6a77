/*
 * Checks the id and hash helpers in two ways: random ids are matched against a pattern and, for
 * uuid4, against each other, while name-based ids and digests are compared with literal text. The
 * literals pin exact output, so any change in how a name or a byte string is hashed fails here.
 */
#include "common/ids/ids.h"

#include <regex>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

namespace vellumor::ids {
namespace {

TEST(IdsTest, RandomIdsHaveTheirFormsAndDiffer) {
  // The version digit must be 4 and the variant digit 8, 9, a or b. regex_match covers the whole
  // string, so upper-case digits or extra characters fail too.
  const std::regex kUuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = uuid4();
    EXPECT_TRUE(std::regex_match(id, kUuid4)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so 50 entries mean that no two ids were equal.
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_TRUE(
      std::regex_match(uuid4_hex(), std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")));
  EXPECT_TRUE(std::regex_match(hex12(), std::regex("[0-9a-f]{12}")));
  EXPECT_TRUE(std::regex_match(prefixed_id("node"), std::regex("node_[0-9a-f]{12}")));
}

TEST(IdsTest, NameBasedIdsAreStable) {
  struct Case {
    std::string_view space;
    const char* name;
    const char* expected;
  };
  // The last row spells its namespace in braces without hyphens and expects the same id as the
  // second row: the spelling must not change the result.
  const Case kCases[] = {
      {kNamespaceDns, "python.org", "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
      {kNamespaceUrl, "https://example.com/", "dd2c1780-811a-5296-81c5-178a0ef488bc"},
      {kNamespaceUrl, "笺舟", "7f84b4ad-18ff-516b-af52-dea586b9c6a9"},
      {"{6ba7b8119dad11d180b400c04fd430c8}", "https://example.com/",
       "dd2c1780-811a-5296-81c5-178a0ef488bc"},
  };
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(uuid5(row.space, row.name), row.expected);
  }
  EXPECT_THROW(uuid5("not-a-uuid", "x"), std::invalid_argument);
}

TEST(IdsTest, HashesBytesWithSha256AndSha1) {
  struct Case {
    std::string bytes;
    const char* expected;
  };
  // The explicit length 3 keeps the zero byte; built from the bare literal, the string would end
  // after "a".
  const Case kCases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"笺舟", "c814a2f6af6c7eb14b267270113e9b5b518abeee75704dc239aac3f3fc8ca476"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.bytes);
    EXPECT_EQ(sha256_hex(row.bytes), row.expected);
  }
  const Case kSha1Cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"笺舟", "452a8e60e7aa4b50695cae03559f4732029b225b"},
  };
  for (const Case& row : kSha1Cases) {
    SCOPED_TRACE(row.bytes);
    EXPECT_EQ(sha1_hex(row.bytes), row.expected);
  }
}

}  // namespace
}  // namespace vellumor::ids
