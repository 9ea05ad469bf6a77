#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/workflow/node_meta.h"

// Reads of values that passed the record schemas (internal to the workflow
// records): every member is present or takes the given fallback.
namespace vellumor::domain::workflow_reading {

std::string text(const WorkflowJson& object, const char* key, const char* fallback = "");
std::vector<std::string> texts(const WorkflowJson& object, const char* key);
CanvasPosition position(const WorkflowJson& object, const char* key, CanvasPosition fallback);
WorkflowJson texts_to_json(const std::vector<std::string>& values);

}  // namespace vellumor::domain::workflow_reading
