/*
 * Turns a novel id and a chapter number into two sibling files: a ".draft" with the prose and a
 * ".beats" note with a beat count and the draft's size at that moment. Each path comes from
 * path_for, so the id check runs before a file is touched. Prose is appended in place, while
 * replacements and notes are staged in a ".new" file and renamed. The beat count relies on the
 * order append_chunk, then record_beats. The object holds only the folder path, so a later process
 * can pick up everything from disk.
 */
#include "infrastructure/runtime/drafts/chapter_draft_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "common/text/unicode.h"
#include "infrastructure/config/paths.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::runtime {

namespace fs = std::filesystem;

namespace {

auto chapter_draft_files_log() {
  static auto log = logging::get_logger("infrastructure.runtime.chapter_draft_files");
  return log;
}

}  // namespace

// The closing search refuses ".." anywhere, so "a..b" fails while "a.b" passes. A lone "." needs
// its own test, having neither a separator nor two dots.
bool is_safe_file_name_part(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    // Any other character, ':' included, is part of a valid novel id and a
    // valid file name here; refusing it would leave that novel's prose unsaved.
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return id.find("..") == std::string_view::npos;
}

ChapterDraftFiles ChapterDraftFiles::in_data_dir() {
  return ChapterDraftFiles(paths::data_dir() / "drafts");
}

// The error code decides, because create_directories also returns false when the folder already
// exists. Callers here ignore the result: if the folder is missing, their own file access fails
// next.
bool ChapterDraftFiles::ensure_folder() const {
  std::error_code error;
  fs::create_directories(folder_, error);
  return !error;
}

// Novel "n1" and chapter 3 give "n1_ch3.draft". recover_all_drafts parses this name back, so the
// "_ch" separator and the suffix must change in both places.
std::optional<fs::path> ChapterDraftFiles::path_for(std::string_view novel_id,
                                                    long long chapter_number) const {
  if (!is_safe_file_name_part(novel_id)) {
    VLOG_WARN(chapter_draft_files_log(), "[AOF] 拒绝不安全的小说 ID 作为草稿文件名: {}", novel_id);
    return std::nullopt;
  }
  return folder_ / (std::string(novel_id) + "_ch" + std::to_string(chapter_number) + ".draft");
}

void ChapterDraftFiles::append_chunk(std::string_view novel_id, long long chapter_number,
                                     std::string_view text) const {
  if (text::is_blank(text)) return;
  auto path = path_for(novel_id, chapter_number);
  if (!path) return;
  ensure_folder();
  std::ofstream out(*path, std::ios::binary | std::ios::app);
  if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing before the test flushes the buffer, so one check of the stream covers a failed open,
  // write or flush.
  out.close();
  if (!out) {
    VLOG_WARN(chapter_draft_files_log(), "[AOF] append_chunk 失败: {} (novel={}, ch={}): {}",
              path->string(), novel_id, chapter_number, std::strerror(errno));
  }
}

// The ".beats" note is not rewritten here and still carries the size of the earlier text, so a
// caller that relies on the count must call record_beats afterwards.
void ChapterDraftFiles::replace_draft(std::string_view novel_id, long long chapter_number,
                                      std::string_view text) const {
  if (text::is_blank(text)) {
    delete_draft(novel_id, chapter_number);
    return;
  }
  auto path = path_for(novel_id, chapter_number);
  if (!path) return;
  ensure_folder();
  // Staging in the same folder keeps the rename within one file system. A crash leaves at most
  // "n1_ch3.draft.new", whose extension is ".new", so recovery skips it and the next replacement
  // truncates it.
  fs::path staged = *path;
  staged += ".new";
  std::ofstream out(staged, std::ios::binary | std::ios::trunc);
  if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  std::error_code error;
  if (out) fs::rename(staged, *path, error);
  if (!out || error) {
    VLOG_WARN(chapter_draft_files_log(), "[AOF] replace_draft 失败: {} (novel={}, ch={}): {}",
              path->string(), novel_id, chapter_number,
              error ? error.message() : std::string(std::strerror(errno)));
    // The cause is already logged, so the error code can be reused. Removing a staged file that
    // was never created is no error.
    fs::remove(staged, error);
  }
}

std::optional<std::string> ChapterDraftFiles::read_draft(std::string_view novel_id,
                                                         long long chapter_number) const {
  auto path = path_for(novel_id, chapter_number);
  if (!path) return std::nullopt;
  ensure_folder();
  std::error_code error;
  // A missing draft is the ordinary case and stays silent; only a file that exists but cannot be
  // opened is logged.
  if (!fs::exists(*path, error)) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) {
    VLOG_WARN(chapter_draft_files_log(), "[AOF] read_draft 失败: {}: {}", path->string(),
              std::strerror(errno));
    return std::nullopt;
  }
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text::is_blank(content)) return std::nullopt;
  return content;
}

