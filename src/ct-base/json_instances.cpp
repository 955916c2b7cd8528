/*
 * Defines the template instances that the header declares extern.
 */
#include "ct-base/json_instances.hpp"

#define CT_JSON_DEFINED_INSTANCES(J) CT_JSON_INSTANCES(, J)
CT_JSON_VALUE_TYPES(CT_JSON_DEFINED_INSTANCES)
#undef CT_JSON_DEFINED_INSTANCES

template class nlohmann::basic_json<>;
