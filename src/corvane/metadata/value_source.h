// In-memory JSON values (documents built in memory, such as an imported
// configuration) as a document tree, read by the same reader with the same
// keys and messages; such values have no positions.
#pragma once

#include <nlohmann/json.hpp>

#include "corvane/metadata/document.h"

namespace corvane::metadata {

// Values nested deeper than the JSON reader allows become a Broken node with
// "recursion limit exceeded", as the text would.
Document load_json_value(const nlohmann::ordered_json& value);

}  // namespace corvane::metadata
