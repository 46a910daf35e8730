/*
 * Finds tool calls in generated text and writes calls back as text, in two envelope grammars. Each
 * parser cuts the text into envelopes, builds one JSON object per envelope and hands the list to a
 * shared validator, which assigns ids, checks limits and encodes arguments. Streaming adds only a
 * buffer: a chunk is appended and the whole text parsed again, so the state can go from calls back
 * to pending when another envelope begins. Finishing parses once more and marks the calls final.
 * Rendering goes the other way, and its escaping must match what the parsers undo.
 */
#include "corvane/metadata/tool_calls/tool_protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "support/debug_fmt.h"

namespace corvane::metadata {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kTaggedOpen = "<tool_call>";
constexpr std::string_view kTaggedClose = "</tool_call>";
constexpr std::string_view kInvokeOpen = "<atem:invoke";
constexpr std::string_view kInvokeClose = "</atem:invoke>";
constexpr std::string_view kParamOpen = "<atem:parameter";
constexpr std::string_view kParamClose = "</atem:parameter>";
// These names are also spelled out in the parsers' own refusal texts, so a change here has to be
// made there too.
constexpr std::string_view kTaggedName = "tagged-json@v1";
constexpr std::string_view kAtemName = "atem-xml@v1";

// Model output may be any bytes (a chunk can end inside a character), so
// white space is matched on the encoded bytes and never decoded past the end.
// Returns the length of the Unicode white-space character at s[i], or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  // Reads past the end give 0, which equals none of the bytes compared below, so a character cut
  // off at the end of a chunk counts as text and not as white space.
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  switch (at(0)) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
      return 1;
    case 0xC2:  // U+0085, U+00A0
      return at(1) == 0x85 || at(1) == 0xA0 ? 2 : 0;
    case 0xE1:  // U+1680
      return at(1) == 0x9A && at(2) == 0x80 ? 3 : 0;
    case 0xE2:  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
      if (at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
        return 3;
      return at(1) == 0x81 && at(2) == 0x9F ? 3 : 0;
    case 0xE3:  // U+3000
      return at(1) == 0x80 && at(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = space_at(s, i);
    if (n == 0) break;
    i += n;
  }
  return s.substr(i);
}

bool is_blank(std::string_view s) { return trim_start(s).empty(); }

std::string_view trim(std::string_view s) {
  s = trim_start(s);
  // White-space characters start with bytes that never continue another
  // character, so a byte-wise walk finds the last one that is not blank.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = space_at(s, i);
    if (n == 0) end = ++i;
    else i += n;
  }
  return s.substr(0, end);
}

// A proper beginning of `tag` (the empty text excluded by the callers).
bool is_tag_prefix(std::string_view rest, std::string_view tag) {
  // Equal length counts as a match. The callers come here with a text shorter than the tag or
  // after a search for the whole tag has failed, so for them a match means that the tag is still
  // arriving.
  return rest.size() <= tag.size() && tag.substr(0, rest.size()) == rest;
}

std::string limit_text() {
  return fmt::format("tool output exceeds the {}-byte protocol limit; reduce the model envelope", kToolOutputMaxBytes);
}

// The JSON library's message without its "[json.exception.parse_error.101] " prefix.
std::string library_message(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  if (auto p = what.find("] "); !what.empty() && what[0] == '[' && p != std::string_view::npos)
    what.remove_prefix(p + 2);
  return std::string(what);
}

// Exactly one JSON value. Nesting is measured first so that the reader never
// recurses (or allocates) for a value deeper than the limit.
tl::expected<Json, std::string> read_json_value(std::string_view text) {
  // Counts open brackets outside strings: the 127th open container passes and the 128th is
  // refused. Kinds are not matched here, since the reader rejects a bracket that closes the wrong
  // container.
  int open = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++open > kToolJsonMaxOpen) return tl::unexpected(std::string("recursion limit exceeded"));
    } else if (c == ']' || c == '}') {
      --open;
    }
  }
  try {
    // Reading the full range makes empty text, and anything after the first value, an error; this
    // is what holds the result to exactly one value.
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(library_message(e));
  }
}

