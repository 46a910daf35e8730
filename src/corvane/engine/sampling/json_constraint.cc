/*
 * Checks character by character whether text can still grow into one JSON value, and uses that to
 * mask tokens during decoding. Bytes enter through continue_json_scan, which decodes UTF-8 and
 * hands each character to the routine for the current mode. All progress sits in JsonScanState, so
 * a copy of it is enough to try a candidate without rescanning the text before it. The
 * decoded-token table supplies candidate texts, and ConstraintProcessor turns refusals into
 * negative infinity. The same completeness test decides when end-of-sequence, a stop match or the
 * end of the token budget is acceptable.
 */
#include "corvane/engine/sampling/json_constraint.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace corvane::sampling {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
// Stands in for malformed UTF-8. Plain string content accepts it; between tokens and inside
// escapes, numbers and literals it is refused.
constexpr uint32_t kReplacement = 0xFFFD;

// Container states.
constexpr uint8_t kObjectOpened = 0;
// Requires a key. It is kept apart from kObjectOpened so that "{}" passes while a closing brace
// after a comma does not.
constexpr uint8_t kObjectAfterComma = 1;
constexpr uint8_t kObjectAfterKey = 2;
// Like kExpectValue, but also lets the array close, which permits "[]" and refuses "[1,]".
constexpr uint8_t kArrayOpened = 3;
// Shared by arrays after a comma and objects after a colon.
constexpr uint8_t kExpectValue = 4;
constexpr uint8_t kAfterValue = 5;

// Accepts Unicode white space, a wider set than the four characters of the JSON grammar.
bool is_unicode_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_digit(uint32_t c) { return c >= '0' && c <= '9'; }

