/*
 * Compares the whole Markdown text of two small books, so blank lines and the final newline count
 * too.
 */
#include <gtest/gtest.h>

#include "application/export/export_service.h"

namespace vellumor::application {
namespace {

TEST(BookMarkdownTest, WritesTheBookWithPlaceholdersForEmptyParts) {
  // Whitespace alone counts as empty: the second chapter's body becomes （无正文）.
  const domain::ExportBook book{
      "n1", "长夜", "林远", "  前言  ", {{1, "启程", "  正文一\n正文二 "}, {2, "", " \n "}}};
  EXPECT_EQ(book_markdown(book),
            "# 长夜\n\n**作者**: 林远\n\n## 简介\n\n前言\n\n"
            "## 第 1 章 启程\n\n正文一\n正文二\n\n"
            "## 第 2 章\n\n（无正文）\n");
  EXPECT_EQ(book_markdown(domain::ExportBook{"n2", "", "", "", {}}),
            "# 未命名\n\n**作者**: —\n\n## 简介\n\n（无）\n");
}

}  // namespace
}  // namespace vellumor::application