std::string entity_decode(std::string_view raw) {
  std::string s(raw);
  auto replace_all = [&s](std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    for (std::size_t p; (p = s.find(from, i)) != std::string::npos; i = p + from.size()) {
      out.append(s, i, p - i);
      out.append(to);
    }
    out.append(s, i, std::string::npos);
    s = std::move(out);
  };
  // Ampersand last, so "&amp;lt;" decodes one level only.
  replace_all("&quot;", "\"");
  replace_all("&apos;", "'");
  replace_all("&lt;", "<");
  replace_all("&gt;", ">");
  replace_all("&amp;", "&");
  return s;
}

std::string entity_encode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // One pass over the input, so the ampersands written here are not encoded again. The result
  // holds no quote or angle bracket, so it can neither end a name attribute nor form a tag.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// The name="..." attribute in an element's head (the text before its '>').
std::optional<std::string> name_attribute(std::string_view head) {
  constexpr std::string_view key = "name=\"";
  std::size_t p = head.find(key);
  if (p == std::string_view::npos) return std::nullopt;
  std::string_view rest = head.substr(p + key.size());
  // The head was cut at the first '>', so a name holding a bare '>' has lost its closing quote and
  // is refused; that character has to be written as an entity.
  std::size_t q = rest.find('"');
  if (q == std::string_view::npos) return std::nullopt;
  std::string name = entity_decode(rest.substr(0, q));
  // The limit applies to the decoded name, so an ampersand entity counts as one byte. An empty or
  // oversized name gets the same refusal from the callers as a missing one.
  if (name.empty() || name.size() > kToolNameMaxBytes) return std::nullopt;
  return name;
}

// Scans envelopes from left to right. Broken JSON in a closed envelope is refused at once, but
// names, ids and arguments are checked only when the text ends cleanly after an envelope, so an
// unfinished later envelope gives pending even if an earlier call lacks a name.
ToolOutputState parse_tagged_json(std::string_view text) {
  if (is_blank(text)) return ToolOutputState::no_tool_call();
  std::size_t open = text.find(kTaggedOpen);
  // Without a full opening tag the text is pending only if all of it, after leading blanks, could
  // still grow into one. Prose followed by half a tag is therefore no tool call for now, and
  // becomes malformed once the tag is complete.
  if (open == std::string_view::npos)
    return is_tag_prefix(trim_start(text), kTaggedOpen) ? ToolOutputState::pending() : ToolOutputState::no_tool_call();
  if (std::string_view before = text.substr(0, open); !is_blank(before))
    return ToolOutputState::malformed(fmt::format(
        "tagged-json@v1 has non-whitespace text before the first tool_call envelope: {}", support::debug_str(before)));
  std::vector<Json> values;
  std::size_t cur = open + kTaggedOpen.size();
  for (;;) {
    // The first closing tag ends the envelope even inside a JSON string, which is why the renderer
    // escapes '<'.
    std::size_t close = text.find(kTaggedClose, cur);
    if (close == std::string_view::npos) return ToolOutputState::pending();
    auto value = read_json_value(trim(text.substr(cur, close - cur)));
    if (!value)
      return ToolOutputState::malformed(
          fmt::format("tagged-json@v1 tool_call envelope contains invalid JSON: {}", value.error()));
    values.push_back(std::move(*value));
    std::size_t after = close + kTaggedClose.size();
    // The next opening tag is sought before trailing text is judged. Stray text followed by
    // another envelope is thus reported as text between envelopes, and the trailing refusal is
    // left for text with no opening tag after it.
    std::size_t next = text.find(kTaggedOpen, after);
    if (next != std::string_view::npos) {
      if (std::string_view between = text.substr(after, next - after); !is_blank(between))
        return ToolOutputState::malformed(fmt::format(
            "tagged-json@v1 has non-whitespace text between tool_call envelopes: {}", support::debug_str(between)));
      cur = next + kTaggedOpen.size();
      continue;
    }
    std::string_view rest = trim_start(text.substr(after));
    if (rest.empty()) return validate_tool_calls(kTaggedName, values);
    if (is_tag_prefix(rest, kTaggedOpen)) return ToolOutputState::pending();
    return ToolOutputState::malformed("tagged-json@v1 has trailing text after a tool_call envelope");
  }
}

