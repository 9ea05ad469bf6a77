#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// The process-wide records of macro planning: per novel a progress record
// (mirrored into the shared dictionary under "macro_plan_progress:{id}", so
// the other process sees it) and a task result record, and per act the text
// streamed for its chapter plan. Every planning service of the process
// shares them.
//
// A record is kept as a struct and the streamed text is appended in place,
// so a piece costs its own length. The mirror copies the whole record, so it
// is coalesced: at most every 100 ms while text streams in, at once for
// every other change, and once more by flush_macro_plan_mirror when a stream
// ends.
//
// Thread safety: every function may be called from any thread. The local
// maps are guarded by one mutex that is never held while the shared
// dictionary is written.
namespace vellumor::application {

// "macro_plan_progress:" + novel id.
std::string macro_plan_progress_shared_key(std::string_view novel_id);

// The novel's progress record {"status", "current", "total", "percent",
// "message", "llm_stream_text", "preview_parts"}: the shared entry when the
// dictionary holds a map under the key, else the local record, else the
// defaults ("idle", 0, 0, 0, "", "", null).
nlohmann::ordered_json get_macro_plan_progress(std::string_view novel_id);
// {"ready", "result", "error"} of the novel's last task (false, null, null
// when none).
nlohmann::ordered_json get_macro_plan_result(std::string_view novel_id);
// The act's streamed chapter-plan text, "" when none.
std::string get_act_chapters_llm_stream(std::string_view act_id);

// The one writer of status, counts and message; recomputes the percent
// (current ÷ total × 100, one decimal; 0 without a total) and mirrors.
void update_macro_progress(std::string_view novel_id, std::string_view status,
                           std::optional<int> current = {}, std::optional<int> total = {},
                           std::optional<std::string> message = {});
// Result record empty, progress "running" 0/0 "正在准备结构规划", text and
// preview cleared.
void initialize_macro_plan_task(std::string_view novel_id);
void store_macro_plan_result(std::string_view novel_id, const nlohmann::ordered_json& result);
void store_macro_plan_error(std::string_view novel_id, const std::string& error);

// Empties the text and the preview of an existing record.
void clear_macro_llm_stream(std::string_view novel_id);
// Appends a non-empty piece, mirrors when due, then tries the incremental
// preview (at least 320 characters of a running plan, one attempt per
// 0.42 s; a tree replaces the preview only when it scores higher).
void append_macro_llm_stream(std::string_view novel_id, std::string_view piece);
void set_macro_preview_parts(std::string_view novel_id, const nlohmann::ordered_json& parts);
// Writes a mirror still owed by coalescing.
void flush_macro_plan_mirror(std::string_view novel_id);

void reset_act_chapters_llm_stream(std::string_view act_id);
void append_act_chapters_llm_stream(std::string_view act_id, std::string_view piece);

// Forgets every record and the mirror's schedule (tests).
void reset_macro_plan_stores_for_test();

}  // namespace vellumor::application