std::optional<fs::path> ChapterDraftFiles::beats_path_for(std::string_view novel_id,
                                                          long long chapter_number) const {
  auto path = path_for(novel_id, chapter_number);
  if (!path) return std::nullopt;
  // Only the last extension changes, so "a.b_ch3.draft" becomes "a.b_ch3.beats". The recovery's
  // delete_file derives the same name on its own.
  path->replace_extension(".beats");
  return path;
}

// Three beats in a draft of 5120 bytes are stored as "3 5120". The size is measured here, so the
// beat's text must already be appended.
void ChapterDraftFiles::record_beats(std::string_view novel_id, long long chapter_number,
                                     long long beats) const {
  auto draft = path_for(novel_id, chapter_number);
  auto path = beats_path_for(novel_id, chapter_number);
  if (!draft || !path) return;
  ensure_folder();
  std::error_code error;
  // A missing draft counts as size 0 without an error. If the size cannot be read, the earlier
  // note is left as it was.
  const auto size = fs::exists(*draft, error) ? fs::file_size(*draft, error) : std::uintmax_t{0};
  if (error) return;
  fs::path staged = *path;
  staged += ".new";
  std::ofstream out(staged, std::ios::binary | std::ios::trunc);
  if (out) out << beats << ' ' << size << '\n';
  out.close();
  if (out) fs::rename(staged, *path, error);
  if (!out || error) {
    VLOG_WARN(chapter_draft_files_log(), "[AOF] 记录节拍数失败: {} (novel={}, ch={})",
              path->string(), novel_id, chapter_number);
    fs::remove(staged, error);
  }
}

// With the note "3 5120", a draft of 5120 bytes gives 3 and one of 6000 bytes gives 4. Growth of
// any size counts as one beat, which holds only if a note follows each append.
std::optional<long long> ChapterDraftFiles::beats_in_draft(std::string_view novel_id,
                                                           long long chapter_number) const {
  auto draft = path_for(novel_id, chapter_number);
  auto path = beats_path_for(novel_id, chapter_number);
  if (!draft || !path) return std::nullopt;
  std::ifstream in(*path);
  long long beats = 0;
  std::uintmax_t noted_size = 0;
  // A missing, empty or garbled note fails the extraction and means "no count", as does a negative
  // one.
  if (!(in >> beats >> noted_size) || beats < 0) return std::nullopt;
  std::error_code error;
  const auto size = fs::exists(*draft, error) ? fs::file_size(*draft, error) : std::uintmax_t{0};
  if (error) return std::nullopt;
  // Grown since the note: the next beat was appended, and the crash came
  // before its note.
  return size > noted_size ? beats + 1 : beats;
}

void ChapterDraftFiles::delete_draft(std::string_view novel_id, long long chapter_number) const {
  auto path = path_for(novel_id, chapter_number);
  if (!path) return;
  ensure_folder();
  std::error_code error;
  // The note goes first, and even when no draft exists. Left behind, it would lend its old count
  // to a later draft of the same chapter.
  if (auto beats = beats_path_for(novel_id, chapter_number)) fs::remove(*beats, error);
  if (!fs::exists(*path, error)) return;
  // remove returns false without an error if the file vanished after the check; then nothing is
  // logged.
  if (fs::remove(*path, error)) {
    VLOG_INFO(chapter_draft_files_log(), "[AOF] 已删除 .draft 文件: {}", path->string());
  } else if (error) {
    VLOG_WARN(chapter_draft_files_log(), "[AOF] 删除 .draft 文件失败: {}: {}", path->string(),
              error.message());
  }
}

// append_chunk closes its stream each time, so its data is already with the kernel. fsync works on
// the file rather than on one descriptor's writes, which is why a freshly opened one will do.
void ChapterDraftFiles::fsync_draft(std::string_view novel_id, long long chapter_number) const {
  auto path = path_for(novel_id, chapter_number);
  if (!path) return;
  ensure_folder();
  std::error_code error;
  if (!fs::exists(*path, error)) return;
  int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // A failure is logged at debug level only: the written text survives a crash of the process and
  // is at risk only if the system itself goes down.
  if (fd < 0 || ::fsync(fd) != 0) {
    VLOG_DEBUG(chapter_draft_files_log(), "[AOF] fsync 失败（可忽略）: {}: {}", path->string(),
               std::strerror(errno));
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace vellumor::runtime
