#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A book as the export writers see it: the novel's title, author and premise,
// then its chapters in reading order. Fields hold the stored texts; each
// writer puts in its own placeholder for an empty one.
namespace vellumor::domain {

enum class ExportFormat { kEpub, kPdf, kDocx, kMarkdown };

// "epub", "pdf", "docx" or "markdown"; nullopt for anything else.
std::optional<ExportFormat> parse_export_format(std::string_view name);
std::string_view export_media_type(ExportFormat format);
// Without the dot: "epub", "pdf", "docx", "md".
std::string_view export_extension(ExportFormat format);

struct ExportChapter {
  int number = 0;
  std::string title;
  std::string content;

  // The title without surrounding white space, or "第 {number} 章".
  std::string display_title() const;
};

struct ExportBook {
  std::string novel_id{};
  std::string title{};
  std::string author{};
  std::string premise{};
  std::vector<ExportChapter> chapters{};
  // Or, when set, the chapters handed over one at a time in reading order
  // (then `chapters` is not read): a long book is tens of megabytes of text,
  // and a writer needs one chapter at a time.
  std::function<void(const std::function<void(const ExportChapter&)>&)> chapter_source{};

  // Every chapter in reading order, from whichever of the two holds them.
  void for_each_chapter(const std::function<void(const ExportChapter&)>& visit) const;
};

// Where a writer puts the file's bytes as it makes them. Throws when they
// cannot be kept (a full disk).
class ExportOutput {
 public:
  virtual ~ExportOutput() = default;
  virtual void write(std::string_view bytes) = 0;
};

// An ExportOutput that keeps the bytes in memory.
class StringExportOutput final : public ExportOutput {
 public:
  void write(std::string_view bytes) override { bytes_.append(bytes); }
  std::string take() && { return std::move(bytes_); }

 private:
  std::string bytes_;
};

// What a download carries: the bytes, or (`file` >= 0) an unlinked file
// holding `file_size` bytes from its start, which the owner closes.
struct ExportFile {
  std::string bytes;
  std::string media_type;
  std::string filename;
  int file = -1;
  std::size_t file_size = 0;
};

// A file-name stem safe on every desktop system: at most 80 code points, no
// path or shell-special characters, no control characters, no blanks, never
// empty ("novel").
std::string safe_filename_stem(std::string_view title);

// Turns a book into the bytes of one file format, written out as they are
// made, so that a writer holds about one chapter at a time. Throws on
// failure.
class BookFileWriter {
 public:
  virtual ~BookFileWriter() = default;
  virtual void write_to(const ExportBook& book, ExportOutput& out) const = 0;
  // The whole file in memory.
  std::string write(const ExportBook& book) const;
};

}  // namespace vellumor::domain
