/*
 * Turns a loaded JSON, YAML or in-memory Document into a typed Value, guided by a tree of TypeDesc
 * descriptors, or into one worded and positioned ReadError. The text entry points check the size
 * and load the text, then read_document runs one Reader from the root. Reader::read recurses by
 * descriptor kind, while path_, fix_, open_ and the alias counters follow the nesting. Internally
 * tagged and untagged enumerations are first checked whole and then read again with buffered_
 * raised, which switches that bookkeeping off. The first failure stays in err_, and finish makes
 * the result from it.
 */
#include "corvane/metadata/document/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "corvane/metadata/document/json_text.h"
#include "corvane/metadata/document/messages.h"
#include "corvane/metadata/document/yaml_text.h"

namespace corvane::metadata {

// Looks the key up by halving, so keys must be in ascending order and items[k] must belong to
// keys[k]. read_map leaves a map that way unless document_order is asked for. A missing key gives
// nullptr, and the pointer found holds only until items is changed.
const Value* Value::find(std::string_view key) const {
  auto it = std::lower_bound(keys.begin(), keys.end(), key);
  if (it == keys.end() || *it != key) return nullptr;
  return &items[static_cast<std::size_t>(it - keys.begin())];
}

// Kinds are compared first: UInt 1 and SInt 1 differ, and so do a Packed list and a List of the
// same elements. Plain scalars are settled inside the switch; the rest fall through to keys and
// items, which are compared in order, so two maps with the same entries in another order are not
// identical.
bool values_identical(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case ValueKind::Absent: return true;
    case ValueKind::Bool: return a.b == b.b;
    case ValueKind::UInt: return a.u == b.u;
    case ValueKind::SInt: return a.i == b.i;
    // NaN is unequal to itself, and that test is what matches two NaNs; without it a value holding
    // NaN would differ from its own copy. 0.0 and -0.0 count as the same.
    case ValueKind::Float: return a.f == b.f || (a.f != a.f && b.f != b.f);
    case ValueKind::String: return a.s == b.s;
    case ValueKind::Variant:
      if (a.variant != b.variant) return false;
      break;
    case ValueKind::Packed: return a.s == b.s && a.words == b.words;
    default: break;
  }
  // The sizes must agree before the loop, which indexes b.items by the count of a.
  if (a.items.size() != b.items.size() || a.keys != b.keys) return false;
  for (std::size_t i = 0; i < a.items.size(); ++i)
    if (!values_identical(a.items[i], b.items[i])) return false;
  return true;
}

// Key "a", index 2 and key "b" give "a[2].b". An index takes no dot before it, a variant name is
// written like a key, and an unknown segment shows as "?". With an index in front the text opens
// with the bracket, as in "[0].name".
std::string DocumentPath::text() const {
  if (segments.empty()) return ".";
  std::string out;
  bool first = true;
  for (const auto& s : segments) {
    if (s.kind == PathSegment::Kind::Index) {
      out += fmt::format("[{}]", s.index);
    } else {
      if (!first) out += '.';
      out += s.kind == PathSegment::Kind::Unknown ? std::string("?") : s.key;
    }
    first = false;
  }
  return out;
}

bool DocumentPath::names_something() const {
  return std::any_of(segments.begin(), segments.end(),
                     [](const PathSegment& s) { return s.kind != PathSegment::Kind::Unknown; });
}

// A path of unknown segments alone would print as bare question marks, so the message then stands
// by itself, as it does for an empty path.
std::string ReadError::text() const {
  if (!path.names_something()) return message;
  return fmt::format("{}: {}", path.text(), message);
}

// The value of a key that the document leaves out. make_default comes first; without it the type
// decides, and enumerations and free-form values come out as Absent. Records call back into this
// function, so a record whose Defaulted fields lead back to itself needs a make_default or
// record_default on the way, or the recursion does not end.
Value field_default(const FieldDesc& f) {
  if (f.make_default) return f.make_default();
  switch (f.type->kind) {
    case TypeKind::List:
    case TypeKind::StringSet: return Value::list();
    case TypeKind::Map: return Value::map();
    case TypeKind::Record: {
      // A record-wide default, or else each key's own default.
      const RecordDesc& r = *f.type->record;
      if (r.record_default) return r.record_default();
      Value v = Value::record(r.fields.size());
      // Keys with another presence stay as Value::record made them, and a Required key raises no
      // failure here.
      for (std::size_t k = 0; k < r.fields.size(); ++k)
        if (r.fields[k].presence == Presence::Defaulted) v.items[k] = field_default(r.fields[k]);
      return v;
    }
    case TypeKind::Scalar:
      switch (f.type->scalar) {
        case ScalarType::String: return Value::string({});
        case ScalarType::Bool: return Value::boolean(false);
        case ScalarType::I8: case ScalarType::I16: case ScalarType::I32: case ScalarType::I64: return Value::sint(0);
        case ScalarType::F32: case ScalarType::F64: case ScalarType::F32Finite: case ScalarType::F64Finite:
          return Value::real(0);
        default: return Value::uint(0);
      }
    default: return Value();
  }
}

namespace {

// How a source words and places its errors.
struct SourceRules {
  std::string_view null_text;  // a null found: "null" or "unit value"
  bool plain_floats;           // floats without exponent (YAML) or shortest with one (JSON)
  bool positional_direct;      // records may be arrays straight from the text
  bool yaml;                   // scalars are typed by the core schema, per key
  bool positions;              // messages end with the position
  int max_open;                // containers that may be open at once
  bool signed_exponent;        // exponent floats as "1e+16" rather than "1e16"
  // Unit enumerations refuse other kinds as "string or map" and objects
  // without exactly one key as "map with a single key" (a value tree), rather
  // than as the text reader's "expected value".
  bool value_enums;
  // A record array longer than its fields, outside buffered content, is
  // "fewer elements in array" rather than the text reader's trailing data.
  bool fewer_elements;
};

// The initialisers go by position, in the order of the SourceRules fields, so a field added in the
// middle shifts the meaning of these three lines. In-memory values share the JSON nesting budget
// and positional records, but carry no positions.
constexpr SourceRules kJsonRules{"null", false, true, false, true, kJsonMaxOpen, false, false, false};
constexpr SourceRules kYamlRules{"unit value", true, false, true, true, kYamlMaxOpen, false, false, false};
constexpr SourceRules kValueRules{"null", false, true, false, false, kJsonMaxOpen, true, true, true};

// The reference returned is to a constant of static lifetime, which lets Reader keep it in rules_.
// A format other than Yaml and Value gets the JSON rules.
const SourceRules& rules_for(TextFormat f) {
  switch (f) {
    case TextFormat::Yaml: return kYamlRules;
    case TextFormat::Value: return kValueRules;
    default: return kJsonRules;
  }
}

// resolve_yaml compares tags with these full forms. A short form such as "!!int" has to arrive
// expanded, or its leading "!" would make it look like a local tag.
constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";
constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";
constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";

// The letter cases are listed one by one: "NULL" is null, "nULL" stays text. Empty text counts as
// null too, so a caller holding a quoted scalar has to look at its style or tag first.
bool yaml_null_text(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> yaml_bool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// A character that is no digit gets 99, above the bases used here, so one comparison refuses both
// "g" in base 16 and "8" in base 8. Empty text is refused.
bool all_digits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : 99;
    if (d >= base) return false;
  }
  return true;
}

// Magnitude of an unsigned YAML integer body ("0x1f", "0o17", "0b1", "42");
// nullopt when it is not one or does not fit 64 bits.
std::optional<std::uint64_t> yaml_magnitude(std::string_view s, bool& overflow) {
  overflow = false;
  int base = 10;
  // The prefix needs at least one character after it: "0x" alone is too short, drops to the next
  // branch and is refused for its leading zero. A lone "0" passes both tests and is read in base
  // 10.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    return std::nullopt;  // a leading zero makes it text
  }
  if (!all_digits(s, base)) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
    // Tests v * base + d against the maximum without computing it. In base 10 with v =
    // 1844674407370955161, d = 5 passes and gives 18446744073709551615; d = 6 lowers the limit to
    // 1844674407370955160, which is below v, and counts as overflow.
    if (v > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
      overflow = true;
      return std::nullopt;
    }
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  return v;
}

// Checks the form by hand and converts afterwards: ".5", "1." and "1e3" are floats, "." and "1e"
// are not, and "-.nan" is refused although "-.inf" is taken. Whole numbers such as "12" pass as
// well, so integers have to be tried before this.
std::optional<double> yaml_float(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    // Once the plus is dropped a second sign has to be refused here, or "+-1" would read as -1.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) return std::nullopt;
  }
  bool neg = !s.empty() && s[0] == '-';
  std::string_view body = neg ? s.substr(1) : s;
  if (body == ".inf" || body == ".Inf" || body == ".INF")
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (!neg && (s == ".nan" || s == ".NaN" || s == ".NAN")) return std::numeric_limits<double>::quiet_NaN();
  // Decimal digits with an optional point and exponent, and at least one digit.
  std::size_t k = 0;
  bool digit = false;
  while (k < body.size() && body[k] >= '0' && body[k] <= '9') { ++k; digit = true; }
  if (k < body.size() && body[k] == '.') {
    ++k;
    while (k < body.size() && body[k] >= '0' && body[k] <= '9') { ++k; digit = true; }
  }
  if (!digit) return std::nullopt;
  if (k < body.size() && (body[k] == 'e' || body[k] == 'E')) {
    ++k;
    if (k < body.size() && (body[k] == '+' || body[k] == '-')) ++k;
    std::size_t e0 = k;
    while (k < body.size() && body[k] >= '0' && body[k] <= '9') ++k;
    if (k == e0) return std::nullopt;
  }
  if (k != body.size()) return std::nullopt;
  // strtod needs terminated text and the view may end in the middle of a larger buffer, hence the
  // copy. The check of the form above has kept out spellings that strtod alone would take, such as
  // "0x1p3" and "inf".
  double v = std::strtod(std::string(s).c_str(), nullptr);
  // A number beyond the range of a double, such as 1e400, comes back infinite and is refused, so
  // an untagged scalar of that form stays text.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// A value as the reader sees it once typed.
struct Found {
  // k tells which field below holds the value. For String, s is a view into the document and has
  // to be copied before it goes into a Value. Bad marks a YAML scalar whose text does not fit its
  // core tag, and fail_type then reports the ready message.
  enum class K : std::uint8_t { Null, Bool, UInt, SInt, Float, String, Seq, Map, Enum, Bad } k = K::Null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string_view s;
  std::string bad;  // K::Bad: the message
  bool container() const { return k == K::Seq || k == K::Map; }
};

