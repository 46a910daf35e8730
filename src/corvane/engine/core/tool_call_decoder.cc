/*
 * Follows generated tokens as they arrive and extracts the tool calls that a declared protocol
 * writes into the text. New ids are added to the full list, the list is decoded again, and only
 * the new text goes to an incremental parser. The end of the turn is a separate step that settles
 * unfinished output and applies the request's tool policy. Ids, text, parser state and parsed
 * calls must always belong together, so a checkpoint saves and restores them as one unit.
 */
#include "corvane/engine/core/tool_call_decoder.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "corvane/text/loaded_tokenizer.h"
#include "support/debug_fmt.h"
#include "support/internal_error.h"

namespace corvane::engine {

namespace {

// "tagged-json" and "v1" of "tagged-json@v1".
std::pair<std::string_view, std::string_view> protocol_parts(metadata::ToolProtocol protocol) {
  const std::string_view name = metadata::tool_protocol_name(protocol);
  const size_t at = name.find('@');
  // Without an '@' the first substr takes the whole name and the version stays empty. Both parts
  // are views into the protocol name's storage and don't own their text.
  return {name.substr(0, at), at == std::string_view::npos ? std::string_view() : name.substr(at + 1)};
}

}  // namespace

std::string ToolProtocolError::message() const {
  const auto [name, version] = protocol_parts(protocol_);
  // The kind decides which fields count: detail for Decode and Malformed, the label for
  // Incomplete, both for Policy.
  switch (kind_) {
    case Kind::Decode:
      return fmt::format("failed to decode staged generated tokens for tool protocol {}@{}: {}", name, version, detail_);
    case Kind::Malformed:
      return fmt::format("declared tool protocol {}@{} produced malformed staged output: {}", name, version, detail_);
    case Kind::Incomplete:
      return fmt::format("declared tool protocol {}@{} produced incomplete staged output at {}", name, version, label_);
    case Kind::Policy:
      return fmt::format("declared tool protocol {}@{} violated the request tool policy at {}: {}", name, version,
                         label_, detail_);
  }
  return detail_;
}

// Decodes the whole list each time because a token's text can depend on its neighbours, so the
// cost of a call grows with the output. The ids are added before decoding and stay there on
// failure; restoring an earlier checkpoint takes them out again.
ToolCallDecoder::Observation ToolCallDecoder::observe_tokens(const text::LoadedTokenizer& tokenizer,
                                                             std::span<const uint32_t> ids) {
  token_ids_.insert(token_ids_.end(), ids.begin(), ids.end());
  auto decoded = tokenizer.decode_tokens(token_ids_);
  if (!decoded)
    return tl::unexpected(ToolProtocolError(ToolProtocolError::Kind::Decode, protocol_, decoded.error().full_message()));
  std::string text = std::move(*decoded);
  // If the old text "ab" became "abc", only "c" is parsed. An unchanged text feeds an empty
  // suffix.
  if (text.size() >= text_.size() && text.compare(0, text_.size(), text_) == 0) {
    std::string suffix = text.substr(text_.size());
    text_ = std::move(text);
    return feed_text(suffix);
  }
  // A later token changed how earlier ones decode: parse the text afresh.
  text_ = std::move(text);
  // The parser has already consumed text that no longer exists, so it must start empty and receive
  // everything again.
  parser_ = metadata::ToolOutputBuffer{};
  const std::string whole = text_;
  return feed_text(whole);
}

// An empty result means no complete call so far. The policy is not checked here, since a required
// call may still come.
ToolCallDecoder::Observation ToolCallDecoder::feed_text(std::string_view text) {
  metadata::ToolOutputState r = metadata::parse_tool_output(parser_, protocol_, text);
  switch (r.kind) {
    case metadata::ToolOutputKind::NoToolCall:
    case metadata::ToolOutputKind::Pending:
      return std::optional<std::vector<metadata::ToolCall>>();
    case metadata::ToolOutputKind::Calls:
      return std::optional<std::vector<metadata::ToolCall>>(std::move(r.calls));
    case metadata::ToolOutputKind::Malformed:
      return tl::unexpected(ToolProtocolError(ToolProtocolError::Kind::Malformed, protocol_, std::move(r.refusal)));
    // Only finish() may produce terminal calls, so this state during streaming breaks the parser's
    // contract and throws.
    case metadata::ToolOutputKind::FinalCalls:
      break;
  }
  throw support::InternalError("internal error: entered unreachable code: incremental parsing cannot invent a terminal boundary");
}

// Returns nothing when the policy is met, otherwise the error to report, marked with the caller's
// label.
std::optional<ToolProtocolError> ToolCallDecoder::check_required_tool_calls(const metadata::ToolOutputState& result,
                                                                           std::string_view label) const {
  const bool none = result.kind == metadata::ToolOutputKind::NoToolCall;
  const bool complete = result.kind == metadata::ToolOutputKind::Calls || result.kind == metadata::ToolOutputKind::FinalCalls;
  auto policy = [&](std::string message) {
    return ToolProtocolError(ToolProtocolError::Kind::Policy, protocol_, std::move(message), std::string(label));
  };
  switch (policy_.kind) {
    case ToolCallPolicyKind::Off:
    case ToolCallPolicyKind::Auto:
      return std::nullopt;
    case ToolCallPolicyKind::Required:
      if (none) return policy("the model produced no tool call, but at least one was required");
      return std::nullopt;
    case ToolCallPolicyKind::Function: {
      if (none) return policy(fmt::format("the model produced no tool call, but function {} was required", policy_.function));
      // Pending or malformed output is not judged by name; finish() reports those as errors of
      // their own.
      if (!complete) return std::nullopt;
      // The set sorts the names and drops duplicates, so calls to b, a and b are listed as a, b.
      // One matching call is enough, whatever else was called.
      std::set<std::string> names;
      for (const auto& c : result.calls) {
        if (c.name == policy_.function) return std::nullopt;
        names.insert(c.name);
      }
      std::string list;
      for (const auto& n : names) list += (list.empty() ? "" : ", ") + support::debug_str(n);
      return policy(fmt::format("function {} was required, but parsed function name(s) were {{{}}}", policy_.function, list));
    }
  }
  return std::nullopt;
}

ToolCallDecoder::Observation ToolCallDecoder::finish(std::string_view label) {
  // Finishing consumes its buffer, so it works on a copy and the live parser stays as it was.
  metadata::ToolOutputBuffer copy = parser_;
  metadata::ToolOutputState r = metadata::finish_tool_output(std::move(copy), protocol_);
  switch (r.kind) {
    case metadata::ToolOutputKind::NoToolCall:
      if (auto e = check_required_tool_calls(r, label)) return tl::unexpected(std::move(*e));
      return std::optional<std::vector<metadata::ToolCall>>();
    case metadata::ToolOutputKind::Pending:
      // Output that stops inside a call is an error under every policy, including Off and Auto.
      return tl::unexpected(
          ToolProtocolError(ToolProtocolError::Kind::Incomplete, protocol_, std::string(), std::string(label)));
    case metadata::ToolOutputKind::FinalCalls:
      if (auto e = check_required_tool_calls(r, label)) return tl::unexpected(std::move(*e));
      // Must copy before the next line moves the calls out.
      parsed_calls_ = r.calls;
      return std::optional<std::vector<metadata::ToolCall>>(std::move(r.calls));
    case metadata::ToolOutputKind::Malformed:
      return tl::unexpected(ToolProtocolError(ToolProtocolError::Kind::Malformed, protocol_, std::move(r.refusal)));
    case metadata::ToolOutputKind::Calls:
      break;
  }
  throw support::InternalError("internal error: entered unreachable code: finish marks complete calls terminal");
}

ToolCallDecoderCheckpoint ToolCallDecoder::checkpoint() const {
  // The protocol and the policy are left out, and so is the saved slot itself.
  return ToolCallDecoderCheckpoint{token_ids_, text_, parser_, parsed_calls_};
}

void ToolCallDecoder::restore(ToolCallDecoderCheckpoint checkpoint) {
  token_ids_ = std::move(checkpoint.token_ids);
  text_ = std::move(checkpoint.text);
  parser_ = std::move(checkpoint.parser);
  parsed_calls_ = std::move(checkpoint.parsed_calls);
}

void ToolCallDecoder::restore_checkpoint() {
  if (!slot_) return;
  ToolCallDecoderCheckpoint saved = std::move(*slot_);
  // The slot is emptied first, so a saved state is used once and a second call does nothing.
  slot_.reset();
  restore(std::move(saved));
}

}  // namespace corvane::engine
