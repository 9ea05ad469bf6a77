#pragma once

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
  std::string novel_id;
  std::string title;
  std::string author;
  std::string premise;
  std::vector<ExportChapter> chapters;
};

// What a download carries.
struct ExportFile {
  std::string bytes;
  std::string media_type;
  std::string filename;
};

// A file-name stem safe on every desktop system: at most 80 code points, no
// path or shell-special characters, no control characters, no blanks, never
// empty ("novel").
std::string safe_filename_stem(std::string_view title);

// Turns a book into the bytes of one file format. Throws on failure.
class BookFileWriter {
 public:
  virtual ~BookFileWriter() = default;
  virtual std::string write(const ExportBook& book) const = 0;
};

}  // namespace vellumor::domain
