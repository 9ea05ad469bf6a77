#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "domain/chapter/chapter_repository.h"
#include "infrastructure/persistence/database/sqlite_connection.h"

namespace vellumor::persistence {

class DatabaseConnection;

// The chapters in table `chapters`. Writes follow the single-writer rule of
// the database handle: off the writer thread a save or a delete is queued
// and the call returns at once, so a read right after it may still find the
// old row (callers that must see it wait for the persistence queue).
//
// Thread safety: one instance per request; it holds no state of its own.
class SqliteChapterRepository final : public domain::ChapterRepository {
 public:
  // Every chapter number of a book stays below this bound.
  static constexpr std::int64_t kNumberBound = 1000000;
  static constexpr char kDeleteNotQueued[] = "持久化队列未就绪，章节删除未能入队";

  // `db` must outlive the repository.
  explicit SqliteChapterRepository(DatabaseConnection& db);

  // Inserts the row, or updates its texts, status, tensions and hint; the
  // stored novel, number and creation time never change through save.
  void save(const domain::Chapter& chapter) override;
  // Inserts the row, or updates only its content and time of change.
  void save_text(const domain::Chapter& chapter) override;
  std::optional<domain::Chapter> get_by_id(const domain::ChapterId& chapter_id) override;
  std::optional<domain::Chapter> get_by_novel_and_number(const domain::NovelId& novel_id,
                                                         int number);
  std::optional<domain::Chapter> find_by_number(const domain::NovelId& novel_id,
                                                int number) override {
    return get_by_novel_and_number(novel_id, number);
  }
  // One UPDATE … RETURNING on the writer, with the write of the text in its
  // transaction: the row is found, written and read back there, with no read
  // of its own on the calling thread.
  std::optional<domain::Chapter> replace_text(const domain::NovelId& novel_id, int number,
                                              std::string content,
                                              const std::function<void()>& queued) override;
  // The same UPDATE, its WHERE also holding the expected id and text.
  std::optional<domain::Chapter> replace_text_if_unchanged(
      const domain::NovelId& novel_id, int number, std::string content,
      const std::string& expected_id, const std::string* expected_content,
      const std::function<void()>& queued) override;
  // Ascending by number.
  std::vector<domain::Chapter> list_by_novel(const domain::NovelId& novel_id) override;
  std::vector<domain::Chapter> list_by_number_range(const domain::NovelId& novel_id, int first,
                                                    int last) override;
  std::vector<domain::Chapter> list_after_number(const domain::NovelId& novel_id, int after,
                                                 std::size_t limit) override;
  std::size_t count_by_novel(const domain::NovelId& novel_id) override;
  // The chapters whose text is not blank (outlined, unwritten ones left out).
  std::size_t count_written_by_novel(const domain::NovelId& novel_id);
  // One query over every chapter, kept for the listed novels.
  std::map<std::string, std::vector<domain::Chapter>> list_by_novels(
      const std::vector<domain::NovelId>& novel_ids) override;
  bool exists(const domain::ChapterId& chapter_id) override;
  // Reads id, number, title and content only, straight from the stepped row.
  void visit_listing(const domain::NovelId& novel_id,
                     const std::function<void(const domain::ChapterListing&)>& visit) override;
  // From the listing index alone; a text only where no count is kept.
  void visit_headings(const domain::NovelId& novel_id,
                      const std::function<void(const domain::ChapterHeading&)>& visit) override;
  // Each chapter's kept word count; its text only where none is kept.
  void visit_listings(const std::vector<domain::NovelId>& novel_ids,
                      const std::function<void(std::string_view novel_id,
                                               const domain::ChapterListing&)>& visit) override;

  // From the sums kept per book and status (read_chapter_word_figures).
  domain::ChapterWordFigures word_figures(const domain::NovelId& novel_id) override;

  // On the writer thread or under a direct-write bypass: the delete itself.
  // Elsewhere: queues a "delete_chapter" command and returns (a missing
  // chapter is only logged); throws std::runtime_error (kDeleteNotQueued)
  // when there is no persistence queue.
  void delete_(const domain::ChapterId& chapter_id) override;

  // Deletes the chapter with its own side rows and renumbers every later
  // chapter and every numbered chapter reference of the book, in one
  // transaction with foreign-key enforcement off (on again afterwards). A
  // missing chapter is only logged. Throws, with everything rolled back, when
  // a statement fails or a chapter number of the book is 1000000 or more.
  // REQUIRES: the calling thread is the writer or writes directly, and its
  // connection has no open transaction.
  void execute_delete_on_writer(const domain::ChapterId& chapter_id);

  // The same delete and renumbering for a chapter number that has no row
  // (a chapter node never saved): what is kept under `number` goes, and
  // every later chapter moves down, so the numbers stay without gaps.
  // Queued like delete_ off the writer.
  void close_number(const std::string& novel_id, int number);
  void execute_close_number_on_writer(const std::string& novel_id, int number);

  // The statements of that delete for a chapter of `number` in `novel_id`,
  // on `connection` inside the caller's open transaction: for a caller that
  // deletes several chapters, and what goes with them, all or nothing.
  // REQUIRES: the writer's (or a direct) connection with a transaction open
  // and foreign-key enforcement off; the caller commits or rolls back.
  static void delete_within_transaction(SqliteConnection& connection, const std::string& novel_id,
                                        const std::string& chapter_row_id, std::int64_t number);

  // Throws std::invalid_argument
  // domain::tension_score_out_of_range_message outside 0..100.
  void update_tension_score(std::string_view novel_id, int chapter_number, double score);

 private:
  void write(std::string_view sql, const nlohmann::json& params);
  // The chapter's row and text through `sql`, an update of the row by its id
  // that binds what an insert of every column binds, or that insert.
  void store(const domain::Chapter& chapter, std::string_view sql);
  // The chapters chapter_select() + `where` finds, mapped as they are stepped.
  std::vector<domain::Chapter> read_chapters(std::string_view where, const nlohmann::json& params);
  std::optional<domain::Chapter> read_chapter(std::string_view where, const nlohmann::json& params);
  // What a guarded text write expects of the row.
  struct ExpectedRow {
    const std::string& id;
    const std::string* content;  // null: any text
  };
  // The UPDATE … RETURNING of the text writes' row, then `text_sql`, their
  // text; `expected` binds ?7 and ?8.
  std::optional<domain::Chapter> write_text(const std::string& sql, const std::string& text_sql,
                                            const domain::NovelId& novel_id, int number,
                                            std::string content, const ExpectedRow* expected,
                                            const std::function<void()>& queued);

  DatabaseConnection& db_;
};

// Registers the "delete_chapter" persistence command, whose handler runs
// execute_delete_on_writer for the payload's `chapter_db_id`, or, without
// one, execute_close_number_on_writer for its `novel_id` and `number`
// (neither does nothing). Call before the handlers are registered on the queue.
void register_chapter_delete_handler();

}  // namespace vellumor::persistence
