#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "domain/export/export_book.h"

namespace vellumor::domain {
class ChapterRepository;
class NovelRepository;
}  // namespace vellumor::domain

// The book downloads: a whole novel or one chapter of it as EPUB, PDF, DOCX
// or Markdown. The file is written to a temporary file as the chapters are
// read one at a time, so a long book is never held in memory whole.
namespace vellumor::application {

// A format outside the four; the routes answer it 404 with its text, as a
// missing novel or chapter (domain::EntityNotFoundError) is answered.
class ExportInputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file writers of the three container formats (Markdown is written
// here).
struct BookFileWriters {
  std::shared_ptr<const domain::BookFileWriter> epub;
  std::shared_ptr<const domain::BookFileWriter> pdf;
  std::shared_ptr<const domain::BookFileWriter> docx;
};

class ExportService {
 public:
  // The stores must outlive the service.
  ExportService(domain::NovelRepository& novels, domain::ChapterRepository& chapters,
                BookFileWriters writers);

  // The whole book, chapters in ascending number order, in an unlinked
  // temporary file (ExportFile::file, which the caller closes); the file is
  // named after the title. Throws domain::NovelNotFoundError "小说不存在: {id}"
  // or ExportInputError "不支持的导出格式: {format}"; passes writer failures on.
  domain::ExportFile export_novel(const std::string& novel_id, const std::string& format);
  // A book of that one chapter, named "{title}-第{number}章". Throws
  // domain::EntityNotFoundError "章节不存在: {id}" or "小说不存在: {id}" as well.
  domain::ExportFile export_chapter(const std::string& chapter_id, const std::string& format);

 private:
  domain::ExportFile write(const domain::ExportBook& book, domain::ExportFormat format) const;

  domain::NovelRepository& novels_;
  domain::ChapterRepository& chapters_;
  BookFileWriters writers_;
};

// The Markdown text of the book.
std::string book_markdown(const domain::ExportBook& book);
void write_book_markdown(const domain::ExportBook& book, domain::ExportOutput& out);

}  // namespace vellumor::application
