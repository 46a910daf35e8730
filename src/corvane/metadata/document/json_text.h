// JSON text into a document tree, with the JSON reader's own messages and
// positions. A syntax error does not fail the load: it becomes a Broken node
// at the place it was met (or Document::trailing after the root value), so
// the typed read reports it only if it gets that far.
#pragma once

#include <string_view>

#include "corvane/metadata/document/document.h"

namespace corvane::metadata {

// At most this many objects and arrays may be open at once; opening one more
// is "recursion limit exceeded".
inline constexpr int kJsonMaxOpen = 127;

// The text must be no larger than kMaxDocumentBytes (reader.h); the
// read_*_text entry points check it.
Document load_json_text(std::string_view text);

}  // namespace corvane::metadata