// The failure as recorded. fixed says that its position is settled: fail_at does that outside
// buffered values and fail_reader at once, while the others wait for fix_buffered. path is the
// document path handed to the caller; ypath is the prefix that a YAML message carries.
struct Err {
  std::string message;
  bool fixed = false;
  bool has_mark = false;
  Mark mark;
  bool with_ypath = false;
  std::string ypath;
  DocumentPath path;
};

// The point of a node that a JSON position names: its start, its end, or one column past its
// start. For YAML fail_at ignores the choice and names the start of the node.
enum class Where { Start, End, Peek };

// One Reader serves one read. A read method that returns false has left the reason in err_;
// callers pass the false straight up and must not use the output value. PathGuard and Level undo
// their own pushes, so path_, fix_ and open_ match the nesting whichever return is taken.
class Reader {
 public:
  Reader(const Document& doc, const ReadOptions& opts)
      : doc_(doc), rules_(rules_for(doc.format)), opts_(opts) {
    // Aliases followed: at most 100 per event of the document. Nodes brought
    // in again through them: no more than the document has events of its
    // own (and at least 256Ki, so that ordinary reuse of an anchor is never
    // refused); a read therefore builds at most about twice the document.
    std::uint64_t events = std::max<std::uint64_t>(doc.event_count, 1);
    // With 1000 events the read may follow 100000 aliases and bring in 262144 nodes again, since 1
    // << 18 outweighs 1000. Above 262144 events the event count itself is the second limit.
    jump_limit_ = events * 100;
    replay_limit_ = std::max<std::uint64_t>(events, std::uint64_t{1} << 18);
  }

  // Reads by kind and then runs the type's own check on the finished value; the check returns its
  // refusal text, or empty text to accept. As this happens inside read, an untagged alternative
  // that its check refuses counts as not matching.
  bool read(NodeId id, const TypeDesc& t, Value& out) {
    if (!read_kind(id, t, out)) return false;
    if (t.check) {
      std::string_view refused = t.check(out);
      // The failure is placed at the node behind the aliases. read_kind has already charged them
      // to the budget, so the loop here follows them without counting.
      if (!refused.empty()) {
        while (doc_.node(id).kind == NodeKind::Alias) id = doc_.node(id).first;
        return fail_at(std::string(refused), doc_.node(id), Where::End);
      }
    }
    return true;
  }

  bool read_kind(NodeId id, const TypeDesc& t, Value& out) {
    switch (t.kind) {
      case TypeKind::Scalar: return read_scalar(id, t.scalar, out);
      case TypeKind::Record: return read_record(id, *t.record, out);
      case TypeKind::Enum: return read_enum(id, *t.enumeration, out);
      case TypeKind::List: return read_list(id, *t.element, out, false, t.packed);
      case TypeKind::StringSet: return read_list(id, types::kString, out, true);
      case TypeKind::Map: return read_map(id, *t.element, out, t.document_order);
      case TypeKind::Any: return read_any(id, out);
    }
    return false;
  }

  // Needs a failure in err_ and moves its path out, so it is to be called once, after read or
  // fail_trailing has returned false.
  ReadError finish() {
    ReadError e;
    Err& x = *err_;
    std::string msg;
    // A nested YAML failure is prefixed with its path, as in "a.b[2]: "; at the root the path is
    // "." and nothing is put in front.
    if (x.with_ypath && doc_.format == TextFormat::Yaml) {
      std::string yp = x.ypath;
      if (yp != ".") msg = yp + ": ";
    }
    msg += x.message;
    // The YAML reader leaves out a position at the very start of the text.
    bool at_start = doc_.format == TextFormat::Yaml ? (x.mark.line <= 1 && x.mark.column <= 1)
                                                     : (x.mark.line == 0 && x.mark.column == 0);
    // A position is printed when the source has positions, the caller asked for them and the
    // failure carries a mark. In-memory values fail the first of these tests.
    if (x.has_mark && rules_.positions && opts_.positions && !at_start)
      msg += fmt::format(" at line {} column {}", x.mark.line, x.mark.column);
    e.message = std::move(msg);
    if (opts_.track_path) e.path = std::move(x.path);
    return e;
  }

  // Reports text left over after a root value that was read in full. raise keeps an earlier
  // failure, so err_ is emptied first, and the path is cleared because the failure belongs to no
  // key.
  bool fail_trailing(const SyntaxError& t) {
    err_.reset();
    path_.clear();
    return fail_reader(t.message, t.mark, t.has_mark);
  }

 private:
  // ---- errors ----------------------------------------------------------
  bool raise(Err e) {
    if (err_) return false;  // the first failure wins
    if (opts_.track_path) {
      // The segments are views and are popped while the guards unwind, so the path is copied into
      // owned strings at the moment of failure.
      e.path.segments.reserve(path_.size());
      for (const Seg& g : path_) e.path.segments.push_back(PathSegment{g.kind, std::string(g.key), g.index});
    }
    err_ = std::move(e);
    return false;
  }

  // A message about a value; `ydepth` is how much of the path the YAML
  // reader's own path covers (the node being read).
  bool fail_at(std::string msg, const Node& at, Where w, std::optional<std::size_t> ydepth = std::nullopt) {
    Err e;
    e.message = std::move(msg);
    // Inside a buffered value the failure gets no position and fixed stays false; the method that
    // raised buffered_ calls fix_buffered once the count is back down. Outside, the position is
    // settled here.
    if (buffered_ == 0) {
      e.fixed = true;
      e.has_mark = true;
      if (doc_.format == TextFormat::Yaml) {
        e.mark = at.start;
        e.with_ypath = true;
        // ydepth is shorter than path_ when a guard already names the offending key: for an
        // unknown key "x" under "a" the document path is a.x, while the YAML prefix stays at "a".
        e.ypath = yaml_path(ydepth.value_or(path_.size()));
      } else if (w == Where::End) {
        e.mark = at.end;
      } else if (w == Where::Start) {
        e.mark = at.start;
      } else {
        e.mark = Mark{at.start.line, at.start.column + 1};
      }
    }
    return raise(std::move(e));
  }
  // The text reader's own failures: no path of its own, position as given.
  bool fail_reader(std::string msg, Mark mark, bool has_mark) {
    Err e;
    e.message = std::move(msg);
    e.fixed = true;
    e.has_mark = has_mark;
    e.mark = mark;
    return raise(std::move(e));
  }
  // A failure that the enclosing container's reader positions (fix_buffered).
  bool fail_unplaced(std::string msg) {
    // fixed stays false even outside buffered values, so the caller has to follow up with
    // fix_buffered or the message goes out without a position.
    Err e;
    e.message = std::move(msg);
    return raise(std::move(e));
  }
  bool fail_broken() {
    // Relies on doc_.broken being set whenever a Broken node is met. A syntax error surfaces when
    // the read arrives at that node, so a wrong value earlier in the document is reported in its
    // place.
    const SyntaxError& s = *doc_.broken;
    return fail_reader(s.message, s.mark, s.has_mark);
  }
  // The text broke where a key was expected: no key text was captured.
  bool fail_broken_key() {
    PathGuard g(*this, unknown_seg());
    return fail_broken();
  }
  // Failures raised about a value as a whole after it was taken from the
  // text (inside a buffered value, an untagged mismatch, a null tag) get
  // their position from the container being read around it: YAML names that
  // container and its start; JSON stands where the container's reader is
  // once the value is behind it.
  void fix_buffered(NodeId value) {
    // Leaves a failure alone when it is already placed, or while an outer buffered value is still
    // being read, whose reader calls this again at its end. With no container open the value is
    // the root, and the message goes out without a position.
    if (!err_ || err_->fixed || buffered_ != 0) return;
    err_->fixed = true;
    if (fix_.empty()) return;
    // The innermost container read from the text. Callers have closed their own Level by now, so
    // this is the container around the value and not the value itself.
    const Fix& f = fix_.back();
    err_->has_mark = true;
    if (doc_.format == TextFormat::Yaml) {
      err_->mark = f.mark;
      err_->with_ypath = true;
      err_->ypath = yaml_path(f.depth);
      return;
    }
    const Node& parent = doc_.node(f.node);
    // In the JSON object {"a": v, "b": w} a failure in v is placed at the comma after it and one
    // in w at the end of the object. In an array, a failure in an element that is not the last is
    // placed at the start of the next element.
    err_->mark = doc_.comma_mark(value);
    bool map = parent.kind == NodeKind::Mapping;
    std::uint32_t step = map ? 2 : 1;
    // The values of a mapping are its odd children, so the scan starts at 1 and steps by 2; in a
    // list each child is a value.
    for (std::uint32_t k = map ? 1 : 0; k < parent.count; k += step) {
      if (doc_.child(parent, k) != value) continue;
      if (k + step >= parent.count) {
        err_->mark = parent.end;  // the closing bracket was read
      } else if (!map) {
        err_->mark = doc_.node(doc_.child(parent, k + 1)).start;  // past the comma
      }
      break;
    }
  }

  // The YAML reader's own path: like the document path, without variant
  // names.
  std::string yaml_path(std::size_t depth) const {
    while (depth > 0 && path_[depth - 1].kind == PathSegment::Kind::Variant) --depth;
    // Key a, key b and index 2 give "a.b[2]", the recursion building the parent first. The root's
    // "." is dropped in front of a key but kept in front of an index, so the first element of a
    // root list is ".[0]".
    if (depth == 0) return ".";
    const Seg& s = path_[depth - 1];
    if (s.kind == PathSegment::Kind::Index) return fmt::format("{}[{}]", yaml_path(depth - 1), s.index);
    std::string parent = yaml_path(depth - 1);
    parent = parent == "." ? std::string() : parent + ".";
    return parent + (s.kind == PathSegment::Kind::Key ? std::string(s.key) : std::string("?"));
  }

  // Enum comes up for a YAML node with a local tag where an internally tagged enumeration is
  // expected. Bad has its own message, which fail_type uses before it would get here.
  std::string describe(const Found& f) const {
    switch (f.k) {
      case Found::K::Null: return std::string(rules_.null_text);
      case Found::K::Bool: return fmt::format("boolean `{}`", f.b);
      case Found::K::UInt: return fmt::format("integer `{}`", f.u);
      case Found::K::SInt: return fmt::format("integer `{}`", f.i);
      case Found::K::Float:
        return fmt::format("floating point `{}`", rules_.plain_floats ? float_plain(f.f) : float_shortest(f.f, rules_.signed_exponent));
      case Found::K::String: return describe_string(f.s);
      case Found::K::Seq: return "sequence";
      case Found::K::Map: return "map";
      case Found::K::Enum: return "enum";
      case Found::K::Bad: return "value";
    }
    return "value";
  }

