// Tool calls announced inside generated text, in the two envelope grammars a
// package may declare:
//
//   tagged-json@v1   <tool_call>{"name": "f", "arguments": {...}}</tool_call>
//   atem-xml@v1      <atem:invoke name="f"><atem:parameter name="k">v</atem:parameter></atem:invoke>
//
// The text is re-parsed whole as it grows (bounded by kToolOutputMaxBytes), so
// no parse state survives between pushes besides the text and the first
// refusal. Nothing here throws on model output: every refusal is a
// `Malformed` state carrying its message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace corvane::metadata {

enum class ToolProtocol : std::uint8_t { TaggedJsonV1, AtemXmlV1 };

// "tagged-json@v1" or "atem-xml@v1".
std::string_view tool_protocol_name(ToolProtocol protocol);

inline constexpr std::size_t kToolOutputMaxBytes = 65536;
inline constexpr std::size_t kToolCallsMax = 32;
inline constexpr std::size_t kToolNameMaxBytes = 256;
inline constexpr std::size_t kToolArgumentsMaxBytes = 65536;
// Containers open at once inside one JSON value of a call; the JSON reader
// refuses deeper nesting before building anything.
inline constexpr int kToolJsonMaxOpen = 127;

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // compact JSON object text, keys in their written order
  bool operator==(const ToolCall&) const = default;
};

enum class ToolOutputKind : std::uint8_t { NoToolCall, Pending, Calls, FinalCalls, Malformed };

struct ToolOutputState {
  ToolOutputKind kind = ToolOutputKind::NoToolCall;
  std::vector<ToolCall> calls;  // Calls, FinalCalls
  std::string refusal;          // Malformed

  static ToolOutputState no_tool_call() { return {ToolOutputKind::NoToolCall, {}, {}}; }
  static ToolOutputState pending() { return {ToolOutputKind::Pending, {}, {}}; }
  static ToolOutputState malformed(std::string text) { return {ToolOutputKind::Malformed, {}, std::move(text)}; }
};

// The output of one turn as it is generated, and the first refusal met in it.
class ToolOutputBuffer {
 public:
  const std::string& text() const { return text_; }
  const std::string& sticky_refusal() const { return refusal_; }

 private:
  friend ToolOutputState parse_tool_output(ToolOutputBuffer&, ToolProtocol, std::string_view) noexcept;
  friend ToolOutputState finish_tool_output(ToolOutputBuffer&&, ToolProtocol) noexcept;
  std::string text_;
  std::string refusal_;
};

// The whole output so far; never FinalCalls.
ToolOutputState parse_tool_calls(ToolProtocol protocol, std::string_view text) noexcept;

// Appends a chunk and re-parses; the first Malformed sticks. Never FinalCalls.
ToolOutputState parse_tool_output(ToolOutputBuffer& buffer, ToolProtocol protocol, std::string_view chunk) noexcept;

// Ends the turn: Calls become FinalCalls; the buffer is released. Never Calls.
ToolOutputState finish_tool_output(ToolOutputBuffer&& buffer, ToolProtocol protocol) noexcept;

// Checks parsed call objects (names, ids, argument objects, limits) and
// encodes them. `protocol_name` prefixes every refusal.
ToolOutputState validate_tool_calls(std::string_view protocol_name,
                                    const std::vector<nlohmann::ordered_json>& calls) noexcept;

// The envelope of one call, for putting earlier calls back into a prompt;
// parsing it gives the call back (atem-xml has no id, so its calls come back
// with the positional ids call_0, call_1, ...). Refused when the call's
// name, id or arguments are not ones the parser would return.
tl::expected<std::string, std::string> render_tool_call(ToolProtocol protocol, const ToolCall& call) noexcept;

}  // namespace corvane::metadata