// Follows the same walk as parse_tagged_json, but builds each call object from attributes and
// parameter elements. A head without a usable name is refused as soon as its '>' arrives, before
// the closing tag is there.
ToolOutputState parse_atem_xml(std::string_view text) {
  std::string_view lead = trim_start(text);
  if (lead.empty()) return ToolOutputState::no_tool_call();
  if (!lead.starts_with(kInvokeOpen)) {
    if (lead.size() < kInvokeOpen.size() && is_tag_prefix(lead, kInvokeOpen)) return ToolOutputState::pending();
    if (std::size_t p = text.find(kInvokeOpen); p != std::string_view::npos)
      return ToolOutputState::malformed(fmt::format(
          "atem-xml@v1 has non-whitespace text before the first invoke envelope: {}",
          support::debug_str(text.substr(0, p))));
    return ToolOutputState::no_tool_call();
  }
  std::vector<Json> values;
  // The difference of the sizes is the count of leading blank bytes. With one newline in front,
  // cur is 1 + 12 = 13, just after the opening constant.
  std::size_t cur = text.size() - lead.size() + kInvokeOpen.size();
  for (;;) {
    std::size_t gt = text.find('>', cur);
    if (gt == std::string_view::npos) return ToolOutputState::pending();
    std::optional<std::string> name = name_attribute(text.substr(cur, gt - cur));
    if (!name) return ToolOutputState::malformed("atem-xml@v1 invoke envelope is missing its quoted name attribute");
    // The body stops at the first closing invoke tag, so a parameter value has to write that tag
    // with entities.
    std::size_t end = text.find(kInvokeClose, gt + 1);
    if (end == std::string_view::npos) return ToolOutputState::pending();

    Json arguments = Json::object();
    std::string_view rem = text.substr(gt + 1, end - gt - 1);
    while (!is_blank(rem)) {
      std::string_view t = trim_start(rem);
      if (!t.starts_with(kParamOpen))
        return ToolOutputState::malformed("atem-xml@v1 invoke envelope contains text outside parameter envelopes");
      t.remove_prefix(kParamOpen.size());
      std::size_t pgt = t.find('>');
      if (pgt == std::string_view::npos) return ToolOutputState::pending();
      std::optional<std::string> key = name_attribute(t.substr(0, pgt));
      if (!key) return ToolOutputState::malformed("atem-xml@v1 parameter envelope is missing its quoted name attribute");
      std::size_t pclose = t.find(kParamClose, pgt + 1);
      if (pclose == std::string_view::npos) return ToolOutputState::pending();
      std::string_view raw = t.substr(pgt + 1, pclose - pgt - 1);
      // Tested before decoding, so an opening parameter tag written with entities is ordinary
      // text.
      if (raw.find(kParamOpen) != std::string_view::npos)
        return ToolOutputState::malformed("atem-xml@v1 does not permit nested parameter envelopes");
      std::string decoded = entity_decode(raw);
      // JSON is tried on the trimmed text, but a failure keeps the untrimmed text as a string. So
      // 42 becomes a number, " a b " keeps its blanks and an empty element becomes an empty
      // string. Nesting that is too deep also falls back to a string.
      auto value = read_json_value(trim(decoded));
      // emplace leaves an existing key alone, so without this test a repeated parameter would be
      // dropped silently.
      if (arguments.contains(*key))
        return ToolOutputState::malformed("atem-xml@v1 invoke envelope has duplicate parameter names");
      arguments.emplace(std::move(*key), value ? std::move(*value) : Json(std::move(decoded)));
      rem = t.substr(pclose + kParamClose.size());
    }
    // Takes the shape of a tagged-json call so that one validator serves both grammars. No id is
    // set, so the validator numbers these calls by position.
    Json call = Json::object();
    call.emplace("name", std::move(*name));
    call.emplace("arguments", std::move(arguments));
    values.push_back(std::move(call));

    std::size_t after = end + kInvokeClose.size();
    std::size_t next = text.find(kInvokeOpen, after);
    if (next != std::string_view::npos) {
      if (std::string_view between = text.substr(after, next - after); !is_blank(between))
        return ToolOutputState::malformed(fmt::format(
            "atem-xml@v1 has non-whitespace text between invoke envelopes: {}", support::debug_str(between)));
      cur = next + kInvokeOpen.size();
      continue;
    }
    std::string_view rest = trim_start(text.substr(after));
    if (rest.empty()) return validate_tool_calls(kAtemName, values);
    if (is_tag_prefix(rest, kInvokeOpen)) return ToolOutputState::pending();
    return ToolOutputState::malformed(fmt::format(
        "atem-xml@v1 has non-whitespace trailing text after an invoke envelope: {}", support::debug_str(rest)));
  }
}

}  // namespace

