#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "interfaces/http/router.h"

// The story engine's own checkpoints of a novel (story id = novel id) and
// its story phase, under "/novels":
//   GET  /{novel_id}/checkpoints?limit=50        newest active first, head marked
//   POST /{novel_id}/checkpoints                 a manual "chapter" checkpoint, made head
//   POST /{novel_id}/checkpoints/{id}/rollback   moves the head; nothing else changes
//   GET  /{novel_id}/checkpoints/branches        checkpoints with two or more children
//   GET  /{novel_id}/checkpoints/head            the head and its state, emotion ledger included
//   GET  /{novel_id}/story-phase                 the phase from the chapters written
//   PUT  /{novel_id}/story-phase                 echoes the body; stores nothing
// Each answers 404 "Novel not found" for an unknown novel first.
namespace vellumor::interfaces {

void add_engine_checkpoint_routes(http::RouteGroup& group);
void add_story_phase_routes(http::RouteGroup& group);

// Answers 404 "Novel not found" (http::HttpError) when the novel service
// knows no such novel.
void require_engine_core_novel(const std::string& novel_id);

// The story's emotion ledger as its head checkpoint holds it (the chapters
// merged so far); an empty map when there is no head or it cannot be read.
nlohmann::ordered_json head_emotion_ledger(const std::string& novel_id);

}  // namespace vellumor::interfaces
