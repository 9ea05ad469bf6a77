/*
 * Exports a novel or a single chapter as a downloadable file. Both entry points look up the
 * records, describe the book as an ExportBook, check the format and hand over to write, which
 * picks a container writer or the Markdown writer and lets it fill a spool file; the entry point
 * then adds media type and filename. A whole novel supplies its chapters through a callback that
 * reads the store during writing, while a single chapter is placed in the book directly. A
 * process-wide semaphore limits how many files are written at once.
 */
#include "application/export/export_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <semaphore>

#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "domain/chapter/chapter_repository.h"
#include "domain/novel/novel_repository.h"
#include "domain/shared/errors.h"
#include "infrastructure/export/spool_file.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application {

namespace {

auto& export_service_log() {
  static auto logger = logging::get_logger("export");
  return logger;
}

domain::ExportFormat require_format(const std::string& format) {
  if (auto parsed = domain::parse_export_format(format)) return *parsed;
  throw ExportInputError("不支持的导出格式: " + format);
}

// The last two members, the chapters and their source, start empty; the caller fills one of them,
// depending on whether it exports one chapter or the whole novel.
domain::ExportBook book_of(const domain::Novel& novel) {
  // A new book carries the placeholder 作者 until the author names themself: an export never prints
  // 「作者：作者」.
  const std::string author = text::strip(novel.author) == "作者" ? std::string() : novel.author;
  return {novel.novel_id.value(), novel.title, author, novel.premise, {}, {}};
}

domain::ExportChapter chapter_of(const domain::Chapter& chapter) {
  return {chapter.number, chapter.title, chapter.content()};
}

// Books being written at once. A writer holds about one chapter, but a PDF
// writer also loads its fonts: twenty clients asking for exports at once
// wait their turn here instead of each holding their own.
std::counting_semaphore<>& export_turns() {
  // Two permits shared by every ExportService in the process, so a third export blocks in
  // ExportTurn until one ends.
  static std::counting_semaphore<> turns(2);
  return turns;
}

// Holds one permit for its lifetime, so an export that throws gives it back during unwinding.
// Copying is off because a copy would release a permit it never acquired.
class ExportTurn {
 public:
  ExportTurn() { export_turns().acquire(); }
  ~ExportTurn() { export_turns().release(); }
  ExportTurn(const ExportTurn&) = delete;
  ExportTurn& operator=(const ExportTurn&) = delete;
};

std::string or_default(const std::string& value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

// Logs an unexpected failure with the operation's text; an input error
// passes on silently.
template <typename Body>
domain::ExportFile logged(const char* failure_text, Body body) {
  // The specific handlers have to stand before std::exception, which would otherwise catch
  // ExportInputError too and log a caller's mistake as a failure.
  try {
    return body();
  } catch (const ExportInputError&) {
    throw;
  } catch (const domain::EntityNotFoundError&) {
    throw;
  } catch (const std::exception& error) {
    VLOG_ERROR(export_service_log(), "{}: {}", failure_text, error.what());
    // Rethrows the original exception with its type intact, so callers can still tell failures
    // apart.
    throw;
  }
}

}  // namespace

ExportService::ExportService(domain::NovelRepository& novels, domain::ChapterRepository& chapters,
                             BookFileWriters writers)
    : novels_(novels), chapters_(chapters), writers_(std::move(writers)) {}

domain::ExportFile ExportService::export_novel(const std::string& novel_id,
                                               const std::string& format) {
  VLOG_INFO(export_service_log(), "开始导出小说: {}, 格式: {}", novel_id, format);
  return logged("导出小说失败", [&] {
    // A blank id never becomes a NovelId; it is reported as a novel that was not found.
    const auto novel =
        text::is_blank(novel_id) ? std::nullopt : novels_.get_by_id(domain::NovelId(novel_id));
    if (!novel) throw domain::NovelNotFoundError(novel_id);
    domain::ExportBook book = book_of(*novel);
    // The chapters come from the store one at a time, in number order, as
    // the writer asks for them: a long book is never held whole.
    const domain::NovelId id = novel->novel_id;
    // Called back from within write, while this service and its chapter store are still in use;
    // the id is captured by value.
    book.chapter_source = [this,
                           id](const std::function<void(const domain::ExportChapter&)>& visit) {
      chapters_.visit_listing(id, [&](const domain::ChapterListing& chapter) {
        visit(domain::ExportChapter{chapter.number, std::string(chapter.title),
                                    std::string(chapter.content)});
      });
    };
    VLOG_INFO(export_service_log(), "导出: {}, 章节数 {}", novel->title,
              chapters_.count_by_novel(id));
    // Checked after the lookup, so a request with both an unknown novel and an unknown format
    // reports the novel.
    const auto kind = require_format(format);
    // write sets only the file and its size; media type and filename have to be added by the
    // caller.
    domain::ExportFile file = write(book, kind);
    file.media_type = std::string(domain::export_media_type(kind));
    file.filename = domain::safe_filename_stem(novel->title) + "." +
                    std::string(domain::export_extension(kind));
    VLOG_INFO(export_service_log(), "导出成功，{} 字节", file.file_size);
    return file;
  });
}

domain::ExportFile ExportService::export_chapter(const std::string& chapter_id,
                                                 const std::string& format) {
  VLOG_INFO(export_service_log(), "开始导出章节: {}, 格式: {}", chapter_id, format);
  return logged("导出章节失败", [&] {
    const auto chapter = text::is_blank(chapter_id)
                             ? std::nullopt
                             : chapters_.get_by_id(domain::ChapterId(chapter_id));
    if (!chapter)
      throw domain::EntityNotFoundError("Chapter", chapter_id, "章节不存在: " + chapter_id);
    const auto novel = novels_.get_by_id(chapter->novel_id);
    if (!novel) throw domain::NovelNotFoundError(chapter->novel_id.value());
    domain::ExportBook book = book_of(*novel);
    // A single chapter is small enough to hold, so it goes into the list and no chapter_source is
    // set.
    book.chapters.push_back(chapter_of(*chapter));
    const auto kind = require_format(format);
    // The number is part of the stem before it is made safe: title 长夜 and chapter 3 give 长夜-第3章,
    // and an empty title gives novel-第3章.
    const std::string stem = domain::safe_filename_stem(
        fmt::format("{}-第{}章", or_default(novel->title, "novel"), chapter->number));
    domain::ExportFile file = write(book, kind);
    file.media_type = std::string(domain::export_media_type(kind));
    file.filename = stem + "." + std::string(domain::export_extension(kind));
    VLOG_INFO(export_service_log(), "导出成功，{} 字节", file.file_size);
    return file;
  });
}

domain::ExportFile ExportService::write(const domain::ExportBook& book,
                                        domain::ExportFormat format) const {
  // Stays null for Markdown, which has no writer object; for the other formats null means that
  // none was supplied.
  const domain::BookFileWriter* writer = nullptr;
  switch (format) {
    case domain::ExportFormat::kMarkdown:
      break;
    case domain::ExportFormat::kEpub:
      writer = writers_.epub.get();
      break;
    case domain::ExportFormat::kPdf:
      writer = writers_.pdf.get();
      break;
    case domain::ExportFormat::kDocx:
      writer = writers_.docx.get();
      break;
  }
  // Refused before a turn is taken, so a request that cannot succeed does not wait in the queue.
  if (writer == nullptr && format != domain::ExportFormat::kMarkdown) {
    throw vellumor::text::RuntimeError("该格式的写出器不可用");
  }
  // Declared before the spool so that it is destroyed after it: the permit is held until the spool
  // object is gone, on failure as well.
  ExportTurn turn;
  exporting::SpoolFile spool;
  if (writer == nullptr) {
    write_book_markdown(book, spool);
  } else {
    writer->write_to(book, spool);
  }
  domain::ExportFile file;
  // Hands the file over to the result and fills in file_size through the reference.
  file.file = spool.release(file.file_size);
  return file;
}

void write_book_markdown(const domain::ExportBook& book, domain::ExportOutput& out) {
  // The lines are joined by line feeds: each line but the first is preceded
  // by one, so none follows the last (empty) line.
  bool first = true;
  // The separator is written before a line, so "a" then "b" gives "a", a line feed and "b". The
  // closing empty line therefore ends the text with exactly one line feed.
  const auto line = [&](std::string_view text) {
    if (!first) out.write("\n");
    first = false;
    out.write(text);
  };
  line("# " + or_default(book.title, "未命名"));
  line("");
  // book_of empties the placeholder author, so such a book shows the dash here.
  line("**作者**: " + or_default(book.author, "—"));
  line("");
  line("## 简介");
  line("");
  // Stripping first makes a premise of nothing but whitespace count as empty and get the fallback;
  // chapter content below is treated the same way.
  line(or_default(text::strip(book.premise), "（无）"));
  line("");
  book.for_each_chapter([&](const domain::ExportChapter& chapter) {
    line("## " + chapter.display_title());
    line("");
    line(or_default(text::strip(chapter.content), "（无正文）"));
    line("");
  });
}

// Builds the same text in memory instead of a file, so the whole book is held at once.
std::string book_markdown(const domain::ExportBook& book) {
  domain::StringExportOutput out;
  write_book_markdown(book, out);
  return std::move(out).take();
}

}  // namespace vellumor::application