  // For a value of the wrong kind, "invalid type"; fail_value is for the right kind outside its
  // range, "invalid value". Containers are placed at their start and scalars at their end.
  bool fail_type(const Found& f, const Node& at, std::string_view expected) {
    if (f.k == Found::K::Bad) return fail_at(f.bad, at, Where::Start);
    return fail_at(fmt::format("invalid type: {}, expected {}", describe(f), expected), at,
                   f.container() ? Where::Start : Where::End);
  }
  bool fail_value(const Found& f, const Node& at, std::string_view expected) {
    return fail_at(fmt::format("invalid value: {}, expected {}", describe(f), expected), at, Where::End);
  }

  // ---- path, depth and aliases ------------------------------------------
  // A path segment while reading: key texts are views into the document or
  // the descriptors, copied only when a failure records the path.
  struct Seg {
    PathSegment::Kind kind;
    std::string_view key;
    std::uint64_t index;
  };
  // Holds a segment on the path for one scope. Inside a buffered value nothing is pushed, so a
  // failure there carries the path of the enumeration and not of the key within it. pushed
  // remembers the choice, which keeps push and pop paired.
  struct PathGuard {
    Reader& r;
    bool pushed;
    PathGuard(Reader& reader, Seg seg) : r(reader), pushed(reader.buffered_ == 0) {
      if (pushed) r.path_.push_back(seg);
    }
    ~PathGuard() {
      if (pushed) r.path_.pop_back();
    }
  };
  static Seg key_seg(std::string_view k) { return Seg{PathSegment::Kind::Key, k, 0}; }
  static Seg index_seg(std::uint64_t i) { return Seg{PathSegment::Kind::Index, {}, i}; }
  static Seg unknown_seg() { return Seg{PathSegment::Kind::Unknown, {}, 0}; }
  static Seg variant_seg(std::string_view v) { return Seg{PathSegment::Kind::Variant, v, 0}; }

  // One level of the nesting budget while a container read from the text is
  // open; also the place that positions failures from buffered values.
  struct Level {
    Reader& r;
    bool taken = false;
    bool ok = true;
    // A caller has to test ok and return when it is false, as the failure is already raised.
    // Inside buffered values no level is taken, because the capture has counted those containers.
    // With a max_open of N, N containers can be open together and the next one fails.
    Level(Reader& reader, const Node& n) : r(reader) {
      if (r.buffered_ != 0) return;
      if (r.open_ >= r.rules_.max_open) {
        ok = false;
        if (r.doc_.format == TextFormat::Yaml)
          r.fail_reader("recursion limit exceeded", n.start, true);
        else
          r.fail_reader("recursion limit exceeded", Mark{n.start.line, n.start.column + 1}, true);
        return;
      }
      ++r.open_;
      // The id is worked out from the node's address, so n must refer into doc_.nodes and not to a
      // copy. The path depth lets fix_buffered name this container later. fix_ grows and shrinks
      // together with open_.
      r.fix_.push_back({n.start, r.path_.size(), static_cast<NodeId>(&n - r.doc_.nodes.data())});
      taken = true;
    }
    ~Level() {
      if (taken) {
        --r.open_;
        r.fix_.pop_back();
      }
    }
  };

  // Follows aliases. Outside buffered values (which were counted when they
  // were taken) every alias followed counts against the repetition budget,
  // and so does every node it brings in again: a document cannot make the
  // read do more than a fixed multiple of its own size.
  bool deref(NodeId& id, bool& via_alias) {
    // On success id names a node that is not an alias itself; its children may still be aliases.
    via_alias = false;
    while (doc_.node(id).kind == NodeKind::Alias) {
      via_alias = true;
      id = doc_.node(id).first;
      if (buffered_ != 0) continue;
      // A target of size 50 reached three times adds 150. The counters run over the whole read and
      // are not lowered when a container closes.
      replayed_ += doc_.node(id).size;
      if (++jumps_ > jump_limit_ || replayed_ > replay_limit_)
        return fail_reader("repetition limit exceeded", {}, false);
    }
    return true;
  }

  // ---- typing scalars ----------------------------------------------------
  Found resolve(const Node& n) const {
    // The node must already be dereferenced and checked for Broken, because the default branch
    // makes any other kind look like null. JSON and in-memory nodes arrive typed; a YAML Scalar
    // gets its type from its text.
    Found f;
    switch (n.kind) {
      case NodeKind::Null:
      case NodeKind::Empty: f.k = Found::K::Null; return f;
      case NodeKind::Bool: f.k = Found::K::Bool; f.b = n.b; return f;
      case NodeKind::UInt: f.k = Found::K::UInt; f.u = n.u; return f;
      case NodeKind::SInt: f.k = Found::K::SInt; f.i = n.i; return f;
      case NodeKind::Float: f.k = Found::K::Float; f.f = n.f; return f;
      case NodeKind::String: f.k = Found::K::String; f.s = doc_.str(n); return f;
      case NodeKind::Sequence: f.k = Found::K::Seq; return f;
      case NodeKind::Mapping: f.k = Found::K::Map; return f;
      case NodeKind::Scalar: return resolve_yaml(n);
      default: f.k = Found::K::Null; return f;
    }
  }