bool is_hex(uint32_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Records that a value has just ended, in the innermost open container or at top level. Returns
// false where no value was due, such as a second one at top level. Scalars call it at their end,
// not their start, so the container's state does not change while they are being read.
bool complete_value(JsonScanState& s) {
  if (s.stack.empty()) {
    if (s.top_done) return false;
    s.top_done = true;
    return true;
  }
  JsonContainer& top = s.stack.back();
  const bool expects = top.kind == JsonContainerKind::Array ? (top.state == kArrayOpened || top.state == kExpectValue)
                                                             : top.state == kExpectValue;
  if (!expects) return false;
  top.state = kAfterValue;
  return true;
}

// Consumes the first character of a value and sets up the mode that reads the rest. Containers
// stay in structural mode and only push an entry; the parent is updated once the child closes.
bool start_value(JsonScanState& s, uint32_t c) {
  switch (c) {
    case '"':
      s.mode = JsonScanMode::String;
      s.string_is_value = true;
      s.escape_pending = false;
      s.sub = 0;
      return true;
    case '-':
      s.mode = JsonScanMode::Number;
      s.sub = 0;
      return true;
    case '0':
      s.mode = JsonScanMode::Number;
      s.sub = 1;
      return true;
    case '[':
      s.stack.push_back({JsonContainerKind::Array, kArrayOpened});
      return true;
    case '{':
      s.stack.push_back({JsonContainerKind::Object, kObjectOpened});
      return true;
    case 'n':
    case 't':
    case 'f':
      s.mode = JsonScanMode::Literal;
      // Points at a string literal, which lives as long as the program, so copies of the state can
      // share it.
      s.literal = c == 'n' ? "null" : (c == 't' ? "true" : "false");
      s.literal_matched = 1;
      return true;
    default:
      if (c >= '1' && c <= '9') {
        s.mode = JsonScanMode::Number;
        s.sub = 2;
        return true;
      }
      return false;
  }
}

bool close_container(JsonScanState& s) {
  // Pops first so that the finished container counts as a value of its parent: in "[[]" the inner
  // bracket moves the outer array to kAfterValue.
  s.stack.pop_back();
  return complete_value(s);
}

void open_key(JsonScanState& s) {
  s.mode = JsonScanMode::String;
  s.string_is_value = false;
  s.escape_pending = false;
  s.sub = 0;
}

bool structural(JsonScanState& s, uint32_t c) {
  if (is_unicode_space(c)) return true;
  // Once the top-level value is done, only white space may follow.
  if (s.stack.empty()) return !s.top_done && start_value(s, c);
  // Do not use this reference after start_value or close_container, which push to or pop the same
  // stack.
  JsonContainer& top = s.stack.back();
  const bool object = top.kind == JsonContainerKind::Object;
  switch (top.state) {
    case kObjectOpened:
      if (c == '"') {
        top.state = kObjectAfterComma;
        open_key(s);
        return true;
      }
      return c == '}' && close_container(s);
    case kObjectAfterComma:
      if (c != '"') return false;
      open_key(s);
      return true;
    case kObjectAfterKey:
      if (c != ':') return false;
      top.state = kExpectValue;
      return true;
    case kArrayOpened:
      if (c == ']') return close_container(s);
      return start_value(s, c);
    case kExpectValue:
      return start_value(s, c);
    case kAfterValue:
      if (c == '}') return object && close_container(s);
      if (c == ']') return !object && close_container(s);
      if (c == ',') {
        // Neither target state accepts a closing bracket, which rules out trailing commas.
        top.state = object ? kObjectAfterComma : kExpectValue;
        return true;
      }
      return false;
    default:
      return false;
  }
}

bool string_char(JsonScanState& s, uint32_t c) {
  if (s.sub > 0) {
    if (!is_hex(c)) return false;
    --s.sub;
    return true;
  }
  if (s.escape_pending) {
    switch (c) {
      case 'b': case 'f': case 'n': case 'r': case 't': case '"': case '/': case '\\':
        s.escape_pending = false;
        return true;
      case 'u':
        s.escape_pending = false;
        s.sub = 4;
        return true;
      default:
        return false;
    }
  }
  if (c == '"') {
    s.mode = JsonScanMode::Structural;
    // A value's closing quote completes it in its container, whereas a key's leaves the object
    // waiting for a colon.
    if (s.string_is_value) return complete_value(s);
    if (s.stack.empty()) return false;
    JsonContainer& top = s.stack.back();
    if (top.kind != JsonContainerKind::Object || (top.state != kObjectOpened && top.state != kObjectAfterComma)) {
      return false;
    }
    top.state = kObjectAfterKey;
    return true;
  }
  if (c == '\\') {
    s.escape_pending = true;
    return true;
  }
  // JSON requires control characters below 0x20 to be escaped.
  return c >= 0x20;
}

// Here sub is the position in the number: 0 after the minus sign, 1 after a leading zero, 2 in
// integer digits, 3 after the point, 4 in the fraction, 5 after the exponent mark, 6 after its
// sign, 7 in its digits. "-0.5e" goes 0, 1, 3, 4, 5. A number may end only in 1, 2, 4 or 7.
bool number_char(JsonScanState& s, uint32_t c) {
  const bool digit = is_digit(c);
  const bool exp_mark = c == 'e' || c == 'E';
  switch (s.sub) {
    case 0:
      if (c == '0') { s.sub = 1; return true; }
      if (digit) { s.sub = 2; return true; }
      return false;
    case 1:
      if (c == '.') { s.sub = 3; return true; }
      if (exp_mark) { s.sub = 5; return true; }
      break;
    case 2:
      if (digit) return true;
      if (c == '.') { s.sub = 3; return true; }
      if (exp_mark) { s.sub = 5; return true; }
      break;
    case 3:
      if (digit) { s.sub = 4; return true; }
      return false;
    case 4:
      if (digit) return true;
      if (exp_mark) { s.sub = 5; return true; }
      break;
    case 5:
      if (c == '+' || c == '-') { s.sub = 6; return true; }
      if (digit) { s.sub = 7; return true; }
      return false;
    case 6:
      if (digit) { s.sub = 7; return true; }
      return false;
    case 7:
      if (digit) return true;
      break;
    default:
      return false;
  }
  // The number ended before c: complete it, then read c between tokens.
  s.mode = JsonScanMode::Structural;
  s.sub = 0;
  // The character that ends a number belongs to what follows, so it is read again: in "[12," the
  // comma first completes 12 and then makes the array expect a value. "01" fails here, as a digit
  // cannot follow a finished value.
  return complete_value(s) && structural(s, c);
}

bool literal_char(JsonScanState& s, uint32_t c) {
  const size_t len = std::strlen(s.literal);
  if (c != static_cast<unsigned char>(s.literal[s.literal_matched])) return false;
  // A literal is complete at its last letter, without waiting for a delimiter as a number does.
  if (++s.literal_matched == len) {
    s.mode = JsonScanMode::Structural;
    s.literal = nullptr;
    s.literal_matched = 0;
    return complete_value(s);
  }
  return true;
}

bool scan_char(JsonScanState& s, uint32_t c) {
  switch (s.mode) {
    case JsonScanMode::Structural: return structural(s, c);
    case JsonScanMode::String: return string_char(s, c);
    case JsonScanMode::Number: return number_char(s, c);
    case JsonScanMode::Literal: return literal_char(s, c);
  }
  return false;
}

}  // namespace

