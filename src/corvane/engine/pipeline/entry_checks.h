// Checks of what enters a workflow's components from outside them, made
// where it enters rather than deep inside a model (or a fused island, whose
// failure would be a Gather out of bounds): token ids against the
// vocabulary of the component input that embeds them, and a workflow input
// against the declared maximum of the state it starts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "corvane/engine/pipeline/values.h"
#include "corvane/metadata/document/value.h"
#include "corvane/metadata/workflow/workflow_lowering.h"

namespace corvane::engine::pipeline {

// A component input whose values index rows of a table: token ids into the
// component's embedding, `vocabulary` rows.
struct TokenPort {
  uint64_t vocabulary = 0;
  std::string component;
  std::string port;
};
// (component, input port) -> the rows of the table that port indexes.
using PortVocabularies = std::map<std::pair<std::string, std::string>, uint64_t>;
// Value name -> the token port with the smallest vocabulary it reaches,
// directly or carried by a loop into the value a component reads
// (`collect_token_feeds` of the prepared step tree, runtime.h).
using TokenFeeds = std::map<std::string, TokenPort>;

// Every id of `value` must lie in [0, port.vocabulary); `what` names the
// value's origin at the head of the text. Values that are not int64 are
// left alone.
BoxedStatus check_token_ids(const OrtTensor& value, const TokenPort& port, const std::string& what);

// Component name -> the replacement a turn runs in its place; a replaced
// component's ports are not checked.
using ComponentOverrides = std::map<std::string, std::string>;

// The workflow inputs of `values` that feed token ports (the prompt among
// them).
BoxedStatus check_input_token_ids(const metadata::Value& spec, const TokenFeeds& feeds, const Values& values,
                                  const ComponentOverrides& overrides);

// The token ids an invocation produced for a value a token port reads.
BoxedStatus check_emitted_token_ids(const metadata::LoweredInvoke& invoke, const TokenFeeds& feeds,
                                    const Values& values, const ComponentOverrides& overrides);

// A bounded or growing state cell whose initial value is a workflow input
// may not start beyond its declared maximum (when that maximum is already a
// value of the turn).
BoxedStatus check_inputs_fit_states(const metadata::Value& spec, const Values& values);

}  // namespace corvane::engine::pipeline
