#pragma once

#include <string>

#include <nlohmann/json.hpp>

// The story-state columns of a chapter's evolution snapshot. The opening
// state is stored whole; the machine and ending states, which differ from it
// in what one chapter changed, are stored as that change where it is the
// shorter text (`{"changes_from_opening": <json_delta>}`), so every snapshot
// is read from its own row alone, whichever others a trim removed. Rows
// written before hold all three whole and read as they did; so do their
// actions, each with its own evidence.
namespace vellumor::persistence::evolution_columns {

// The column text of `state` in a row whose opening state column holds
// `opening_text` (read as state_of reads it: anything but an object is {}).
std::string state_text(const std::string& opening_text, const nlohmann::ordered_json& state);

// The state a column's text holds, `opening` being the row's opening state:
// {} for a null, blank or unreadable text, one that is not an object, or a
// change that does not fit the opening (logged: the row is damaged).
nlohmann::ordered_json state_of(const nlohmann::ordered_json& opening, const std::string& stored);

// The text of the delta actions (a list of action maps). All actions of a
// chapter carry the same evidence (the after-chapter steps' results, a
// kilobyte or more): an action whose `source_refs` equal those of the one
// before it is stored without them.
std::string actions_text(const nlohmann::ordered_json& actions);

// The actions a column's text holds, each without `source_refs` given those
// of the one before it ([] for the first). Anything but a list reads as [].
nlohmann::ordered_json actions_of(const std::string& stored);

}  // namespace vellumor::persistence::evolution_columns
