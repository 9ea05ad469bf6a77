#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/novel/novel_repository.h"

namespace vellumor::persistence {

class DatabaseConnection;

// The novels in table `novels`. Writes follow the single-writer rule of the
// database handle: off the writer thread they are queued and the call returns
// at once, so a read right after it on the same thread may still see the old
// row. Reads that meet a damaged database file answer nothing and leave a
// one-shot notice for the caller (consume_sqlite_corruption_warning).
//
// Thread safety: any thread. The notice is the last one any thread's read
// left: a caller that must know whether its own reads met damage reads
// through an instance of its own.
class SqliteNovelRepository final : public domain::NovelRepository {
 public:
  // At most this many characters of a corruption failure are kept as notice.
  static constexpr std::size_t kCorruptionNoticeLength = 500;
  static constexpr char kUnknownColumn[] = "Unknown novels column: ";

  // `db` must outlive the repository.
  explicit SqliteNovelRepository(DatabaseConnection& db);

  // One insert of the 32 columns, updating every column but `id` and
  // `created_at` when the row exists.
  void save(const domain::Novel& novel) override;
  // Sets the named columns, in the given order, and `updated_at` (a given
  // `updated_at` is replaced). Throws std::invalid_argument
  // "Unknown novels column: <name>" before writing anything when a name is
  // `id` or no column of `novels`; a null or empty `fields` writes nothing.
  void patch(const domain::NovelId& novel_id, const nlohmann::ordered_json& fields) override;

  std::optional<domain::Novel> get_by_id(const domain::NovelId& novel_id) override;
  std::optional<domain::Novel> get_by_slug(std::string_view slug);
  // Newest `created_at` first.
  std::vector<domain::Novel> list_all() override;
  // The novels in this status with their light chapters, newest `updated_at`
  // first; when the joined query fails for another reason than a damaged
  // file, the novels alone from a plain query.
  std::vector<domain::Novel> find_by_autopilot_status(domain::AutopilotStatus status) override;
  std::vector<domain::Novel> find_by_autopilot_status(std::string_view status);
  // The novels in this status, their own columns only (no chapter is read),
  // newest `updated_at` first: the autopilot's pass over a long book.
  std::vector<domain::Novel> find_novels_only_by_autopilot_status(std::string_view status) {
    return fallback_by_status(status);
  }
  // The novel's rows in other tables go with it by the cascading keys.
  void delete_(const domain::NovelId& novel_id) override;
  bool exists(const domain::NovelId& novel_id) override;

  // The corruption notice of an earlier read (at most 500 characters), once;
  // nullopt when there is none.
  std::optional<std::string> consume_sqlite_corruption_warning();

 private:
  std::optional<domain::Novel> find_one(std::string_view column, std::string_view value,
                                        const char* log_what);
  std::vector<domain::Novel> fallback_by_status(std::string_view status);
  void write(std::string_view sql, const nlohmann::json& params);
  // The novels novel_select() + `where` finds, mapped as they are stepped.
  std::vector<domain::Novel> read_novels(std::string_view where, const nlohmann::json& params);
  void remember_corruption(const std::exception& error);

  DatabaseConnection& db_;
  std::mutex notice_mu_;
  std::optional<std::string> corruption_notice_;  // guarded by notice_mu_
};

}  // namespace vellumor::persistence