DecodedTokenTable::DecodedTokenTable(std::vector<std::optional<std::string>> dense,
                                     std::vector<std::pair<uint32_t, std::string>> sparse)
    : dense_(std::move(dense)), sparse_(std::move(sparse)) {
  // The order serves both the binary search in text() and the size below, which takes the last
  // entry as the highest id.
  std::sort(sparse_.begin(), sparse_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Where both hold an id, the dense entry wins, even if it has no text.
  sparse_.erase(std::remove_if(sparse_.begin(), sparse_.end(), [&](const auto& e) { return e.first < dense_.size(); }),
                sparse_.end());
  // One past the highest id, not a count: three dense entries and a sparse id 10 give 11. Widening
  // before the addition keeps the largest 32-bit id from wrapping to 0.
  size_ = sparse_.empty() ? dense_.size() : uint64_t{sparse_.back().first} + 1;
}

// The view points into the table and is valid only while the table lives.
std::optional<std::string_view> DecodedTokenTable::text(uint64_t id) const {
  if (id < dense_.size()) {
    if (!dense_[id]) return std::nullopt;
    return std::string_view(*dense_[id]);
  }
  auto it = std::lower_bound(sparse_.begin(), sparse_.end(), id,
                             [](const auto& e, uint64_t v) { return uint64_t{e.first} < v; });
  if (it == sparse_.end() || it->first != id) return std::nullopt;
  return std::string_view(it->second);
}

std::shared_ptr<const DecodedTokenTable> build_decoded_token_table(const TokenizerVocabulary& tokenizer) {
  std::vector<uint32_t> ids = tokenizer.vocabulary_ids();
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // Dense over 0..N-1 for a vocabulary of N ids (one entry for an empty
  // vocabulary); ids beyond that are decoded one by one.
  const size_t dense_len = std::max<size_t>(ids.size(), 1);
  std::vector<std::optional<std::string>> dense(dense_len);
  // Ids 0, 1 and 5 make three dense entries, so 0, 1 and 2 are decoded here and 5 goes to the
  // sparse list.
  for (size_t id = 0; id < dense_len; ++id) dense[id] = tokenizer.decode_single(static_cast<uint32_t>(id));
  std::vector<std::pair<uint32_t, std::string>> sparse;
  // Clamped so that the cast cannot wrap for a dense part of 2^32 entries; the check in the loop
  // then skips the one id the clamp lets through.
  for (auto it = std::lower_bound(ids.begin(), ids.end(), static_cast<uint32_t>(std::min<size_t>(dense_len, UINT32_MAX)));
       it != ids.end(); ++it) {
    if (*it < dense_len) continue;
    if (auto text = tokenizer.decode_single(*it)) sparse.emplace_back(*it, std::move(*text));
  }
  return std::make_shared<const DecodedTokenTable>(std::move(dense), std::move(sparse));
}

std::vector<TokenCandidate> collect_token_candidates(const DecodedTokenTable& table, std::span<const uint32_t> eos_ids,
                                                     uint64_t first, uint64_t end) {
  std::vector<TokenCandidate> out;
  if (end <= first) return out;
  out.reserve(end - first);
  for (uint64_t i = first; i < end; ++i) {
    const uint32_t id = static_cast<uint32_t>(i);
    const bool eos = std::find(eos_ids.begin(), eos_ids.end(), id) != eos_ids.end();
    // A token without decoded text gets an empty view, so its position in the list is kept.
    out.push_back({table.text(i).value_or(std::string_view()), id, eos});
  }
  return out;
}

ConstraintProcessor::ConstraintProcessor(std::shared_ptr<const DecodedTokenTable> table, std::vector<uint32_t> eos_ids,
                                         std::unique_ptr<TokenConstraint> constraint)
    : table_(std::move(table)), eos_ids_(std::move(eos_ids)), constraint_(std::move(constraint)) {}

void ConstraintProcessor::apply(std::span<float> row, const SamplingContext& context) const {
  // The row index is the token id, so candidates cover exactly the row, including ids the table
  // does not know.
  const std::vector<TokenCandidate> candidates = collect_token_candidates(*table_, eos_ids_, 0, row.size());
  const std::vector<uint8_t> flags = constraint_->allowed(context, candidates);
  for (size_t i = 0; i < row.size(); ++i) {
    // A flag vector shorter than the row refuses the remaining tokens.
    if (i >= flags.size() || flags[i] == 0) row[i] = kNegInf;
  }
}

// Resumes from s, so a character split between two tokens is still decoded: C3 leaves the value 3
// with one byte pending, and A9 then gives 0xE9. On false, s has been partly advanced and must be
// discarded.
bool continue_json_scan(JsonScanState& s, std::string_view more) {
  for (const char ch : more) {
    const uint8_t b = static_cast<uint8_t>(ch);
    if (s.utf8_pending > 0) {
      if ((b & 0xC0) == 0x80) {
        s.utf8_value = (s.utf8_value << 6) | (b & 0x3F);
        if (--s.utf8_pending == 0 && !scan_char(s, s.utf8_value)) return false;
        continue;
      }
      // A character cut short reads as one replacement character.
      s.utf8_pending = 0;
      // Falls through afterwards, because the byte that cut the character short starts a new one.
      if (!scan_char(s, kReplacement)) return false;
    }
    if (b < 0x80) {
      if (!scan_char(s, b)) return false;
    } else if (b >= 0xC2 && b <= 0xDF) {
      s.utf8_pending = 1;
      s.utf8_value = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      s.utf8_pending = 2;
      s.utf8_value = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      s.utf8_pending = 3;
      s.utf8_value = b & 0x07;
    } else if (!scan_char(s, kReplacement)) {
      // Reached by stray continuation bytes and by lead bytes outside C2 to F4.
      return false;
    }
  }
  return true;
}

// Returns nullopt when no continuation could make the text valid; empty text gives the starting
// state.
std::optional<JsonScanState> scan_json_prefix(std::string_view text) {
  JsonScanState state;
  if (!continue_json_scan(state, text)) return std::nullopt;
  return state;
}

bool is_complete_json_state(const JsonScanState& s) {
  if (s.utf8_pending > 0) return false;
  if (s.mode == JsonScanMode::Structural) return s.stack.empty() && s.top_done;
  // A top-level number has no closing character, so it counts as complete whenever it could end
  // here: "12" does, "1." and "-" do not.
  if (s.mode == JsonScanMode::Number && s.stack.empty()) {
    return (s.sub == 1 || s.sub == 2 || s.sub == 4 || s.sub == 7) && !s.top_done;
  }
  return false;
}

bool is_complete_json_value(std::string_view text) {
  const auto state = scan_json_prefix(text);
  return state && is_complete_json_state(*state);
}

namespace {

// ASCII text that an open string takes as it is: no quotation mark, no
// backslash, no control character.
bool is_plain_string_text(std::string_view text) {
  for (const char ch : text) {
    const auto b = static_cast<uint8_t>(ch);
    // Bytes from 0x80 up go to the full scan, which has to decode them.
    if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') return false;
  }
  return true;
}

}  // namespace

std::vector<uint8_t> json_candidate_mask(std::span<const TokenCandidate> candidates, std::string_view generated_text,
                                         bool text_complete) {
  std::vector<uint8_t> mask(candidates.size(), 0);
  // Scanning the generated text once and continuing from its state gives
  // the answers of scanning each concatenation from its start. Two exact
  // shortcuts spare most candidates the copy and the scan: a first byte that
  // the state refuses refuses the whole text, and inside an open string
  // (nothing pending) plain ASCII text is always taken.
  const auto base = scan_json_prefix(generated_text);
  bool first_ok[256] = {};
  bool plain_string = false;
  if (base) {
    // Costs 256 short probes per call, after which many candidates are refused by one table
    // lookup.
    for (int b = 0; b < 256; ++b) {
      JsonScanState probe = *base;
      const char byte = static_cast<char>(b);
      first_ok[b] = continue_json_scan(probe, std::string_view(&byte, 1));
    }
    // Excludes a string in the middle of an escape or a multi-byte character, where plain letters
    // may be refused.
    plain_string = base->mode == JsonScanMode::String && base->sub == 0 && !base->escape_pending &&
                   base->utf8_pending == 0;
  }
  JsonScanState work;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const TokenCandidate& c = candidates[i];
    if (c.is_eos) {
      // End-of-sequence depends only on completeness; the token's own text is ignored.
      mask[i] = text_complete;
      continue;
    }
    // Empty text is refused since it would add nothing to the value. If the generated text is
    // already invalid, no ordinary token can repair it.
    if (c.text.empty() || !base || !first_ok[static_cast<uint8_t>(c.text[0])]) continue;
    if (plain_string && is_plain_string_text(c.text)) {
      mask[i] = 1;
      continue;
    }
    work = *base;
    mask[i] = continue_json_scan(work, c.text);
  }
  return mask;
}