std::string_view tool_protocol_name(ToolProtocol protocol) {
  return protocol == ToolProtocol::AtemXmlV1 ? kAtemName : kTaggedName;
}

ToolOutputState validate_tool_calls(std::string_view protocol_name, const std::vector<Json>& calls) noexcept {
  try {
    if (calls.empty() || calls.size() > kToolCallsMax)
      return ToolOutputState::malformed(fmt::format("{} must contain from 1 to {} calls", protocol_name, kToolCallsMax));
    ToolOutputState out{ToolOutputKind::Calls, {}, {}};
    out.calls.reserve(calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const Json& c = calls[i];
      // Gives null both for a missing key and for a call that is not an object, so a value such as
      // [1,2] is refused as lacking a name. The pointer refers into calls, which outlives its use.
      auto field = [&c](const char* key) -> const Json* {
        if (!c.is_object()) return nullptr;
        auto it = c.find(key);
        return it == c.end() ? nullptr : &*it;
      };
      const Json* name = field("name");
      if (name == nullptr || !name->is_string())
        return ToolOutputState::malformed(fmt::format("{} call {} is missing a string name", protocol_name, i));
      const std::string& name_text = name->get_ref<const std::string&>();
      if (name_text.empty() || name_text.size() > kToolNameMaxBytes)
        return ToolOutputState::malformed(
            fmt::format("{} call {} name must contain 1 to {} bytes", protocol_name, i, kToolNameMaxBytes));
      const Json* id = field("id");
      // An id that is not a string is treated as absent, but an empty string is kept and refused
      // below. Positional ids go through the same duplicate test: an explicit "call_1" on call 0
      // makes a call 1 without an id fail.
      std::string id_text = id != nullptr && id->is_string() ? id->get<std::string>() : fmt::format("call_{}", i);
      bool taken = std::any_of(out.calls.begin(), out.calls.end(), [&](const ToolCall& t) { return t.id == id_text; });
      if (id_text.empty() || id_text.size() > kToolNameMaxBytes || taken)
        return ToolOutputState::malformed(
            fmt::format("{} call {} has an empty, oversized, or duplicate id", protocol_name, i));
      const Json* args = field("arguments");
      if (args == nullptr) args = field("parameters");
      if (args == nullptr)
        return ToolOutputState::malformed(
            fmt::format("{} call {} is missing required arguments or parameters", protocol_name, i));
      if (!args->is_object())
        return ToolOutputState::malformed(
            fmt::format("{} call {} arguments or parameters must be a JSON object", protocol_name, i));
      std::string encoded;
      try {
        // Compact output, with keys in the order they were read. dump throws on a string that is
        // not valid UTF-8, and the inner catch gives that a message naming the call.
        encoded = args->dump();
      } catch (const nlohmann::json::exception& e) {
        return ToolOutputState::malformed(
            fmt::format("{} call {} arguments cannot be encoded: {}", protocol_name, i, library_message(e)));
      }
      if (encoded.size() > kToolArgumentsMaxBytes)
        return ToolOutputState::malformed(
            fmt::format("{} call {} arguments exceed the {}-byte limit", protocol_name, i, kToolArgumentsMaxBytes));
      out.calls.push_back(ToolCall{std::move(id_text), name_text, std::move(encoded)});
    }
    return out;
  } catch (const std::exception& e) {
    return ToolOutputState::malformed(fmt::format("{} calls could not be checked: {}", protocol_name, e.what()));
  }
}

ToolOutputState parse_tool_calls(ToolProtocol protocol, std::string_view text) noexcept {
  try {
    if (text.size() > kToolOutputMaxBytes) return ToolOutputState::malformed(limit_text());
    return protocol == ToolProtocol::AtemXmlV1 ? parse_atem_xml(text) : parse_tagged_json(text);
  } catch (const std::exception& e) {
    // Only resource exhaustion gets here; it must not unwind into the engine.
    return ToolOutputState::malformed(
        fmt::format("{} output could not be parsed: {}", tool_protocol_name(protocol), e.what()));
  }
}

