// Tool calls in generated text: outcomes of whole texts in both grammars,
// the exact refusals, the streaming buffer and rendering round trips.
#include "corvane/metadata/tool_calls/tool_protocol.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

namespace corvane::metadata {
namespace {

using K = ToolOutputKind;
constexpr ToolProtocol kTagged = ToolProtocol::TaggedJsonV1;
constexpr ToolProtocol kAtem = ToolProtocol::AtemXmlV1;

// "calls:id/name/args;..." or "malformed:<refusal>" or the state's name.
std::string show(const ToolOutputState& s) {
  // Calls and FinalCalls differ only in the prefix, so one string comparison covers the kind, the
  // ids, the names, the encoded arguments and their order.
  switch (s.kind) {
    case K::NoToolCall: return "none";
    case K::Pending: return "pending";
    case K::Malformed: return "malformed:" + s.refusal;
    case K::Calls:
    case K::FinalCalls: {
      std::string out = s.kind == K::Calls ? "calls:" : "final:";
      for (const ToolCall& c : s.calls) out += c.id + "/" + c.name + "/" + c.arguments + ";";
      return out;
    }
  }
  return "?";
}

struct Case {
  ToolProtocol protocol;
  std::string text;
  std::string expected;
};

void run_table(const std::vector<Case>& cases) {
  // EXPECT lets later rows run after a failure, and the text is printed because rows carry no
  // name.
  for (const Case& c : cases) EXPECT_EQ(show(parse_tool_calls(c.protocol, c.text)), c.expected) << c.text;
}

std::string tagged(const std::string& body) { return "<tool_call>" + body + "</tool_call>"; }

// The rows follow the decisions of the tagged-json parser. A cut-off opening tag is pending only
// when nothing but blanks stands before it; after "Sure " the same piece gives none. In the row
// with mixed blanks, these take 3, 3 and 2 bytes, so it tests that whole characters are stepped
// over.
TEST(ToolProtocol, TaggedJsonOutcomes) {
  // Carries no id, so two copies in one text come back as call_0 and call_1.
  const std::string call = tagged(R"({"name":"f","arguments":{"a":1}})");
  run_table({
      {kTagged, "", "none"},
      {kTagged, " \n\t\u00a0", "none"},
      {kTagged, "hello world", "none"},
      // Output may end inside a character; a lone lead byte is just text.
      {kTagged, "\xe2", "none"},
      {kTagged, "\xe3\x80", "none"},
      {kTagged, "\xe3\x80\x80\u2029\u00a0<tool_", "pending"},
      {kTagged, "  <tool_c", "pending"},
      {kTagged, "Sure <tool_c", "none"},
      {kTagged, "Sure " + call, "malformed:tagged-json@v1 has non-whitespace text before the first tool_call envelope: \"Sure \""},
      {kTagged, "<tool_call>{\"name\":", "pending"},
      {kTagged, "\n " + call + " \n", "calls:call_0/f/{\"a\":1};"},
      {kTagged, call + "\n" + call, "calls:call_0/f/{\"a\":1};call_1/f/{\"a\":1};"},
      {kTagged, call + "," + call, "malformed:tagged-json@v1 has non-whitespace text between tool_call envelopes: \",\""},
      {kTagged, call + "\n<tool", "pending"},
      {kTagged, call + " <tool_call>", "pending"},
      {kTagged, call + " ok", "malformed:tagged-json@v1 has trailing text after a tool_call envelope"},
      {kTagged, tagged("[1,2]"), "malformed:tagged-json@v1 call 0 is missing a string name"},
      // White space and key order are the text's own; other keys are ignored.
      {kTagged, tagged(R"( { "x": 0, "name" : "g", "parameters": {"b": [1, {"c": null}], "a": "s"} } )"),
       "calls:call_0/g/{\"b\":[1,{\"c\":null}],\"a\":\"s\"};"},
  });
  // The bare word is not JSON. Only the start of the refusal is compared, because the rest is the
  // JSON library's own wording; that start also shows that the library's bracketed prefix was
  // removed.
  ToolOutputState bad = parse_tool_calls(kTagged, tagged("{\"name\": nope}"));
  ASSERT_EQ(bad.kind, K::Malformed);
  EXPECT_TRUE(bad.refusal.starts_with("tagged-json@v1 tool_call envelope contains invalid JSON: parse error")) << bad.refusal;
}

// Rows after the first each break one rule of the validator. An id of 7 is not a string, so that
// call takes its position, call_1. An explicit call_1 on the first call collides with the second
// call's positional id, and the refusal names the later call. Lengths of 257 stand one past the
// 256-byte limit.
TEST(ToolProtocol, CallValidation) {
  auto with = [](const std::string& body) { return tagged(body); };
  run_table({
      // Ids: positional when absent or not a string; explicit ids must be unique.
      {kTagged, with(R"({"name":"f","id":"x","arguments":{}})") + with(R"({"name":"g","id":7,"arguments":{}})"),
       "calls:x/f/{};call_1/g/{};"},
      {kTagged, with(R"({"name":"f","id":"x","arguments":{}})") + with(R"({"name":"g","id":"x","arguments":{}})"),
       "malformed:tagged-json@v1 call 1 has an empty, oversized, or duplicate id"},
      {kTagged, with(R"({"name":"f","id":"call_1","arguments":{}})") + with(R"({"name":"g","arguments":{}})"),
       "malformed:tagged-json@v1 call 1 has an empty, oversized, or duplicate id"},
      {kTagged, with(R"({"name":"f","id":"","arguments":{}})"),
       "malformed:tagged-json@v1 call 0 has an empty, oversized, or duplicate id"},
      {kTagged, with(R"({"name":"f","id":")" + std::string(257, 'i') + R"(","arguments":{}})"),
       "malformed:tagged-json@v1 call 0 has an empty, oversized, or duplicate id"},
      {kTagged, with(R"({"name":1,"arguments":{}})"), "malformed:tagged-json@v1 call 0 is missing a string name"},
      {kTagged, with(R"({"name":"","arguments":{}})"), "malformed:tagged-json@v1 call 0 name must contain 1 to 256 bytes"},
      {kTagged, with(R"({"name":")" + std::string(257, 'n') + R"(","arguments":{}})"),
       "malformed:tagged-json@v1 call 0 name must contain 1 to 256 bytes"},
      {kTagged, with(R"({"name":"f"})"), "malformed:tagged-json@v1 call 0 is missing required arguments or parameters"},
      // "arguments" wins whenever present, even over a valid "parameters".
      {kTagged, with(R"({"name":"f","arguments":[1],"parameters":{}})"),
       "malformed:tagged-json@v1 call 0 arguments or parameters must be a JSON object"},
      {kTagged, with(R"({"name":"f","arguments":null})"),
       "malformed:tagged-json@v1 call 0 arguments or parameters must be a JSON object"},
  });

  // 32 calls are the most allowed, so their positional ids run from call_0 to call_31. One more
  // refuses the whole text and not just the extra call.
  std::string thirty_two;
  for (int i = 0; i < 32; ++i) thirty_two += with(R"({"name":"f","arguments":{}})");
  ToolOutputState ok = parse_tool_calls(kTagged, thirty_two);
  ASSERT_EQ(ok.kind, K::Calls);
  EXPECT_EQ(ok.calls.size(), 32u);
  EXPECT_EQ(ok.calls[31].id, "call_31");
  EXPECT_EQ(show(parse_tool_calls(kTagged, thirty_two + with(R"({"name":"f","arguments":{}})"))),
            "malformed:tagged-json@v1 must contain from 1 to 32 calls");
  // Called directly, because the parsers reach the validator with at least one call.
  EXPECT_EQ(show(validate_tool_calls("atem-xml@v1", {})), "malformed:atem-xml@v1 must contain from 1 to 32 calls");

  // Arguments over the encoded limit while the text is under its own: each
  // bare control byte of an atem-xml value encodes as six.
  std::string big = "<atem:invoke name=\"f\"><atem:parameter name=\"a\">" + std::string(12000, '\x01') +
                    "</atem:parameter></atem:invoke>";
  // The text has little more than 12000 bytes, but the encoded object has 12000 * 6 + 8 = 72008,
  // the 8 being the braces, key, colon and quotes. A bare control byte is not JSON, so the value
  // was kept as a string.
  EXPECT_EQ(show(parse_tool_calls(kAtem, big)), "malformed:atem-xml@v1 call 0 arguments exceed the 65536-byte limit");

  // A string that is not UTF-8 cannot be encoded (atem-xml takes bare text as a string).
  ToolOutputState enc = parse_tool_calls(
      kAtem, "<atem:invoke name=\"f\"><atem:parameter name=\"a\">\xff</atem:parameter></atem:invoke>");
  ASSERT_EQ(enc.kind, K::Malformed);
  // The byte is refused when the arguments are encoded, not when they are read, and the library's
  // prefix is gone from the message.
  EXPECT_EQ(enc.refusal, "atem-xml@v1 call 0 arguments cannot be encoded: invalid UTF-8 byte at index 0: 0xFF");
}

// The head follows the element name with nothing added, so callers give their own leading space
// and can pass a malformed head.
std::string invoke(const std::string& head, const std::string& body) {
  return "<atem:invoke" + head + ">" + body + "</atem:invoke>";
}
// The value is not escaped; rows write entities themselves where a test needs them.
std::string param(const std::string& name, const std::string& value) {
  return "<atem:parameter name=\"" + name + "\">" + value + "</atem:parameter>";
}

// The row with six parameters shows the choice between JSON and text: 42 turns into a number,
// while " a b " does not read as JSON and keeps its blanks. A bare opening parameter tag inside a
// value is refused as nesting, yet the same tag written in entities passes as text. Names of 256
// and 257 bytes stand on either side of the limit.
TEST(ToolProtocol, AtemXmlOutcomes) {
  const std::string call = invoke(" name=\"f\"", param("a", "1"));
  run_table({
      {kAtem, " \n", "none"},
      {kAtem, "plain text", "none"},
      {kAtem, "\xc2", "none"},
      {kAtem, "\n<atem:inv", "pending"},
      {kAtem, "Sure " + call,
       "malformed:atem-xml@v1 has non-whitespace text before the first invoke envelope: \"Sure \""},
      {kAtem, "<atem:invoke name=\"f\"", "pending"},
      {kAtem, "<atem:invoke name=\"f\">" + param("a", "1"), "pending"},
      {kAtem, call, "calls:call_0/f/{\"a\":1};"},
      {kAtem, call + "\n" + call, "calls:call_0/f/{\"a\":1};call_1/f/{\"a\":1};"},
      {kAtem, call + " ; " + call, "malformed:atem-xml@v1 has non-whitespace text between invoke envelopes: \" ; \""},
      {kAtem, call + "\n<atem:", "pending"},
      {kAtem, call + "\ndone\t", "malformed:atem-xml@v1 has non-whitespace trailing text after an invoke envelope: \"done\\t\""},
      {kAtem, invoke(" name=\"f\"", " \n\u3000"), "calls:call_0/f/{};"},
      {kAtem, invoke(" name=\"f\"", param("a", "\u00a0x\u2003") + "\u2003"), "calls:call_0/f/{\"a\":\"\u00a0x\u2003\"};"},
      // Values: JSON when the trimmed text reads as JSON, else the text untouched.
      {kAtem, invoke(" name=\"f\"", param("n", "42") + param("s", "\"x\"") + param("w", "hello") + param("b", " a b ") +
                                        param("o", " {\"k\": [true]} ") + param("e", "")),
       "calls:call_0/f/{\"n\":42,\"s\":\"x\",\"w\":\"hello\",\"b\":\" a b \",\"o\":{\"k\":[true]},\"e\":\"\"};"},
      // Entities decode one level, and names decode too.
      {kAtem, invoke(" name=\"a&amp;b\"", param("q&quot;", "&amp;lt;") + param("t", "&lt;atem:parameter name=&quot;z&quot;&gt;")),
       "calls:call_0/a&b/{\"q\\\"\":\"&lt;\",\"t\":\"<atem:parameter name=\\\"z\\\">\"};"},
      // Any attribute ending in "name" matches; nothing has to follow the element name.
      {kAtem, "<atem:invokeXfullname=\"g\">" + param("a", "1") + "</atem:invoke>", "calls:call_0/g/{\"a\":1};"},
      {kAtem, invoke(" name='f'", ""), "malformed:atem-xml@v1 invoke envelope is missing its quoted name attribute"},
      {kAtem, invoke(" name=\"\"", ""), "malformed:atem-xml@v1 invoke envelope is missing its quoted name attribute"},
      {kAtem, invoke(" name=\"" + std::string(257, 'n') + "\"", ""),
       "malformed:atem-xml@v1 invoke envelope is missing its quoted name attribute"},
      {kAtem, invoke(" name=\"" + std::string(256, 'n') + "\"", ""), "calls:call_0/" + std::string(256, 'n') + "/{};"},
      {kAtem, invoke(" name=\"f\"", "x" + param("a", "1")),
       "malformed:atem-xml@v1 invoke envelope contains text outside parameter envelopes"},
      {kAtem, invoke(" name=\"f\"", "<atem:parameter>1</atem:parameter>"),
       "malformed:atem-xml@v1 parameter envelope is missing its quoted name attribute"},
      {kAtem, invoke(" name=\"f\"", "<atem:parameter name=\"a\">1<atem:parameter name=\"b\">2</atem:parameter>"),
       "malformed:atem-xml@v1 does not permit nested parameter envelopes"},
      {kAtem, invoke(" name=\"f\"", param("a", "1") + param("a", "2")),
       "malformed:atem-xml@v1 invoke envelope has duplicate parameter names"},
  });
}

TEST(ToolProtocol, BoundsOnModelOutput) {
  // Nesting past the reader's limit is refused without building the value.
  for (ToolProtocol p : {kTagged, kAtem}) {
    // 5000 open brackets pass the nesting limit of 127, but the whole text stays far under 65536
    // bytes, so it is the nesting check that answers.
    std::string text = p == kTagged ? tagged(std::string(5000, '[') + std::string(5000, ']'))
                                    : invoke(" name=\"f\"", param("a", std::string(5000, '[') + std::string(5000, ']')));
    ToolOutputState s = parse_tool_calls(p, text);
    if (p == kTagged) {
      EXPECT_EQ(show(s), "malformed:tagged-json@v1 tool_call envelope contains invalid JSON: recursion limit exceeded");
    } else {
      // Too deep to read as JSON, so it stays text.
      ASSERT_EQ(s.kind, K::Calls);
      // The 10000 brackets need no escapes, and the braces, key, colon and quotes around them add
      // 8 bytes.
      EXPECT_EQ(s.calls[0].arguments.size(), 10000u + 8u);
    }
  }
  std::string at_limit = tagged(R"({"name":"f","arguments":{}})");
  // Trailing blanks are ignored by the grammar but count towards the size, so the text is valid at
  // exactly 65536 bytes and refused at one more.
  at_limit += std::string(65536 - at_limit.size(), ' ');
  EXPECT_EQ(parse_tool_calls(kTagged, at_limit).kind, K::Calls);
  EXPECT_EQ(show(parse_tool_calls(kTagged, at_limit + " ")),
            "malformed:tool output exceeds the 65536-byte protocol limit; reduce the model envelope");
}

TEST(ToolProtocol, StreamingBuffer) {
  // A call arriving in pieces: pending until the envelope closes, final at the end.
  ToolOutputBuffer buffer;
  const std::string text = tagged(R"({"name":"f","arguments":{"a":1}})");
  // Leaves out the last byte. From the first '<' on, the text is either a beginning of the opening
  // tag or an envelope without its full closing tag, so each step must be pending.
  for (std::size_t i = 0; i + 1 < text.size(); ++i)
    EXPECT_EQ(parse_tool_output(buffer, kTagged, text.substr(i, 1)).kind, K::Pending) << i;
  // The last '>' completes the envelope. The result is still Calls; only finish_tool_output turns
  // it into FinalCalls.
  EXPECT_EQ(show(parse_tool_output(buffer, kTagged, text.substr(text.size() - 1))), "calls:call_0/f/{\"a\":1};");
  EXPECT_EQ(show(finish_tool_output(std::move(buffer), kTagged)), "final:call_0/f/{\"a\":1};");

  // The first refusal sticks, whatever follows.
  ToolOutputBuffer sticky;
  // A single-quoted name is refused when the head closes, without waiting for the closing tag.
  EXPECT_EQ(parse_tool_output(sticky, kAtem, "<atem:invoke name='f'>").kind, K::Malformed);
  EXPECT_EQ(show(parse_tool_output(sticky, kAtem, "")),
            "malformed:atem-xml@v1 invoke envelope is missing its quoted name attribute");
  // The offending chunk stays in the buffer, since it was appended before the parse that refused
  // it.
  EXPECT_EQ(sticky.text(), "<atem:invoke name='f'>");
  EXPECT_EQ(show(finish_tool_output(std::move(sticky), kAtem)),
            "malformed:atem-xml@v1 invoke envelope is missing its quoted name attribute");

  // Crossing the byte limit: the chunk is dropped and the limit refusal sticks.
  const std::string limit = "malformed:tool output exceeds the 65536-byte protocol limit; reduce the model envelope";
  ToolOutputBuffer full;
  EXPECT_EQ(parse_tool_output(full, kTagged, std::string(65530, 'a')).kind, K::NoToolCall);
  EXPECT_EQ(show(parse_tool_output(full, kTagged, std::string(7, 'b'))), limit);
  EXPECT_EQ(full.text().size(), 65530u);
  // One byte would still fit after the dropped chunk, but the stored refusal is looked at before
  // the size.
  EXPECT_EQ(show(parse_tool_output(full, kTagged, "c")), limit);
  // Parsing the 65530 kept bytes would give NoToolCall, so this refusal has to come from the
  // buffer.
  EXPECT_EQ(show(finish_tool_output(std::move(full), kTagged)), limit);

  // Unfinished and empty output are returned as they are at the end.
  ToolOutputBuffer open;
  parse_tool_output(open, kTagged, "<tool_call>{");
  // Finishing does not turn an unfinished envelope into a refusal, so a caller has to handle
  // Pending at the end of a turn.
  EXPECT_EQ(finish_tool_output(std::move(open), kTagged).kind, K::Pending);
  EXPECT_EQ(finish_tool_output(ToolOutputBuffer{}, kAtem).kind, K::NoToolCall);
}

TEST(ToolProtocol, RenderRoundTrips) {
  // The ids equal the positional ones in order, because atem-xml does not carry ids and the
  // comparison covers them. The arguments are already compact, so they can come back byte for
  // byte. The second call holds closing tags, quotes, an entity and the string "42", which return
  // unchanged only if the escaping on both sides agrees.
  const std::vector<ToolCall> calls = {
      {"call_0", "get_weather", R"({"city":"Oslo","days":3,"units":null})"},
      {"call_1", "a&b<c>\"q'", R"({"text":"</tool_call></atem:invoke><atem:parameter name=\"x\">&lt;","n":"42",)"
                               R"("nested":{"z":[1.5,-2,true,{}],"a":""},"sp":" x "})"},
      {"call_2", "no_args", "{}"},
  };
  for (ToolProtocol p : {kTagged, kAtem}) {
    std::string text;
    for (const ToolCall& c : calls) {
      auto rendered = render_tool_call(p, c);
      ASSERT_TRUE(rendered) << rendered.error();
      text += *rendered + "\n";
    }
    ToolOutputState s = parse_tool_calls(p, text);
    ASSERT_EQ(s.kind, K::Calls) << show(s) << "\n" << text;
    EXPECT_EQ(s.calls, calls) << text;
  }
  // Explicit ids survive tagged-json; atem-xml has no id and numbers its calls.
  ToolCall named{"req-9", "f", R"({"a":1})"};
  EXPECT_EQ(*render_tool_call(kTagged, named), R"(<tool_call>{"id":"req-9","name":"f","arguments":{"a":1}}</tool_call>)");
  EXPECT_EQ(*render_tool_call(kAtem, named),
            R"(<atem:invoke name="f"><atem:parameter name="a">1</atem:parameter></atem:invoke>)");
  EXPECT_EQ(show(parse_tool_calls(kAtem, *render_tool_call(kAtem, named))), "calls:call_0/f/{\"a\":1};");

  // In turn: an empty name, an empty id, arguments that are not an object, and arguments that are
  // not finished JSON.
  for (const ToolCall& bad : {ToolCall{"i", "", "{}"}, ToolCall{"", "f", "{}"}, ToolCall{"i", "f", "[1]"},
                              ToolCall{"i", "f", "{"}})
    EXPECT_FALSE(render_tool_call(kTagged, bad)) << bad.arguments;
  // An empty key is valid JSON, but atem-xml cannot carry it because the parser refuses an empty
  // name attribute. The tagged-json branch has no such key check.
  EXPECT_FALSE(render_tool_call(kAtem, ToolCall{"i", "f", R"({"":1})"}));
}

}  // namespace
}  // namespace corvane::metadata