std::vector<uint8_t> JsonConstraint::allowed(const SamplingContext& context,
                                             std::span<const TokenCandidate> candidates) const {
  // Rescans the whole text on each call and keeps nothing between calls, so a rewound history
  // needs no special handling.
  return json_candidate_mask(candidates, context.generated_text, is_complete_json_value(context.generated_text));
}

std::unique_ptr<LogitsProcessor> build_json_constraint_processor(const GenerateOptions& options,
                                                                 std::shared_ptr<const DecodedTokenTable> table) {
  return std::make_unique<ConstraintProcessor>(std::move(table), collect_eos_token_ids(options),
                                               std::make_unique<JsonConstraint>());
}

std::optional<StopMatch> stop_match_for_request(const ProcessorList& processors, const GenerateOptions& options,
                                                const SamplingContext& context, size_t fresh_from) {
  const bool json = options.constraint && options.constraint->kind == ConstraintSpec::Kind::Json;
  const std::string_view text = context.generated_text;
  // Returns the first acceptable match in processor order. Under a Json constraint the text up to
  // the match's end must be a complete value: in {"a":{}} a stop at the inner closing brace is
  // passed over and one at the outer brace is taken.
  for (const auto& p : processors)
    for (const StopMatch& m : p->match_stops(context, fresh_from))
      if (!json || is_complete_json_value(text.substr(0, m.text_end))) return m;
  return std::nullopt;
}

tl::expected<void, SamplingError> check_json_constraint_complete(const GenerateOptions& options,
                                                                 std::string_view generated_text,
                                                                 const FinishReason& finish) {
  const bool json = options.constraint && options.constraint->kind == ConstraintSpec::Kind::Json;
  // Only these two reasons are checked; finishing for another reason is not treated as an error
  // here.
  const bool ran_out =
      finish.kind == FinishReason::Kind::MaxTokens || finish.kind == FinishReason::Kind::Length;
  if (json && ran_out && !is_complete_json_value(generated_text)) {
    return tl::make_unexpected(SamplingError(
        "JSON constrained decoding stopped before a complete JSON value; increase max_new_tokens or max_context"));
  }
  return {};
}

}  // namespace corvane::sampling
