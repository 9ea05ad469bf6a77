/*
 * Emits the code of the shared JSON templates, the macro's empty argument dropping extern.
 */
#include "common/json/json_instances.h"

template class nlohmann::basic_json<>;
template class nlohmann::basic_json<nlohmann::ordered_map>;

VELLUMOR_JSON_INSTANCES(, nlohmann::json)
VELLUMOR_JSON_INSTANCES(, nlohmann::ordered_json)
