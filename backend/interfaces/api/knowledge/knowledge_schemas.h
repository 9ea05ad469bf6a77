#pragma once

#include "common/schema/schema.h"

// Request records of the knowledge routes.
namespace vellumor::interfaces {

const schema::Schema& update_knowledge_request();  // version, premise_lock, chapters (chapter_id
                                                   // required), facts (id required)

}  // namespace vellumor::interfaces