  // YAML 1.2 core schema: quoted scalars are strings; plain ones are null,
  // booleans, integers or floats when they read as such; core tags force it.
  Found resolve_yaml(const Node& n) const {
    Found f;
    std::string_view s = doc_.str(n);
    std::string_view tag = doc_.tag(n);
    auto as_string = [&] { f.k = Found::K::String; f.s = s; return f; };
    auto bad = [&](std::string_view expected) {
      f.k = Found::K::Bad;
      f.bad = fmt::format("invalid value: {}, expected {}", describe_string(s), expected);
      return f;
    };
    // The order of the tests decides the type: string tags and untagged quoted scalars leave
    // first, then come null, boolean, integer and float, and text takes what remains.
    if (tag == kTagStr) return as_string();
    if (tag.empty() && n.style != ScalarStyle::Plain) return as_string();
    // A local tag such as "!x" leaves the type open, so the content of a node tagged with a
    // variant name can still be read as a number or boolean. This holds for quoted text as well:
    // under such a tag "12" in quotes is an integer.
    bool any = tag.empty() || (tag.size() > 0 && tag[0] == '!');
    if ((any || tag == kTagNull) && (n.style == ScalarStyle::Plain || !tag.empty()) && yaml_null_text(s)) {
      f.k = Found::K::Null;
      return f;
    }
    if (tag == kTagNull) return bad("null");
    if (any || tag == kTagBool) {
      if (auto b = yaml_bool(s)) {
        f.k = Found::K::Bool;
        f.b = *b;
        return f;
      }
      if (tag == kTagBool) return bad("a boolean");
    }
    if (any || tag == kTagInt || tag == kTagFloat) {
      std::string_view body = s;
      bool neg = false;
      if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
        neg = body[0] == '-';
        body.remove_prefix(1);
      }
      bool overflow = false;
      // 18446744073709551616 is one past the largest 64-bit number, fails here and goes on to
      // yaml_float. Untagged it becomes a float, which an integer key then refuses by its type.
      if (auto m = yaml_magnitude(body, overflow)) {
        if (!neg) {
          f.k = Found::K::UInt;
          f.u = *m;
          if (tag == kTagFloat) { f.k = Found::K::Float; f.f = static_cast<double>(*m); }
          return f;
        }
        if (*m <= (std::uint64_t{1} << 63)) {
          f.k = Found::K::SInt;
          // A magnitude of 2^63 is allowed behind a minus sign. It is written as the smallest
          // int64 directly, since 2^63 itself has no positive int64 form to negate.
          f.i = *m == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(*m);
          // "-0" becomes UInt 0, so that unsigned keys accept it. Under the float tag the next
          // line turns it into -0.0.
          if (*m == 0) { f.k = Found::K::UInt; f.u = 0; }
          if (tag == kTagFloat) { f.k = Found::K::Float; f.f = -static_cast<double>(*m); }
          return f;
        }
      }
      // Leading zeros followed by digits only make text, not a number.
      bool zero_digits = body.size() > 1 && body[0] == '0' && all_digits(body, 10);
      // "007" stays text here, and zero_led_number gives it back to float keys. "00.5" is not
      // digits alone, so it still reads as 0.5.
      if (tag != kTagInt && !zero_digits) {
        if (auto d = yaml_float(s)) {
          f.k = Found::K::Float;
          f.f = *d;
          return f;
        }
      }
      if (tag == kTagInt) return bad("an integer");
      if (tag == kTagFloat) return bad("a float");
    }
    return as_string();
  }

  // ---- scalars -------------------------------------------------------------
  bool read_scalar(NodeId id, ScalarType t, Value& out) {
    bool via;
    if (!deref(id, via)) return false;
    const Node& n = doc_.node(id);
    if (n.kind == NodeKind::Broken) return fail_broken();
    // Outside buffered values a YAML string key keeps the characters of the scalar, so 1.10 stays
    // "1.10". Inside a buffered value this branch is off and resolve decides: the same 1.10 is a
    // float there, and a string alternative refuses it.
    if (t == ScalarType::String && buffered_ == 0 && rules_.yaml) {
      // A YAML text key takes any scalar as written.
      if (n.kind == NodeKind::Scalar) {
        out = Value::string(std::string(doc_.str(n)));
        return true;
      }
      if (n.kind == NodeKind::Empty) {
        out = Value::string({});
        return true;
      }
    }
    Found f = resolve(n);
    return scalar_from(f, n, t, out);
  }

  // Fits a typed value to the scalar asked for. Strings and booleans are not converted from other
  // kinds; integers widen to floats, but a float is not cut down to an integer, even when it is
  // whole.
  bool scalar_from(const Found& f, const Node& n, ScalarType t, Value& out) {
    if (f.k == Found::K::Bad) return fail_type(f, n, "");
    switch (t) {
      case ScalarType::String:
        if (f.k != Found::K::String) return fail_type(f, n, "a string");
        out = Value::string(std::string(f.s));
        return true;
      case ScalarType::Bool:
        if (f.k != Found::K::Bool) return fail_type(f, n, "a boolean");
        out = Value::boolean(f.b);
        return true;
      case ScalarType::U8: return unsigned_from(f, n, 0xff, "u8", out);
      case ScalarType::U16: return unsigned_from(f, n, 0xffff, "u16", out);
      case ScalarType::U32: return unsigned_from(f, n, 0xffffffffu, "u32", out);
      case ScalarType::U64: return unsigned_from(f, n, std::numeric_limits<std::uint64_t>::max(), "u64", out);
      case ScalarType::Usize: return unsigned_from(f, n, std::numeric_limits<std::uint64_t>::max(), "usize", out);
      case ScalarType::I8: return signed_from(f, n, INT8_MIN, INT8_MAX, "i8", out);
      case ScalarType::I16: return signed_from(f, n, INT16_MIN, INT16_MAX, "i16", out);
      case ScalarType::I32: return signed_from(f, n, INT32_MIN, INT32_MAX, "i32", out);
      case ScalarType::I64: return signed_from(f, n, INT64_MIN, INT64_MAX, "i64", out);
      case ScalarType::F32:
      case ScalarType::F64:
      case ScalarType::F32Finite:
      case ScalarType::F64Finite: {
        bool f32 = t == ScalarType::F32 || t == ScalarType::F32Finite;
        bool finite = t == ScalarType::F32Finite || t == ScalarType::F64Finite;
        std::string_view name = f32 ? "f32" : "f64";
        double v;
        if (f.k == Found::K::UInt) v = static_cast<double>(f.u);
        else if (f.k == Found::K::SInt) v = static_cast<double>(f.i);
        else if (f.k == Found::K::Float) v = f.f;
        else if (auto z = zero_led_number(n)) v = *z;
        else return fail_type(f, n, name);
        // Going through f64 could round twice. 2^60 + 2^36 + 1 lies just above the middle of two
        // f32 values and rounds up to 2^60 + 2^37; as an f64 it first loses the 1, lands on the
        // middle and rounds down to 2^60.
        if (f32) {
          // Integers go straight to the nearest f32, not through f64.
          float x = f.k == Found::K::UInt ? static_cast<float>(f.u)
                    : f.k == Found::K::SInt ? static_cast<float>(f.i) : static_cast<float>(v);
          v = static_cast<double>(x);
        }
        // The test comes after narrowing on purpose: 1e39 is finite as an f64 but infinite as an
        // f32, so F32Finite refuses it while plain F32 keeps the infinity.
        if (finite && !std::isfinite(v)) return fail_value(f, n, f32 ? "a finite f32" : "a finite f64");
        out = Value::real(v);
        return true;
      }
    }
    return false;
  }

  // A plain YAML scalar of digits with leading zeros is text for every
  // other type, but a float key reads it as the number it spells.
  std::optional<double> zero_led_number(const Node& n) const {
    // "-007" gives -7 for a float key. "00.5" does not depend on this, since resolve has already
    // made it a float. Quoted, tagged and buffered scalars are left out, so an untagged float
    // alternative does not take "007".
    if (!rules_.yaml || buffered_ != 0 || n.kind != NodeKind::Scalar || n.style != ScalarStyle::Plain || n.tag != 0)
      return std::nullopt;
    std::string_view s = doc_.str(n);
    std::string_view body = !s.empty() && (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
    if (body.size() < 2 || body[0] != '0' || !all_digits(body, 10)) return std::nullopt;
    return std::strtod(std::string(s).c_str(), nullptr);
  }

  // 300 for a u8 is the right kind out of range and becomes "invalid value"; an SInt is refused in
  // the same way whatever its number. Other kinds, floats included, are "invalid type".
  bool unsigned_from(const Found& f, const Node& n, std::uint64_t max, std::string_view name, Value& out) {
    if (f.k == Found::K::UInt) {
      if (f.u > max) return fail_value(f, n, name);
      out = Value::uint(f.u);
      return true;
    }
    if (f.k == Found::K::SInt) return fail_value(f, n, name);
    return fail_type(f, n, name);
  }
  bool signed_from(const Found& f, const Node& n, std::int64_t min, std::int64_t max, std::string_view name, Value& out) {
    if (f.k == Found::K::UInt) {
      // The UInt is compared before the cast, so 200 for an i8 and 9223372036854775808 for an i64
      // are refused and do not wrap to a negative number.
      if (f.u > static_cast<std::uint64_t>(max)) return fail_value(f, n, name);
      out = Value::sint(static_cast<std::int64_t>(f.u));
      return true;
    }
    if (f.k == Found::K::SInt) {
      if (f.i < min || f.i > max) return fail_value(f, n, name);
      out = Value::sint(f.i);
      return true;
    }
    return fail_type(f, n, name);
  }

  // ---- optional values -------------------------------------------------------
  bool read_optional(NodeId id, const TypeDesc& t, Value& out) {
    // Gives Absent for a null and otherwise reads the type. The alias is followed on a copy of the
    // id, and that copy goes to read, so one alias is charged once.
    NodeId target = id;
    bool via;
    if (!deref(target, via)) return false;
    const Node& n = doc_.node(target);
    if (buffered_ == 0 && rules_.yaml) {
      if (n.kind == NodeKind::Empty) { out = Value(); return true; }
      // Just the plain style can mean null here: a quoted "null" goes on to read and is text.
      if (n.kind == NodeKind::Scalar && n.style == ScalarStyle::Plain) {
        std::string_view tag = doc_.tag(n);
        std::string_view s = doc_.str(n);
        if (tag.empty()) {
          if (yaml_null_text(s)) { out = Value(); return true; }
        } else if (tag == kTagNull) {
          // Under the null tag empty text is refused like other text that does not spell null. The
          // failure is raised without a place and then put at the container around the value.
          if (!s.empty() && yaml_null_text(s)) { out = Value(); return true; }
          fail_unplaced(fmt::format("invalid value: {}, expected null", describe_string(s)));
          fix_buffered(target);
          return false;
        }
      }
    } else if (n.kind != NodeKind::Broken && resolve(n).k == Found::K::Null) {
      out = Value();
      return true;
    }
    return read(target, t, out);
  }

  // A null counts as absent for Optional and OptionalDefaulted keys. A Defaulted key written with
  // a null does not get its default: the null goes to the key's type, which may refuse it.
  bool read_field(NodeId id, const FieldDesc& f, Value& out) {
    if (f.presence == Presence::Optional || f.presence == Presence::OptionalDefaulted)
      return read_optional(id, *f.type, out);
    return read(id, *f.type, out);
  }

  // ---- records -------------------------------------------------------------
  static std::string expecting(const RecordDesc& r) {
    if (!r.enum_name.empty()) return fmt::format("struct variant {}::{}", r.enum_name, r.name);
    return fmt::format("struct {}", r.name);
  }

  std::vector<std::string_view> field_names(const RecordDesc& r) const {
    std::vector<std::string_view> names;
    names.reserve(r.fields.size());
    for (const auto& f : r.fields) names.push_back(f.name);
    return names;
  }

  int field_index(const RecordDesc& r, std::string_view key) const {
    for (std::size_t k = 0; k < r.fields.size(); ++k)
      if (r.fields[k].name.size() == key.size() && r.fields[k].name == key) return static_cast<int>(k);
    return -1;
  }

  static Value default_for(const FieldDesc& f) { return field_default(f); }

  // Takes a mapping, or a sequence when the record is positional; YAML allows the sequence only
  // inside a buffered value. An empty YAML value reads as a mapping without entries, so defaults
  // are filled in and a Required key is reported as missing.
  bool read_record(NodeId id, const RecordDesc& r, Value& out) {
    bool via;
    if (!deref(id, via)) return false;
    const Node& n = doc_.node(id);
    if (n.kind == NodeKind::Broken) return fail_broken();
    if (n.kind == NodeKind::Mapping) return record_from_map(n, kNoSkip, r, out);
    if (n.kind == NodeKind::Sequence && r.positional && (buffered_ != 0 || rules_.positional_direct))
      return record_from_seq(n, 0, r, out);
    if (buffered_ == 0 && rules_.yaml &&
        (n.kind == NodeKind::Empty ||
         (n.kind == NodeKind::Scalar && n.style == ScalarStyle::Plain && n.count == 0)))
      return record_from_map(n, kNoSkip, r, out);
    return fail_type(resolve(n), n, expecting(r));
  }

  // Entry indexes are 32-bit and stay below the entry count, so none of them can equal this value.
  static constexpr std::uint32_t kNoSkip = 0xffffffffu;

  // Map form over the entries of `n` (none when it is not a mapping), the
  // entry `skip` left out (a tag already taken).
  bool record_from_map(const Node& n, std::uint32_t skip, const RecordDesc& r, Value& out) {
    // An empty YAML value also comes through here and opens no container, so a level is taken for
    // a real mapping alone.
    std::optional<Level> level;
    if (n.kind == NodeKind::Mapping) {
      level.emplace(*this, n);
      if (!level->ok) return false;
    }
    const std::size_t nf = r.fields.size();
    Value rec = Value::record(nf);
    // Keys seen so far: inline for the usual record size.
    char seen_inline[64] = {};
    // Records of more than 64 fields need heap storage for the marks; for the rest this vector
    // stays empty.
    std::vector<char> seen_heap(nf > 64 ? nf : 0, 0);
    char* seen = nf > 64 ? seen_heap.data() : seen_inline;
    std::vector<std::pair<std::string, Value>> extra;
    std::uint32_t entries = n.kind == NodeKind::Mapping ? Document::length(n) : 0;
    for (std::uint32_t e = 0; e < entries; ++e) {
      if (e == skip) continue;
      NodeId kid = doc_.child(n, 2 * e);
      NodeId vid = doc_.child(n, 2 * e + 1);
      bool via;
      if (!deref(kid, via)) return false;
      const Node& kn = doc_.node(kid);
      if (kn.kind == NodeKind::Broken) return fail_broken_key();
      int idx = -1;
      bool have_text = false;
      std::string_view text;
      // YAML keys are looked up by their raw characters, so the keys 1 and true match fields named
      // "1" and "true". Other sources, and buffered YAML, go through resolve and need a string.
      if (buffered_ == 0 && rules_.yaml) {
        if (kn.kind != NodeKind::Scalar) {
          std::size_t ydepth = path_.size();
          PathGuard g(*this, unknown_seg());
          return fail_at(fmt::format("invalid type: {}, expected field identifier", describe(resolve(kn))), kn,
                         Where::Start, ydepth);
        }
        text = doc_.str(kn);
        have_text = true;
      } else {
        Found kf = resolve(kn);
        if (kf.k == Found::K::String) {
          text = kf.s;
          have_text = true;
        } else if (kf.k == Found::K::UInt && buffered_ != 0) {
          // Inside a buffered value an integer key picks a field by its place: with three fields,
          // 1 is the second and 3 is out of range. A lenient record ignores an index out of range.
          if (kf.u >= nf) {
            if (r.lenient) continue;
            return fail_value(kf, kn, fmt::format("field index 0 <= i < {}", nf));
          }
          idx = static_cast<int>(kf.u);
        } else {
          return fail_type(kf, kn, "field identifier");
        }
      }
      if (have_text) {
        idx = field_index(r, text);
        if (idx < 0) {
          if (!r.lenient) {
            // Taken before the guard adds the unknown key, so that the YAML prefix ends at the
            // record while the document path includes the key.
            std::size_t ydepth = path_.size();
            PathGuard g(*this, key_seg(text));
            if (nf == 0) return fail_at(fmt::format("unknown field `{}`, there are no fields", text), kn, Where::End, ydepth);
            auto names = field_names(r);
            return fail_at(fmt::format("unknown field `{}`, expected {}", text, name_list(names)), kn, Where::End, ydepth);
          }
          const Node& vn = doc_.node(vid);
          // The flag says that the text broke before the value began, so the failure is raised
          // before the key goes onto the path.
          if (vn.kind == NodeKind::Broken && (vn.flags & kBeforeValue)) return fail_broken();
          PathGuard g(*this, key_seg(text));
          // An unknown key of a lenient record is either kept as a free-form value or skipped.
          // Skipping still reports malformed text and spent budgets inside the value.
          if (r.keep_extra) {
            Value v;
            if (!read_any(vid, v)) return false;
            extra.emplace_back(std::string(text), std::move(v));
            continue;
          }
          if (!skip_value(vid)) return false;
          continue;
        }
      }
      // Tested before the second value is read, so a fault inside that value is not what gets
      // reported. A key given once by name and once by index counts as repeated too.
      if (seen[static_cast<std::size_t>(idx)]) {
        const Node& at = (doc_.format == TextFormat::Yaml) ? n : kn;
        return fail_at(fmt::format("duplicate field `{}`", r.fields[static_cast<std::size_t>(idx)].name), at, Where::End);
      }
      const Node& vn = doc_.node(vid);
      if (vn.kind == NodeKind::Broken && (vn.flags & kBeforeValue)) return fail_broken();
      {
        PathGuard g(*this, have_text ? key_seg(text) : unknown_seg());
        if (!read_field(vid, r.fields[static_cast<std::size_t>(idx)], rec.items[static_cast<std::size_t>(idx)])) return false;
      }
      // Marked after the value has been read; fields without a mark are filled in by the loop
      // below.
      seen[static_cast<std::size_t>(idx)] = 1;
    }
    // The record-wide default is built once at most, when the first missing key is met, and copied
    // item by item. It must therefore hold its items in field order. With it even a missing
    // Required key is filled in and not reported.
    std::optional<Value> whole;
    for (std::size_t k = 0; k < nf; ++k) {
      if (seen[k]) continue;
      const FieldDesc& f = r.fields[k];
      if (r.record_default) {
        if (!whole) whole = r.record_default();
        rec.items[k] = whole->items[k];
        continue;
      }
      // Fields are visited in descriptor order, so when several Required keys are missing the
      // first one declared is named.
      switch (f.presence) {
        case Presence::Required:
          return fail_at(fmt::format("missing field `{}`", f.name), n, Where::End);
        case Presence::Optional:
        case Presence::OptionalDefaulted:
          rec.items[k] = Value();
          break;
        case Presence::Defaulted:
          rec.items[k] = default_for(f);
          break;
      }
    }
    // Extra keys travel as one map after the declared fields. It is appended even when there were
    // none, so code that indexes the record can count on it in this map form.
    if (r.keep_extra) rec.items.push_back(in_document_order(std::move(extra)));
    out = std::move(rec);
    return true;
  }

  // Positional form over the elements of `n` from `begin`.
  bool record_from_seq(const Node& n, std::uint32_t begin, const RecordDesc& r, Value& out) {
    // Element begin + k fills field k. begin is 1 when the first element was the tag of an
    // enumeration, so element 1 then fills field 0.
    Level level(*this, n);
    if (!level.ok) return false;
    const std::size_t nf = r.fields.size();
    const std::uint32_t total = n.count;
    Value rec = Value::record(nf);
    std::optional<Value> whole;
    for (std::size_t k = 0; k < nf; ++k) {
      std::uint32_t pos = begin + static_cast<std::uint32_t>(k);
      if (pos < total) {
        NodeId el = doc_.child(n, pos);
        const Node& en = doc_.node(el);
        if (en.kind == NodeKind::Broken && (en.flags & kBeforeValue)) return fail_broken();
        PathGuard g(*this, index_seg(k));
        if (!read_field(el, r.fields[k], rec.items[k])) return false;
        continue;
      }
      const FieldDesc& f = r.fields[k];
      if (r.record_default) {
        if (!whole) whole = r.record_default();
        rec.items[k] = whole->items[k];
        continue;
      }
      switch (f.presence) {
        // An Optional field may not be left out here, unlike in the map form: without a record
        // default an array can stop early only where the remaining fields are Defaulted or
        // OptionalDefaulted. k equals the number of elements given, so two elements for three
        // Required fields report length 2.
        case Presence::Required:
        case Presence::Optional:
          return fail_at(fmt::format("invalid length {}, expected {}", k, with_elements(expecting(r), nf)), n, Where::End);
        case Presence::OptionalDefaulted:
          rec.items[k] = Value();
          break;
        case Presence::Defaulted:
          rec.items[k] = default_for(f);
          break;
      }
    }
    // begin is not above total, since read_tagged refuses an empty sequence before it sets begin
    // to 1; the unsigned subtraction relies on that. The fields have been read by now, so a bad
    // element is reported ahead of a surplus one.
    std::uint32_t given = total - begin;
    if (given > nf) {
      // Inside a buffered value (a variant's fields) the count is named, from
      // any source; a record read straight from a value tree names none.
      if (buffered_ != 0)
        return fail_at(fmt::format("invalid length {}, expected {}", given, elements_in_sequence(nf)), n, Where::End);
      if (rules_.fewer_elements)
        return fail_at(fmt::format("invalid length {}, expected fewer elements in array", given), n, Where::End);
      const Node& next = doc_.node(doc_.child(n, begin + static_cast<std::uint32_t>(nf)));
      if (next.kind == NodeKind::Broken) {
        std::string_view m = doc_.broken->message;
        // These two messages describe the end of the array itself and are passed on as they are;
        // other breaks become trailing characters. The comparison is by exact text, so the wording
        // in the JSON loader has to stay in step.
        if (m == "trailing comma" || m == "EOF while parsing a list") return fail_broken();
        return fail_reader("trailing characters", next.start, true);
      }
      return fail_reader("trailing characters", Mark{next.start.line, next.start.column + 1}, true);
    }
    out = std::move(rec);
    return true;
  }

  // ---- lists and maps ---------------------------------------------------------
  bool yaml_empty_value(const Node& n) const {
    // In YAML a key with nothing after it gives an empty list or map. Inside a buffered value this
    // is off, and the null is refused as the wrong type.
    return buffered_ == 0 && rules_.yaml &&
           (n.kind == NodeKind::Empty || (n.kind == NodeKind::Scalar && n.style == ScalarStyle::Plain && n.count == 0));
  }

  // True when `v` is an alternative holding a number or a boolean, which a
  // packed list keeps as a word and a tag.
  static bool packs(const Value& v) {
    // A packed element takes one character in s for its alternative and kind together, made by
    // packed_tag, which is why alternatives numbered 16 and up are not packed.
    if (v.kind != ValueKind::Variant || v.items.size() != 1 || v.variant >= 16) return false;
    const ValueKind p = v.items[0].kind;
    return p == ValueKind::Bool || p == ValueKind::UInt || p == ValueKind::SInt || p == ValueKind::Float;
  }

  // The elements of a packed list as a List, once one element does not fit.
  static void unpack(Value& packed, Value& list) {
    // Nothing happens when no element was packed yet. The extra place reserved is for the element
    // that did not fit, and resetting packed to Absent makes read_list return the plain list.
    if (packed.kind != ValueKind::Packed) return;
    list.items.reserve(packed.words.size() + 1);
    for (std::size_t k = 0; k < packed.words.size(); ++k) list.items.push_back(packed.list_item(k));
    packed = Value();
  }

  bool read_list(NodeId id, const TypeDesc& elem, Value& out, bool as_set, bool pack = false) {
    bool via;
    if (!deref(id, via)) return false;
    const Node& n = doc_.node(id);
    if (n.kind == NodeKind::Broken) return fail_broken();
    if (yaml_empty_value(n)) {
      out = Value::list();
      return true;
    }
    if (n.kind != NodeKind::Sequence) return fail_type(resolve(n), n, "a sequence");
    Level level(*this, n);
    if (!level.ok) return false;
    Value list = Value::list();
    // Packed while every element so far packs; the first that does not
    // (a text) turns the list back into Values.
    Value packed;
    // The count comes from the document, so the memory set aside in advance stops at 4096
    // elements; longer lists grow as they are read.
    if (!pack) list.items.reserve(std::min<std::uint32_t>(n.count, 4096));
    for (std::uint32_t k = 0; k < n.count; ++k) {
      NodeId el = doc_.child(n, k);
      const Node& en = doc_.node(el);
      if (en.kind == NodeKind::Broken && (en.flags & kBeforeValue)) return fail_broken();
      PathGuard g(*this, index_seg(k));
      if (!pack) {
        list.items.emplace_back();
        if (!read(el, elem, list.items.back())) return false;
        continue;
      }
      Value item;
      if (!read(el, elem, item)) return false;
      if (packs(item)) {
        // Packing starts with the first element that packs, so an empty list leaves packed Absent
        // and comes out as an ordinary empty List.
        if (packed.kind == ValueKind::Absent) {
          packed.kind = ValueKind::Packed;
          packed.words.reserve(n.count);
          packed.s.reserve(n.count);
        }
        packed.words.push_back(Value::word_of(item.items[0]));
        packed.s.push_back(Value::packed_tag(item.variant, item.items[0].kind));
      } else {
        // After three numbers and a text, the three are rebuilt as Values, the text follows them,
        // and with pack off the later elements go straight into the list. The order of the
        // document is kept.
        unpack(packed, list);
        pack = false;
        list.items.push_back(std::move(item));
      }
    }
    if (packed.kind == ValueKind::Packed) {
      out = std::move(packed);
      return true;
    }
    // Sorting puts equal texts side by side, which unique needs: "b", "a", "b" becomes "a", "b".
    // Repeated members are merged without a failure.
    if (as_set) {
      std::sort(list.items.begin(), list.items.end(), [](const Value& a, const Value& b) { return a.s < b.s; });
      list.items.erase(std::unique(list.items.begin(), list.items.end(),
                                   [](const Value& a, const Value& b) { return a.s == b.s; }),
                       list.items.end());
    }
    out = std::move(list);
    return true;
  }

  // A repeated key is no failure here, unlike in a record. Each value is still read, so a fault in
  // one that a later entry replaces is reported all the same.
  bool read_map(NodeId id, const TypeDesc& elem, Value& out, bool document_order = false) {
    bool via;
    if (!deref(id, via)) return false;
    const Node& n = doc_.node(id);
    if (n.kind == NodeKind::Broken) return fail_broken();
    if (yaml_empty_value(n)) {
      out = Value::map();
      return true;
    }
    if (n.kind != NodeKind::Mapping) return fail_type(resolve(n), n, "a map");
    Level level(*this, n);
    if (!level.ok) return false;
    std::vector<std::pair<std::string, Value>> entries;
    for (std::uint32_t e = 0; e < Document::length(n); ++e) {
      NodeId kid = doc_.child(n, 2 * e);
      NodeId vid = doc_.child(n, 2 * e + 1);
      Value key;
      if (doc_.node(kid).kind == NodeKind::Broken) return fail_broken_key();
      if (!read_scalar(kid, ScalarType::String, key)) return false;
      const Node& vn = doc_.node(vid);
      if (vn.kind == NodeKind::Broken && (vn.flags & kBeforeValue)) return fail_broken();
      // read_scalar has charged the key's aliases already, so they are followed without counting
      // to get the text for the path.
      PathGuard g(*this, key_seg(doc_.str(deref_plain(kid))));
      Value v;
      if (!read(vid, elem, v)) return false;
      entries.emplace_back(std::move(key.s), std::move(v));
    }
    if (document_order) {
      out = in_document_order(std::move(entries));
      return true;
    }
    // Ordered by key; of two equal keys the later stays.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Value m = Value::map();
    for (std::size_t k = 0; k < entries.size(); ++k) {
      // The stable sort keeps equal keys in document order, so the last of a run is the later
      // entry: a=1, b=2, a=3 is sorted to a=1, a=3, b=2, and a=1 is dropped.
      if (k + 1 < entries.size() && entries[k + 1].first == entries[k].first) continue;
      m.keys.push_back(std::move(entries[k].first));
      m.items.push_back(std::move(entries[k].second));
    }
    out = std::move(m);
    return true;
  }

  // Entries in document order; a repeated key keeps its first place and
  // takes its last value.
  static Value in_document_order(std::vector<std::pair<std::string, Value>> entries) {
    Value m = Value::map();
    for (auto& [key, v] : entries) {
      // Each key is searched for among those before it, so the work grows with the square of the
      // number of keys.
      auto at = std::find(m.keys.begin(), m.keys.end(), key);
      if (at != m.keys.end()) {
        // a=1, b=2, a=3 gives a=3, b=2: the value is replaced where the key first stood.
        m.items[static_cast<std::size_t>(at - m.keys.begin())] = std::move(v);
        continue;
      }
      m.keys.push_back(std::move(key));
      m.items.push_back(std::move(v));
    }
    return m;
  }

  // Any value as it stands: null as Absent, objects in document order.
  bool read_any(NodeId id, Value& out) {
    // Recurses with the same levels, guards and alias budget as typed reading, so a free-form part
    // is bound by the same limits.
    bool via;
    if (!deref(id, via)) return false;
    const Node& n = doc_.node(id);
    if (n.kind == NodeKind::Broken) return fail_broken();
    if (n.kind == NodeKind::Sequence) {
      Level level(*this, n);
      if (!level.ok) return false;
      Value list = Value::list();
      for (std::uint32_t k = 0; k < n.count; ++k) {
        NodeId el = doc_.child(n, k);
        const Node& en = doc_.node(el);
        if (en.kind == NodeKind::Broken && (en.flags & kBeforeValue)) return fail_broken();
        PathGuard g(*this, index_seg(k));
        list.items.emplace_back();
        if (!read_any(el, list.items.back())) return false;
      }
      out = std::move(list);
      return true;
    }
    if (n.kind == NodeKind::Mapping) {
      Level level(*this, n);
      if (!level.ok) return false;
      std::vector<std::pair<std::string, Value>> entries;
      for (std::uint32_t e = 0; e < Document::length(n); ++e) {
        NodeId kid = doc_.child(n, 2 * e);
        NodeId vid = doc_.child(n, 2 * e + 1);
        Value key;
        if (doc_.node(kid).kind == NodeKind::Broken) return fail_broken_key();
        if (!read_scalar(kid, ScalarType::String, key)) return false;
        const Node& vn = doc_.node(vid);
        if (vn.kind == NodeKind::Broken && (vn.flags & kBeforeValue)) return fail_broken();
        PathGuard g(*this, key_seg(doc_.str(deref_plain(kid))));
        Value v;
        if (!read_any(vid, v)) return false;
        entries.emplace_back(std::move(key.s), std::move(v));
      }
      out = in_document_order(std::move(entries));
      return true;
    }
    // YAML typing applies in free-form values: 1.10 becomes the number 1.1 and "007" stays text.
    Found f = resolve(n);
    switch (f.k) {
      case Found::K::Null: out = Value(); return true;
      case Found::K::Bool: out = Value::boolean(f.b); return true;
      case Found::K::UInt: out = Value::uint(f.u); return true;
      case Found::K::SInt: out = Value::sint(f.i); return true;
      case Found::K::Float: out = Value::real(f.f); return true;
      case Found::K::String: out = Value::string(std::string(f.s)); return true;
      default: return fail_type(f, n, "any value");
    }
  }

  // ---- skipping and capturing ----------------------------------------------
  // Reads a value of any form and drops it. Outside buffered values this is
  // where a malformed part, the nesting budget and the alias budget of a
  // skipped value are still enforced; a value already checked is not walked.
  // With `capture`, the value is being taken whole for an enumeration, which
  // cannot hold a value that a YAML tag names as a variant.
  bool skip_value(NodeId id, bool capture = false) {
    // A buffered value was walked when it was captured, so there is nothing left to check.
    if (buffered_ != 0) return true;
    bool via;
    if (!deref(id, via)) return false;
    const Node& n = doc_.node(id);
    if (n.kind == NodeKind::Broken) return fail_broken();
    if (capture && local_tag(n))
      return fail_at("untagged and internally tagged enums do not support enum input", n, Where::Start);
    if (n.kind != NodeKind::Sequence && n.kind != NodeKind::Mapping) return true;
    Level level(*this, n);
    if (!level.ok) return false;
    // The tree below is walked when it holds a broken part or an alias, when its height could
    // exceed the nesting budget, or when a YAML capture has to look for local tags. open_ already
    // includes this container at this point.
    bool needs_walk = (n.flags & (kHasBroken | kHasAlias)) || (capture && rules_.yaml) ||
                      open_ + static_cast<int>(n.height) > rules_.max_open;
    if (!needs_walk) return true;
    if (n.kind == NodeKind::Sequence) {
      for (std::uint32_t k = 0; k < n.count; ++k) {
        NodeId el = doc_.child(n, k);
        const Node& en = doc_.node(el);
        if (en.kind == NodeKind::Broken && (en.flags & kBeforeValue)) return fail_broken();
        // Only a capture records where inside the value a failure lies.
        std::optional<PathGuard> g;
        if (capture) g.emplace(*this, index_seg(k));
        if (!skip_value(el, capture)) return false;
      }
      return true;
    }
    for (std::uint32_t e = 0; e < Document::length(n); ++e) {
      NodeId kid = doc_.child(n, 2 * e);
      NodeId vid = doc_.child(n, 2 * e + 1);
      // Keys are checked as well, since a YAML key can be an alias or a container of its own.
      if (!skip_value(kid, capture)) return false;
      const Node& vn = doc_.node(vid);
      if (vn.kind == NodeKind::Broken && (vn.flags & kBeforeValue)) return fail_broken();
      std::optional<PathGuard> g;
      if (capture) g.emplace(*this, key_segment_of(kid));
      if (!skip_value(vid, capture)) return false;
    }
    return true;
  }

  // Core tags arrive in their full "tag:" form, so a leading "!" marks a tag of the document's
  // own. A bare "!" counts too.
  bool local_tag(const Node& n) const {
    std::string_view t = doc_.tag(n);
    return !t.empty() && t[0] == '!';
  }

  Seg key_segment_of(NodeId kid) const {
    while (doc_.node(kid).kind == NodeKind::Alias) kid = doc_.node(kid).first;
    const Node& k = doc_.node(kid);
    if (k.kind == NodeKind::String || k.kind == NodeKind::Scalar) return key_seg(doc_.str(k));
    return unknown_seg();
  }

  std::optional<std::string_view> direct_key_text(const Node& k) const {
    if (k.kind == NodeKind::String) return doc_.str(k);
    if (k.kind == NodeKind::Scalar) {
      Found f = resolve_yaml(k);
      if (f.k == Found::K::String) return doc_.str(k);
    }
    return std::nullopt;
  }

  // ---- enumerations --------------------------------------------------------
  bool read_enum(NodeId id, const EnumDesc& e, Value& out) {
    switch (e.kind) {
      case EnumKind::Unit:
      case EnumKind::ExternallyTagged: return read_external(id, e, out);
      case EnumKind::InternallyTagged: return read_tagged(id, e, out);
      case EnumKind::Untagged: return read_untagged(id, e, out);
    }
    return false;
  }

  std::vector<std::string_view> spellings(const EnumDesc& e) const {
    std::vector<std::string_view> names;
    for (const auto& v : e.variants) names.push_back(v.spelling);
    return names;
  }

  // Variant by name; fails with the unknown-variant message.
  bool identify(const EnumDesc& e, std::string_view name, const Node& at, Where w, std::uint32_t& index) {
    // Names are compared exactly, letter case included. The index is the place in e.variants and
    // becomes the number stored in the Value, so changing the order of the variants changes what
    // is stored.
    for (std::size_t k = 0; k < e.variants.size(); ++k) {
      if (e.variants[k].spelling == name) {
        index = static_cast<std::uint32_t>(k);
        return true;
      }
    }
    if (e.variants.empty()) return fail_at(fmt::format("unknown variant `{}`, there are no variants", name), at, w);
    auto names = spellings(e);
    return fail_at(fmt::format("unknown variant `{}`, expected {}", name, name_list(names)), at, w);
  }

  // A variant named inside a buffered value: text, or an index.
  bool identify_buffered(const EnumDesc& e, const Node& n, std::uint32_t& index) {
    // A number is accepted as a variant here, counted from 0 in the order of e.variants. Outside
    // buffered values variants are found by name alone.
    Found f = resolve(n);
    if (f.k == Found::K::String) return identify(e, f.s, n, Where::End, index);
    if (f.k == Found::K::UInt) {
      if (f.u >= e.variants.size())
        return fail_value(f, n, fmt::format("variant index 0 <= i < {}", e.variants.size()));
      index = static_cast<std::uint32_t>(f.u);
      return true;
    }
    return fail_type(f, n, "variant identifier");
  }

  // Payload of a variant of an externally tagged enumeration, and what a
  // variant named without one is refused with.
  static bool has_payload(const VariantDesc& v) { return v.type != nullptr || v.record != nullptr; }
  static std::string_view payload_kind(const VariantDesc& v) { return v.record ? "struct variant" : "newtype variant"; }

  // Needs a variant with a payload and an out that already holds the variant without data; the
  // payload is appended as its item. When both are set, the record description goes before the
  // type.
  bool read_payload(NodeId id, const VariantDesc& v, Value& out) {
    Value payload;
    if (!(v.record ? read_record(id, *v.record, payload) : read(id, *v.type, payload))) return false;
    out.items.push_back(std::move(payload));
    return true;
  }

  // A variant named by a YAML tag: the node itself is its content, so a
  // content that is again an enumeration can only be a plain name.
  bool read_tagged_content(NodeId id, const EnumDesc& e, std::uint32_t index, Value& out) {
    const VariantDesc& v = e.variants[index];
    const Node& n = doc_.node(id);
    if (v.type && v.type->kind == TypeKind::Enum) {
      const EnumDesc& inner = *v.type->enumeration;
      std::uint32_t k = 0;
      // The tag is used up by the outer variant, so the text of the node is all that can name an
      // inner one. It has to be a scalar with text, and the inner enumeration has to consist of
      // plain names.
      bool plain_name = n.kind == NodeKind::Scalar && n.count > 0 && inner.kind == EnumKind::Unit;
      if (!plain_name)
        return fail_at(fmt::format("deserializing nested enum in {}::{} from YAML is not supported yet", e.name,
                                   v.spelling),
                       n, Where::Start);
      if (!identify(inner, doc_.str(n), n, Where::Start, k)) return false;
      out.items.push_back(Value::unit_variant(k));
      return true;
    }
    return read_payload(id, v, out);
  }

  // Text enumerations and externally tagged ones: a variant without data is
  // its name; a variant with data is the name keyed to its data (a one-key
  // object or map) or, in YAML, a node tagged with "!" and the name.
  bool read_external(NodeId id, const EnumDesc& e, Value& out) {
    bool via;
    if (!deref(id, via)) return false;
    const Node& n = doc_.node(id);
    if (n.kind == NodeKind::Broken) return fail_broken();
    std::uint32_t index = 0;
    // Finishes a variant given by its name alone, which is right for one without data and a
    // failure for one that needs it. The document path then ends in the variant name, while the
    // YAML prefix stops before it.
    auto named_only = [&](const Node& at, Where w) {
      const VariantDesc& v = e.variants[index];
      if (has_payload(v)) {
        std::size_t ydepth = path_.size();
        PathGuard g(*this, variant_seg(v.spelling));
        std::string msg = fmt::format("invalid type: unit variant, expected {}", payload_kind(v));
        if (rules_.yaml || buffered_ != 0) return fail_at(std::move(msg), at, w, ydepth);
        // The JSON reader names the variant before it knows the data is
        // missing; the container around places the failure.
        fail_unplaced(std::move(msg));
        fix_buffered(id);
        return false;
      }
      out = Value::unit_variant(index);
      return true;
    };
    if (buffered_ != 0) {
      Found f = resolve(n);
      if (f.k == Found::K::String) return identify(e, f.s, n, Where::End, index) && named_only(n, Where::End);
      if (f.k != Found::K::Map) return fail_type(f, n, "string or map");
      // From a buffered value the object has to hold exactly one key, and its aliases are followed
      // without counting because the capture has charged them.
      if (Document::length(n) != 1) return fail_value(f, n, "map with a single key");
      const Node& kn = deref_plain(doc_.child(n, 0));
      if (!identify_buffered(e, kn, index)) return false;
      out = Value::unit_variant(index);
      if (has_payload(e.variants[index])) return read_payload(doc_.child(n, 1), e.variants[index], out);
      const Node& vn = deref_plain(doc_.child(n, 1));
      Found vf = resolve(vn);
      // The fields of a tagged variant take an empty map for unit as well as
      // null, from any source; an untagged alternative takes null only.
      bool empty_map = vf.k == Found::K::Map && vn.count == 0 && owned_content_;
      if (vf.k != Found::K::Null && !empty_map) return fail_type(vf, vn, "unit");
      return true;
    }
    if (rules_.yaml) {
      // An absent YAML value is not treated as a variant name; it is worded as text that ended too
      // early, without a position.
      if (n.kind == NodeKind::Empty) return fail_reader("EOF while parsing a value", {}, false);
      if (local_tag(n)) {
        std::string_view tag = doc_.tag(n);
        std::string_view name = tag == "!" ? tag : tag.substr(1);
        out = Value::unit_variant(0);
        // A tag naming a variant with data takes the node itself as that data. An unknown name or
        // a variant without data goes on to the code below.
        if (has_payload_named(e, name, index)) {
          out.variant = index;
          PathGuard g(*this, variant_seg(e.variants[index].spelling));
          return read_tagged_content(id, e, index, out);
        }
        // A variant named by a tag is identified once the node is taken, so
        // its failures are placed by the container around it.
        ++buffered_;
        // buffered_ is raised so that fail_at leaves the position open. It has to be lowered again
        // before fix_buffered, which does nothing while the count is above zero.
        bool ok = identify(e, name, n, Where::Start, index);
        // Behind the tag of a variant without data only a plain null spelling is accepted, such as
        // "~"; a quoted one is refused.
        bool unit = n.kind == NodeKind::Scalar && n.style == ScalarStyle::Plain && yaml_null_text(doc_.str(n));
        if (ok && !unit) ok = fail_type(resolve(n), n, "unit");
        --buffered_;
        if (!ok) {
          fix_buffered(id);
          return false;
        }
        out = Value::unit_variant(index);
        return true;
      }
      if (n.kind == NodeKind::Scalar) return identify(e, doc_.str(n), n, Where::Start, index) && named_only(n, Where::Start);
      // YAML has no one-key map form here: data is attached by a tag, and a mapping without a
      // local tag is refused.
      return fail_type(resolve(n), n, "a YAML tag starting with '!'");
    }
    // JSON text and in-memory values: a string, or an object with one key.
    if (n.kind == NodeKind::String) return identify(e, doc_.str(n), n, Where::End, index) && named_only(n, Where::End);
    if (rules_.value_enums) {
      // In-memory values are checked for exactly one key up front, so the empty object and the
      // second key handled below come from JSON text.
      if (n.kind != NodeKind::Mapping) return fail_type(resolve(n), n, "string or map");
      if (Document::length(n) != 1) return fail_value(resolve(n), n, "map with a single key");
    }
    if (n.kind == NodeKind::Mapping) {
      Level level(*this, n);
      if (!level.ok) return false;
      if (n.count == 0) return fail_at("expected value", n, Where::End);
      const Node& kn = doc_.node(doc_.child(n, 0));
      if (kn.kind == NodeKind::Broken) return fail_broken();
      std::string_view name = doc_.str(kn);
      if (!identify(e, name, kn, Where::End, index)) return false;
      NodeId vid = doc_.child(n, 1);
      const Node& vn = doc_.node(vid);
      if (vn.kind == NodeKind::Broken) return fail_broken();
      out = Value::unit_variant(index);
      {
        // The variant name goes onto the document path while its data is read, so a failure inside
        // the data names the variant.
        PathGuard g(*this, variant_seg(e.variants[index].spelling));
        if (has_payload(e.variants[index])) {
          if (!read_payload(vid, e.variants[index], out)) return false;
        } else if (vn.kind != NodeKind::Null) {
          return fail_type(resolve(vn), vn, "unit");
        }
      }
      // A second key is looked at after the first variant has been read, so a fault in that
      // variant's data is reported first. If the text ended where the second key should start, the
      // message says so; otherwise the failure is placed at the comma.
      if (Document::length(n) > 1) {
        const Node& k2 = doc_.node(doc_.child(n, 2));
        if (k2.kind == NodeKind::Broken && (k2.flags & kAtEnd)) return fail_reader("EOF while parsing an object", k2.start, true);
        return fail_reader("expected value", doc_.comma_mark(vid), true);
      }
      return true;
    }
    // Reached by JSON numbers, booleans, null and arrays, which can name no variant.
    return fail_at("expected value", n, Where::Peek);
  }

  // False both for an unknown name, with index untouched, and for a variant without data. The
  // caller tells the two apart afterwards through identify.
  bool has_payload_named(const EnumDesc& e, std::string_view name, std::uint32_t& index) const {
    for (std::size_t k = 0; k < e.variants.size(); ++k) {
      if (e.variants[k].spelling == name) {
        index = static_cast<std::uint32_t>(k);
        return has_payload(e.variants[k]);
      }
    }
    return false;
  }

  // Follows aliases without charging the budget. It is meant for nodes whose aliases deref has
  // counted before, in a capture or in the read just ahead.
  const Node& deref_plain(NodeId id) const {
    while (doc_.node(id).kind == NodeKind::Alias) id = doc_.node(id).first;
    return doc_.node(id);
  }

  // The tag of a tagged value read from the text.
  bool tag_from_text(const EnumDesc& e, NodeId vid, std::uint32_t& index) {
    // In YAML the raw text of the scalar is compared with the variant names, so quoted and plain
    // spellings are the same here.
    bool via;
    if (!deref(vid, via)) return false;
    const Node& v = doc_.node(vid);
    if (v.kind == NodeKind::Broken) return fail_broken();
    if (rules_.yaml) {
      if (v.kind == NodeKind::Scalar) return identify(e, doc_.str(v), v, Where::Start, index);
      return fail_type(resolve(v), v, "variant identifier");
    }
    if (v.kind == NodeKind::String) return identify(e, doc_.str(v), v, Where::End, index);
    return fail_type(resolve(v), v, "variant identifier");
  }

  // Works in two passes when read from the text: the first finds the tag and checks the rest, the
  // second reads the fields for the variant found. That is what lets the tag stand anywhere in a
  // mapping. In a sequence it has to be the first element.
  bool read_tagged(NodeId id, const EnumDesc& e, Value& out) {
    bool via;
    if (!deref(id, via)) return false;
    const Node& n = doc_.node(id);
    if (n.kind == NodeKind::Broken) return fail_broken();
    const std::string expecting_text = fmt::format("internally tagged enum {}", e.name);
    std::uint32_t index = 0;
    std::uint32_t skip = kNoSkip;
    std::uint32_t begin = 0;
    if (buffered_ == 0 && rules_.yaml && local_tag(n)) {
      Found f;
      f.k = Found::K::Enum;
      return fail_type(f, n, expecting_text);
    }
    if (buffered_ == 0) {
      // Capture: the tag is taken out as it is met, everything else is
      // checked as any value read from the text would be.
      if (n.kind == NodeKind::Mapping) {
        // This level closes with its block, before the second pass, so that fix_buffered finds the
        // container around the enumeration and not this mapping.
        Level level(*this, n);
        if (!level.ok) return false;
        for (std::uint32_t k = 0; k < Document::length(n); ++k) {
          NodeId kid = doc_.child(n, 2 * k);
          NodeId vid = doc_.child(n, 2 * k + 1);
          bool kvia;
          if (!deref(kid, kvia)) return false;
          const Node& kn = doc_.node(kid);
          if (kn.kind == NodeKind::Broken) return fail_broken_key();
          auto text = direct_key_text(kn);
          if (!text && kn.kind == NodeKind::Scalar) text = doc_.str(kn);
          // The tag key is compared by its text, also for a YAML key that would otherwise be typed
          // as a number or boolean.
          bool is_tag = text && *text == e.tag_key;
          const Node& vn = doc_.node(vid);
          if (is_tag && skip != kNoSkip) {
            const Node& at = doc_.format == TextFormat::Yaml ? n : kn;
            return fail_at(fmt::format("duplicate field `{}`", e.tag_key), at, Where::End);
          }
          if (vn.kind == NodeKind::Broken && (vn.flags & kBeforeValue)) return fail_broken();
          if (is_tag) {
            PathGuard g(*this, key_seg(e.tag_key));
            if (!tag_from_text(e, vid, index)) return false;
            // Remembers the entry so that the second pass leaves it out; otherwise a strict record
            // would refuse the tag as an unknown field.
            skip = k;
            continue;
          }
          // Other entries are only checked for now, as the tag that decides their types may still
          // follow.
          if (!skip_value(kid, true)) return false;
          PathGuard g(*this, text ? key_seg(*text) : unknown_seg());
          if (!skip_value(vid, true)) return false;
        }
        if (skip == kNoSkip) return fail_at(fmt::format("missing field `{}`", e.tag_key), n, Where::End);
      } else if (n.kind == NodeKind::Sequence) {
        Level level(*this, n);
        if (!level.ok) return false;
        if (n.count == 0) return fail_at(fmt::format("missing field `{}`", e.tag_key), n, Where::End);
        for (std::uint32_t k = 0; k < n.count; ++k) {
          NodeId el = doc_.child(n, k);
          const Node& en = doc_.node(el);
          if (en.kind == NodeKind::Broken && (en.flags & kBeforeValue)) return fail_broken();
          PathGuard g(*this, index_seg(k));
          if (k == 0 ? !tag_from_text(e, el, index) : !skip_value(el, true)) return false;
        }
        begin = 1;
      } else {
        return fail_type(resolve(n), n, expecting_text);
      }
      ++buffered_;
      // The failures of this pass come without a position, and the path stays at the enumeration.
      // fix_buffered adds the place once the count is lowered again.
      bool ok = read_variant(n, skip, begin, e, index, out);
      --buffered_;
      if (!ok) fix_buffered(id);
      return ok;
    }
    if (n.kind == NodeKind::Mapping) {
      // Within an outer buffered value the whole was checked already, so the scan looks for the
      // tag alone and takes no levels.
      for (std::uint32_t k = 0; k < Document::length(n); ++k) {
        const Node& kn = deref_plain(doc_.child(n, 2 * k));
        Found kf = resolve(kn);
        if (kf.k != Found::K::String || kf.s != e.tag_key) continue;
        if (skip != kNoSkip) return fail_at(fmt::format("duplicate field `{}`", e.tag_key), n, Where::End);
        if (!identify_buffered(e, deref_plain(doc_.child(n, 2 * k + 1)), index)) return false;
        skip = k;
      }
      if (skip == kNoSkip) return fail_at(fmt::format("missing field `{}`", e.tag_key), n, Where::End);
    } else if (n.kind == NodeKind::Sequence) {
      if (n.count == 0) return fail_at(fmt::format("missing field `{}`", e.tag_key), n, Where::End);
      if (!identify_buffered(e, deref_plain(doc_.child(n, 0)), index)) return false;
      begin = 1;
    } else {
      return fail_type(resolve(n), n, expecting_text);
    }
    return read_variant(n, skip, begin, e, index, out);
  }

  bool read_variant(const Node& n, std::uint32_t skip, std::uint32_t begin, const EnumDesc& e, std::uint32_t index,
                    Value& out) {
    const VariantDesc& v = e.variants[index];
    // Lets a variant without data inside these fields accept an empty map as well as null. Restore
    // puts the former setting back on return, which matters when tagged and untagged enumerations
    // are nested.
    Restore owned(owned_content_, true);
    if (v.record == nullptr) {
      // A variant without data allows nothing after the tag in a sequence: the tag and one more
      // element report length 1. Other keys of a mapping are ignored.
      if (n.kind == NodeKind::Sequence && n.count > begin)
        return fail_at(fmt::format("invalid length {}, expected {}", n.count - begin, elements_in_sequence(0)), n,
                       Where::End);
      out = Value::unit_variant(index);
      return true;
    }
    Value payload;
    // skip leaves out the tag entry of a mapping and begin steps over the tag of a sequence; the
    // one that does not apply keeps its neutral value.
    bool ok = n.kind == NodeKind::Mapping ? record_from_map(n, skip, *v.record, payload)
                                          : record_from_seq(n, begin, *v.record, payload);
    if (!ok) return false;
    out = Value::unit_variant(index);
    out.items.push_back(std::move(payload));
    return true;
  }

  bool read_untagged(NodeId id, const EnumDesc& e, Value& out) {
    NodeId target = id;
    bool via;
    if (!deref(target, via)) return false;
    const Node& n = doc_.node(target);
    // Checks the whole value once, so that the alternatives can reread it without spending the
    // nesting and alias budgets again.
    if (buffered_ == 0 && !skip_value(target, true)) return false;  // the capture
    Restore by_ref(owned_content_, false);
    ++buffered_;
    bool found = false;
    // The first alternative that reads the value wins, so their order carries meaning. With an
    // integer ahead of a float, 3 stays an integer and 3.5 goes on to the float; the other way
    // round the float would take both.
    for (std::size_t k = 0; k < e.variants.size() && !found; ++k) {
      if (!e.variants[k].type) continue;  // a variant that only a refine rule gives
      Value v;
      if (read(target, *e.variants[k].type, v)) {
        out = Value::unit_variant(static_cast<std::uint32_t>(k));
        out.items.push_back(std::move(v));
        found = true;
      } else {
        // raise keeps the first failure it is given, so one left over from this alternative would
        // hide the failures that follow.
        err_.reset();  // a form that fails leaves nothing behind
      }
    }
    bool ok = found || fail_at(fmt::format("data did not match any variant of untagged enum {}", e.name), n, Where::End);
    // The rule sees the alternative that was chosen and can refuse it. After a refusal no further
    // alternative is tried.
    if (found && e.refine) {
      std::string_view refused = e.refine(out);
      if (!refused.empty()) ok = fail_at(std::string(refused), n, Where::End);
    }
    --buffered_;
    // Inside another buffered value this has no effect, and the outermost enumeration places the
    // failure.
    if (!ok) fix_buffered(target);
    return ok;
  }

  // What is remembered of an open container: its start, the length of the path to it, and its id.
  // The first two place a YAML failure; a JSON one is worked out from the node.
  struct Fix {
    Mark mark;
    std::size_t depth;
    NodeId node;
  };

  // Held by reference, and path_ keeps views into its text, so the document has to outlive the
  // Reader.
  const Document& doc_;
  const SourceRules& rules_;
  ReadOptions opts_;
  std::optional<Err> err_;
  std::vector<Seg> path_;
  std::vector<Fix> fix_;
  int open_ = 0;
  // Above zero while a value that was already taken whole is read again. Path, levels and alias
  // counting rest during that time, and positions are left to fix_buffered. It is a count because
  // such values can be nested.
  int buffered_ = 0;
  // Inside a tagged variant's fields (true) or an untagged alternative (false).
  bool owned_content_ = true;

  // Sets a flag for one scope.
  struct Restore {
    Restore(bool& flag, bool value) : flag_(flag), saved_(flag) { flag = value; }
    ~Restore() { flag_ = saved_; }
    Restore(const Restore&) = delete;
    Restore& operator=(const Restore&) = delete;
    bool& flag_;
    bool saved_;
  };
  std::uint64_t jumps_ = 0;
  std::uint64_t jump_limit_ = 0;
  std::uint64_t replayed_ = 0;
  std::uint64_t replay_limit_ = 0;
};

