// The tool-call decoder of one request: the tokens a generation stages are
// detokenised as a whole, fed to the package protocol's incremental parser
// (a malformed envelope is reported as soon as the parser sees it), and at a
// terminal boundary the parse is finished and the request's tool policy
// applied. A checkpoint slot lets staged turns roll the decoder back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "corvane/metadata/tool_calls/tool_protocol.h"

namespace corvane::text {
struct LoadedTokenizer;
}

namespace corvane::engine {

enum class ToolCallPolicyKind : uint8_t { Off, Auto, Required, Function };
struct ToolCallPolicy {
  ToolCallPolicyKind kind = ToolCallPolicyKind::Off;
  std::string function;  // Function only
};

class ToolProtocolError {
 public:
  enum class Kind : uint8_t { Decode, Malformed, Incomplete, Policy };
  ToolProtocolError(Kind kind, metadata::ToolProtocol protocol, std::string detail, std::string label = {})
      : kind_(kind), protocol_(protocol), detail_(std::move(detail)), label_(std::move(label)) {}
  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  Kind kind_;
  metadata::ToolProtocol protocol_;
  std::string detail_;  // tokenizer error, parser message or policy message
  std::string label_;   // Incomplete and Policy: the boundary
};

struct ToolCallDecoderCheckpoint {
  std::vector<uint32_t> token_ids;
  std::string text;
  metadata::ToolOutputBuffer parser;  // parser buffer with its sticky failure
  std::optional<std::vector<metadata::ToolCall>> parsed_calls;
};

class ToolCallDecoder {
 public:
  // Nothing, or the calls the text so far completes.
  using Observation = tl::expected<std::optional<std::vector<metadata::ToolCall>>, ToolProtocolError>;

  ToolCallDecoder(ToolCallPolicy policy, metadata::ToolProtocol protocol) : policy_(std::move(policy)), protocol_(protocol) {}

  // Appends `ids` and re-decodes every token so far; a text that only grew
  // feeds its new end, a changed one resets the parser and feeds it whole.
  Observation observe_tokens(const text::LoadedTokenizer& tokenizer, std::span<const uint32_t> ids);
  Observation feed_text(std::string_view text);
  // Closes a copy of the parse at `label` and applies the policy; complete
  // calls become the parsed calls. The parser state itself is untouched.
  Observation finish(std::string_view label);

  ToolCallDecoderCheckpoint checkpoint() const;
  void restore(ToolCallDecoderCheckpoint checkpoint);
  // The slot the staged drivers keep: store at admission, restore on abort,
  // discard at the semantic commit.
  void store_checkpoint() { slot_ = checkpoint(); }
  void restore_checkpoint();
  void discard_checkpoint() { slot_.reset(); }

  const std::optional<std::vector<metadata::ToolCall>>& parsed_calls() const { return parsed_calls_; }
  const std::string& text() const { return text_; }

 private:
  std::optional<ToolProtocolError> check_required_tool_calls(const metadata::ToolOutputState& result,
                                                             std::string_view label) const;

  std::vector<uint32_t> token_ids_;
  std::string text_;
  metadata::ToolOutputBuffer parser_;
  std::optional<std::vector<metadata::ToolCall>> parsed_calls_;
  std::optional<ToolCallDecoderCheckpoint> slot_;
  ToolCallPolicy policy_;
  metadata::ToolProtocol protocol_;
};

}  // namespace corvane::engine
