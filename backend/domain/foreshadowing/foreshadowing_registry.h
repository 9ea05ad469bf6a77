#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/chapter/chapter_renumber.h"
#include "domain/foreshadowing/foreshadowing.h"
#include "domain/foreshadowing/subtext_ledger_entry.h"
#include "domain/shared/base_entity.h"
#include "domain/shared/domain_notes.h"
#include "domain/shared/identifiers.h"

namespace vellumor::domain {

// A book's ledger of planted hooks and of open subtext questions, loaded,
// changed and saved whole. Both lists keep their order: every query answers
// in list order, and the T0 ranking sorts stably. Nothing removes a hook;
// a failing operation leaves the registry as it was.
class ForeshadowingRegistry : public BaseEntity {
 public:
  ForeshadowingRegistry(std::string id, NovelId novel_id);

  const NovelId& novel_id() const { return novel_id_; }
  // Copies: changes go through the operations below.
  std::vector<Foreshadowing> foreshadowings() const { return foreshadowings_; }
  std::vector<SubtextLedgerEntry> subtext_entries() const { return subtext_entries_; }
  std::size_t foreshadowing_count() const { return foreshadowings_.size(); }

  // Throws DuplicateIdError ("Foreshadowing", id) for an id it holds.
  void register_(Foreshadowing foreshadowing);
  // register_ of each in turn, at the cost of one look-up per hook (a long
  // ledger is read back in one go); all or nothing.
  void register_all(std::vector<Foreshadowing> foreshadowings);
  // A hook the analysis finds again and again is one hook: when one with the
  // same description (compared by its letters, digits and ideographs, case
  // folded) is already there, that one stays and takes the higher of the two
  // importances; otherwise `foreshadowing` is registered as by register_.
  // Returns whether it was added.
  bool plant_once(Foreshadowing foreshadowing);
  // Replaces the hook by a resolved copy. Throws ChildNotFoundError
  // ("Foreshadowing", id), or the copy's value error.
  void mark_resolved(std::string_view foreshadowing_id, int resolved_chapter);
  std::optional<Foreshadowing> get_by_id(std::string_view id) const;

  std::vector<Foreshadowing> get_unresolved() const;
  // Planted, due at or before `current_chapter`.
  std::vector<Foreshadowing> get_ready_to_resolve(int current_chapter) const;
  // Planted, due strictly before `current_chapter`.
  std::vector<Foreshadowing> get_overdue_foreshadowings(int current_chapter) const;
  // Planted, due within [current_chapter, current_chapter + window].
  std::vector<Foreshadowing> get_upcoming_foreshadowings(int current_chapter, int window = 3) const;

  // Throws DuplicateIdError ("SubtextLedgerEntry", id) for an id it holds.
  void add_subtext_entry(SubtextLedgerEntry entry);
  // Puts `entry` (its own id kept) in the place of `entry_id`. Throws
  // ChildNotFoundError ("SubtextLedgerEntry", id) when there is none.
  void update_subtext_entry(std::string_view entry_id, SubtextLedgerEntry entry);
  // Throws as update_subtext_entry.
  void remove_subtext_entry(std::string_view entry_id);
  std::optional<SubtextLedgerEntry> get_subtext_entry_by_id(std::string_view entry_id) const;
  std::vector<SubtextLedgerEntry> get_pending_subtext_entries() const;
  std::vector<SubtextLedgerEntry> get_overdue_subtext_entries(int current_chapter) const;
  std::vector<SubtextLedgerEntry> get_upcoming_subtext_entries(int current_chapter,
                                                               int window = 3) const;

  // Abandons lingering LOW (age > TTL) and MEDIUM (age > 1.2 × TTL) hooks;
  // a due chapter extends the TTL, and a hook not yet due is never touched.
  // Returns how many were abandoned; each one is noted at info level.
  int apply_ttl_downgrade(int current_chapter, int ttl_chapters = 15, const NoteSink& notes = {});

  // The hooks for the prompt's top tier, best first: overdue, then imminent
  // (due within 3 chapters), then the rest; within a class by importance,
  // then youngest first. Old LOW/MEDIUM hooks that are not imminent are
  // deferred, and at most `max_count` are kept.
  std::vector<Foreshadowing> get_t0_eligible_foreshadowings(int current_chapter, int max_count = 6,
                                                            const NoteSink& notes = {}) const;
  // The hooks the deferral rule sets aside (not the overflow of the cut).
  std::vector<Foreshadowing> get_deferred_foreshadowings(int current_chapter) const;

  // Shifts every chapter reference after a chapter delete; an item whose new
  // value fails its checks stays unchanged, with a warning note.
  void apply_chapter_renumber_after_chapter_deleted(const ChapterRenumberSpec& spec,
                                                    const NoteSink& notes = {});

 private:
  NovelId novel_id_;
  std::vector<Foreshadowing> foreshadowings_;
  std::vector<SubtextLedgerEntry> subtext_entries_;
};

}  // namespace vellumor::domain
