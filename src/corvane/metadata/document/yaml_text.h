// YAML text into a document tree over libyaml's event parser. Scalars keep
// their text, style and tag (typed later by what the key wants); an alias is
// a node that refers to its anchored node, so repeated aliases cost one node
// each however large the anchor. A syntax error or an unknown anchor becomes
// a Broken node; a second document is noted as Document::trailing.
#pragma once

#include <string_view>

#include "corvane/metadata/document/document.h"

namespace corvane::metadata {

// At most this many sequences and mappings may be open at once while reading.
inline constexpr int kYamlMaxOpen = 128;

// The text must be no larger than kMaxDocumentBytes (reader.h); the
// read_*_text entry points check it.
Document load_yaml_text(std::string_view text);

}  // namespace corvane::metadata