// Used before loading, so the message has no position and no path.
tl::expected<Value, ReadError> too_large(std::size_t size) {
  ReadError e;
  e.message = fmt::format("document of {} bytes is larger than the {} bytes a metadata document may hold", size,
                          kMaxDocumentBytes);
  return tl::unexpected(std::move(e));
}

}  // namespace

// Reads the root and then looks for leftover text, so a wrong value is reported ahead of trailing
// characters, and a document with both gives the first of them.
tl::expected<Value, ReadError> read_document(const Document& doc, const TypeDesc& root, const ReadOptions& options) {
  Reader r(doc, options);
  Value v;
  if (!r.read(doc.root, root, v)) return tl::unexpected(r.finish());
  // Even a complete value is dropped when text follows it.
  if (doc.trailing) {
    r.fail_trailing(*doc.trailing);
    return tl::unexpected(r.finish());
  }
  return v;
}

tl::expected<Value, ReadError> read_json_text(std::string_view text, const TypeDesc& root, const ReadOptions& options) {
  // The size is tested before the text is loaded. Strings in the result and in the error path are
  // copies, so neither the text nor the loaded document has to outlive the call.
  if (text.size() > kMaxDocumentBytes) return too_large(text.size());
  return read_document(load_json_text(text), root, options);
}

tl::expected<Value, ReadError> read_yaml_text(std::string_view text, const TypeDesc& root, const ReadOptions& options) {
  // The limit applies to the text as written; what aliases add to it is held by the budgets of the
  // Reader.
  if (text.size() > kMaxDocumentBytes) return too_large(text.size());
  return read_document(load_yaml_text(text), root, options);
}

}  // namespace corvane::metadata
