#pragma once

#include "common/schema/schema.h"

// The schemas the graph records are built through (internal to the
// workflow records). Each returns one shared, immutable schema.
namespace vellumor::domain::workflow_schemas {

const schema::Schema& node_port();
const schema::Schema& library_injection_point();
const schema::Schema& default_dag_slot();
const schema::Schema& node_meta();
const schema::Schema& node_config();
const schema::Schema& node_definition();
const schema::Schema& edge_definition();
const schema::Schema& dag_metadata();
const schema::Schema& dag_definition();

}  // namespace vellumor::domain::workflow_schemas
