#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/pipeline/autopilot_invocation_ports.h"

namespace vellumor::domain {
struct GenerationConfig;
class Novel;
class Prompt;
}  // namespace vellumor::domain

namespace vellumor::engine::autopilot {

class DaemonHost;

// The beat's words for a token cap: the whole part of cap / 1.3, at least 1
// (1000 tokens when unset; 16000 → 12307).
int beat_target_words(std::optional<int> max_tokens);
// The first non-blank line of a beat prompt, trimmed; without one its first
// 500 characters.
std::string beat_outline(std::string_view user_text);
// The live whole-chapter snapshot: the text so far right-trimmed, a blank
// line, the beat's pieces; either side alone when the other is empty.
std::string live_chapter_snapshot(std::string_view chapter_so_far, std::string_view beat_text);

// One beat's prose through the autopilot's invocation control plane,
// streamed into the novel's live chapter snapshot (at most one push per
// 0.15 s, plus a final one). The chapter number is `chapter_number` when
// above 0, else the auto-chapter count + 1. A stop (the process's stop flag
// per piece, the stored status at most once a second) ends the stream and
// only the pieces before it are kept. A pre-call review or blocked session
// pauses the novel and answers "". Errors of the control plane propagate
// after the log line. `target_words` is the length the prompt asks for (the
// beat's share of the book's chapter length); unset, it is derived from the
// token cap, which asks for far more than a beat.
std::string stream_llm_with_stop_watch(DaemonHost& host, domain::Novel& novel,
                                       const domain::Prompt& prompt,
                                       const domain::GenerationConfig& config,
                                       const std::string& chapter_so_far, int chapter_number = 0,
                                       std::optional<int> target_words = std::nullopt);

// The streaming part of the above for an intent already in the Variable
// Hub: prepares it, pauses the novel for a pre-call review or a blocked
// session (answering ""), else streams it with the stop watch.
std::string stream_prepared_beat(DaemonHost& host, domain::Novel& novel,
                                 pipeline::AutopilotInvocationOrchestrator& orchestrator,
                                 const pipeline::AutopilotInvocationIntent& intent,
                                 const domain::GenerationConfig& config,
                                 const std::string& chapter_so_far);

// A beat without a chapter workflow: the prompt node
// "workflow-chapter-generation" rendered for the beat (a missing node is the
// renderer's error), then streamed as above with 16000 tokens at 0.85.
std::string stream_one_beat(DaemonHost& host, domain::Novel& novel, const std::string& outline,
                            const std::string& context, const std::string& beat_prompt,
                            std::optional<int> beat_index, std::optional<int> beat_words,
                            const std::string& voice_anchors, const std::string& chapter_so_far,
                            int chapter_number = 0);

// Publishes the whole-chapter snapshot on the stream bus (nothing for an
// empty one) and stamps the novel's record and the heartbeat.
void push_streaming_chunk(DaemonHost& host, const std::string& novel_id,
                          const std::string& content);

}  // namespace vellumor::engine::autopilot
