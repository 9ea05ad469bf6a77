#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellumor::runtime {

// Per-chapter draft files: while the autopilot writes a chapter beat by beat,
// each finished beat is appended to "{novel_id}_ch{chapter_number}.draft" in
// the draft folder, without any database lock, so a crash loses no prose. The
// file goes when the chapter is stored; at start the leftovers are replayed
// (draft_recovery.h).
//
// Every operation creates the folder when missing and logs its own failures;
// none throws. A novel id that could leave the folder (separators, "..") is
// refused with a warning.
class ChapterDraftFiles {
 public:
  explicit ChapterDraftFiles(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // The folder "drafts" of the data folder.
  static ChapterDraftFiles in_data_dir();

  // Appends `text` as given; blank text does nothing.
  void append_chunk(std::string_view novel_id, long long chapter_number,
                    std::string_view text) const;
  // The file holds `text` alone, written beside it and renamed over it, so a
  // crash leaves the old text or the new one; blank text deletes the file.
  void replace_draft(std::string_view novel_id, long long chapter_number,
                     std::string_view text) const;
  // The file's text; nullopt when missing, blank or unreadable.
  std::optional<std::string> read_draft(std::string_view novel_id, long long chapter_number) const;
  void delete_draft(std::string_view novel_id, long long chapter_number) const;
  // Notes that the file holds the chapter's first `beats` beats as it stands
  // now (a small file beside it, replaced whole). Called after each beat's
  // append, so a crash between the two leaves one beat unnoted, which
  // beats_in_draft still counts from the file's grown size.
  void record_beats(std::string_view novel_id, long long chapter_number, long long beats) const;
  // How many beats the file holds; nullopt when no count was noted (a file
  // of an older version, or one beat appended before its first note).
  std::optional<long long> beats_in_draft(std::string_view novel_id,
                                          long long chapter_number) const;
  // Forces the file's written data to the storage device.
  void fsync_draft(std::string_view novel_id, long long chapter_number) const;

  // The file's path; nullopt for an id that is not a plain file-name part.
  std::optional<std::filesystem::path> path_for(std::string_view novel_id,
                                                long long chapter_number) const;
  const std::filesystem::path& folder() const { return folder_; }

 private:
  bool ensure_folder() const;
  std::optional<std::filesystem::path> beats_path_for(std::string_view novel_id,
                                                      long long chapter_number) const;

  std::filesystem::path folder_;
};

// True for an id that can be part of a file name in one folder.
bool is_safe_file_name_part(std::string_view id);

}  // namespace vellumor::runtime