ToolOutputState parse_tool_output(ToolOutputBuffer& buffer, ToolProtocol protocol, std::string_view chunk) noexcept {
  try {
    if (!buffer.refusal_.empty()) return ToolOutputState::malformed(buffer.refusal_);
    // text_ grows only here and never past the limit, so the subtraction cannot wrap. With 65530
    // bytes held, 6 more fit; a chunk of 7 is dropped whole, not cut.
    if (chunk.size() > kToolOutputMaxBytes - buffer.text_.size()) {
      buffer.refusal_ = limit_text();
      return ToolOutputState::malformed(buffer.refusal_);
    }
    buffer.text_.append(chunk);
  } catch (const std::exception& e) {
    return ToolOutputState::malformed(
        fmt::format("{} output could not be buffered: {}", tool_protocol_name(protocol), e.what()));
  }
  ToolOutputState state = parse_tool_calls(protocol, buffer.text_);
  if (state.kind == ToolOutputKind::Malformed) {
    try {
      buffer.refusal_ = state.refusal;
    } catch (...) {
      // Keep the refusal in the result even if it cannot be kept in the buffer.
    }
  }
  return state;
}

ToolOutputState finish_tool_output(ToolOutputBuffer&& buffer, ToolProtocol protocol) noexcept {
  ToolOutputBuffer ended = std::move(buffer);
  // A stored refusal comes first because text_ alone may not show it: a chunk over the limit was
  // never appended.
  if (!ended.refusal_.empty()) return ToolOutputState::malformed(std::move(ended.refusal_));
  ToolOutputState state = parse_tool_calls(protocol, ended.text_);
  if (state.kind == ToolOutputKind::Calls) state.kind = ToolOutputKind::FinalCalls;
  return state;
}

tl::expected<std::string, std::string> render_tool_call(ToolProtocol protocol, const ToolCall& call) noexcept {
  try {
    if (call.name.empty() || call.name.size() > kToolNameMaxBytes)
      return tl::unexpected(fmt::format("tool call name must contain 1 to {} bytes", kToolNameMaxBytes));
    if (call.id.empty() || call.id.size() > kToolNameMaxBytes)
      return tl::unexpected(fmt::format("tool call id must contain 1 to {} bytes", kToolNameMaxBytes));
    auto args = read_json_value(trim(call.arguments));
    if (!args) return tl::unexpected(fmt::format("tool call arguments are not valid JSON: {}", args.error()));
    if (!args->is_object()) return tl::unexpected(std::string("tool call arguments must be a JSON object"));
    if (protocol == ToolProtocol::TaggedJsonV1) {
      Json obj = Json::object();
      obj.emplace("id", call.id);
      obj.emplace("name", call.name);
      obj.emplace("arguments", std::move(*args));
      // '<' occurs only inside strings in compact JSON; escaping it keeps a
      // string holding "</tool_call>" from closing the envelope early.
      std::string body;
      for (char c : obj.dump()) {
        if (c == '<') body += "\\u003c";
        else body += c;
      }
      return fmt::format("{}{}{}", kTaggedOpen, body, kTaggedClose);
    }
    std::string out = fmt::format("{} name=\"{}\">", kInvokeOpen, entity_encode(call.name));
    for (const auto& [key, value] : args->items()) {
      // The same bounds as in name_attribute, applied to the unencoded key; beyond them the parser
      // would refuse the parameter.
      if (key.empty() || key.size() > kToolNameMaxBytes)
        return tl::unexpected(fmt::format("tool call parameter names must contain 1 to {} bytes", kToolNameMaxBytes));
      // The value is written as JSON text, so a string that reads as JSON
      // ("42") keeps its type.
      out += fmt::format("{} name=\"{}\">{}{}", kParamOpen, entity_encode(key), entity_encode(value.dump()), kParamClose);
    }
    out += kInvokeClose;
    return out;
  } catch (const std::exception& e) {
    return tl::unexpected(fmt::format("tool call cannot be rendered: {}", e.what()));
  }
}

}  // namespace corvane::metadata
