/*
 * Parses JSON text in one recursive pass into the node arena of a `Document`, with unescaped
 * string bytes gathered in the document's own text buffer. The first syntax error becomes a Broken
 * node at the point where it was met, and a false result then unwinds every level without reading
 * further. Containers left open by that are closed at the end, so the typed reader still gets a
 * whole tree and can report an earlier type error first. Text after a complete root value is
 * recorded apart from the tree.
 */
#include "corvane/metadata/document/json_text.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "corvane/metadata/document/tree_builder.h"

namespace corvane::metadata {
namespace {

// A parsing method that returns false has already added the Broken node, so its caller must return
// at once and add nothing more. Line counting happens only in `skip_ws`, which suffices because a
// raw newline inside a string is refused as a control character.
class JsonParser {
 public:
  JsonParser(std::string_view text, Document& doc) : s_(text), doc_(doc), b_(doc) {}

  void run() {
    if (!value(0)) {
      // `container` returns on failure without closing its node, so whatever is still open is
      // closed here at the point where reading stopped.
      b_.close_all(pos(i_));
      return;
    }
    skip_ws();
    if (i_ < s_.size()) doc_.trailing = SyntaxError{"trailing characters", peek_pos(), true};
  }

 private:
  // Position after the bytes read so far; a column counts bytes on the line.
  Mark pos(std::size_t i) const {
    // `i` is the offset of the next unread byte, so the difference is the number of bytes already
    // read on the line, and 0 at its start.
    return Mark{line_, static_cast<std::uint32_t>(i - line_start_)};
  }
  // Position counting the byte under the cursor as read.
  Mark peek_pos() const { return pos(std::min(s_.size(), i_ + 1)); }

  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else if (c == '\n') {
        ++i_;
        ++line_;
        line_start_ = i_;
      } else {
        break;
      }
    }
  }

  // The constant false result lets callers report and leave in one statement.
  bool fail(const char* message, Mark at, std::uint8_t flags = 0) {
    b_.add_broken(SyntaxError{message, at, true}, flags, at);
    return false;
  }

  // `open` is the number of containers around this value, 0 for the root; `container` checks it
  // against the nesting limit.
  bool value(int open) {
    skip_ws();
    if (i_ >= s_.size()) return fail("EOF while parsing a value", peek_pos(), kAtEnd);
    Mark start = pos(i_);
    char c = s_[i_];
    switch (c) {
      case 'n':
        return literal("null", start, [](Node& n) { n.kind = NodeKind::Null; });
      case 't':
        return literal("true", start, [](Node& n) { n.kind = NodeKind::Bool; n.b = true; });
      case 'f':
        return literal("false", start, [](Node& n) { n.kind = NodeKind::Bool; n.b = false; });
      case '"': {
        ++i_;
        // Nodes refer to text by offset and length, not by pointer, because the buffer may move as
        // it grows. The length counts unescaped bytes, so it can be less than the span in the
        // source.
        std::uint32_t off = static_cast<std::uint32_t>(doc_.text.size());
        if (!string_body()) return false;
        Node n;
        n.kind = NodeKind::String;
        n.first = off;
        n.count = static_cast<std::uint32_t>(doc_.text.size() - off);
        n.start = start;
        n.end = pos(i_);
        b_.add(n);
        return true;
      }
      case '[':
      case '{':
        return container(open, c == '{', start);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(start);
        return fail("expected value", peek_pos());
    }
  }

  // The caller has matched the first letter, so comparison starts at the second. What follows the
  // word is not examined: in `nullx` the null is added, and the `x` is left for the caller, which
  // at the root reports trailing characters.
  template <class Fill>
  bool literal(const char* word, Mark start, Fill fill) {
    ++i_;
    for (const char* p = word + 1; *p; ++p) {
      if (i_ >= s_.size()) return fail("EOF while parsing a value", pos(i_), kAtEnd);
      if (s_[i_++] != *p) return fail("expected ident", pos(i_));
    }
    Node n;
    fill(n);
    n.start = start;
    n.end = pos(i_);
    b_.add(n);
    return true;
  }

  bool number(Mark start) {
    std::size_t begin = i_;
    bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (i_ >= s_.size()) return fail("EOF while parsing a value", pos(i_), kAtEnd);
    char c = s_[i_++];
    bool is_float = false;
    bool overflow = false;
    std::uint64_t mag = 0;
    if (c == '0') {
      // A leading zero must stand alone before any fraction or exponent: `0.5` passes and `01` is
      // refused.
      if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') return fail("invalid number", peek_pos());
    } else if (c >= '1' && c <= '9') {
      mag = static_cast<std::uint64_t>(c - '0');
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
        std::uint64_t d = static_cast<std::uint64_t>(s_[i_] - '0');
        // Tests whether `mag * 10 + d` would pass the u64 maximum without computing it. After
        // 1844674407370955161 a digit 5 gives exactly the maximum, while for 6 the bound drops to
        // 1844674407370955160 and overflow is set. The remaining digits are still consumed, and
        // the number is then read as a float.
        if (!overflow && (mag > (UINT64_MAX - d) / 10)) overflow = true;
        if (!overflow) mag = mag * 10 + d;
        ++i_;
      }
    } else {
      return fail("invalid number", pos(i_));
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      is_float = true;
      if (!digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      is_float = true;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    Node n;
    n.start = start;
    n.end = pos(i_);
    if (!is_float && !overflow) {
      if (!negative) {
        n.kind = NodeKind::UInt;
        n.u = mag;
      } else if (mag != 0 && mag <= (std::uint64_t{1} << 63)) {
        n.kind = NodeKind::SInt;
        // The magnitude 2^63 does not fit in an int64, so it cannot be cast and negated;
        // -9223372036854775808 is therefore set directly, and one below it becomes a float.
        n.i = mag == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(mag);
      } else {
        is_float = true;  // -0 and integers below the signed range are floats
      }
    } else {
      is_float = true;
    }
    if (is_float) {
      // `strtod` needs a terminated string, which a view into the source is not, so the token is
      // copied.
      std::string token(s_.substr(begin, i_ - begin));
      errno = 0;
      double v = std::strtod(token.c_str(), nullptr);
      // A number too large for a double, such as `1e400`, comes back as infinity and is refused;
      // one too small is accepted as whatever `strtod` yields.
      if (std::isinf(v)) return fail("number out of range", pos(i_));
      n.kind = NodeKind::Float;
      n.f = v;
    }
    b_.add(n);
    return true;
  }

  // Requires at least one digit after a point or exponent, so `1.` and `1e+` fail.
  bool digits() {
    if (i_ >= s_.size()) return fail("EOF while parsing a value", peek_pos(), kAtEnd);
    if (s_[i_] < '0' || s_[i_] > '9') return fail("invalid number", peek_pos());
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads exactly four digits after the `u`. A bad digit is consumed before failing, so the
  // reported column includes it.
  bool hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return fail("EOF while parsing a string", pos(i_), kAtEnd);
      int h = hex(s_[i_++]);
      if (h < 0) return fail("invalid escape", pos(i_));
      out = out * 16 + static_cast<std::uint32_t>(h);
    }
    return true;
  }

  // Callers pass no surrogates, and a joined pair reaches at most 0x10FFFF, so four bytes are
  // enough. For example, 0x20AC takes the three-byte branch and gives E2 82 AC.
  void put_utf8(std::uint32_t cp) {
    std::string& t = doc_.text;
    if (cp < 0x80) {
      t.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      t.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      t.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      t.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      t.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      t.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      t.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      t.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      t.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      t.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Length of a valid UTF-8 sequence at i_, or 0.
  std::size_t utf8_len() const {
    auto u = [&](std::size_t k) { return static_cast<unsigned char>(s_[k]); };
    unsigned char c = u(i_);
    // Continuation bytes cannot lead a sequence, and C0 and C1 could only begin overlong forms of
    // ASCII, so all of them give 0.
    std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (n == 0 || c > 0xF4 || i_ + n > s_.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
      if ((u(i_ + k) & 0xC0) != 0x80) return 0;
    // The second byte settles what the lead byte leaves open: after E0 and F0 low values are
    // overlong forms, after ED high values are surrogates, and after F4 high values pass 0x10FFFF.
    // The length check above makes this byte readable.
    if (c == 0xE0 && u(i_ + 1) < 0xA0) return 0;
    if (c == 0xED && u(i_ + 1) >= 0xA0) return 0;
    if (c == 0xF0 && u(i_ + 1) < 0x90) return 0;
    if (c == 0xF4 && u(i_ + 1) >= 0x90) return 0;
    return n;
  }

  // After the opening quote; appends the unescaped bytes to doc_.text.
  bool string_body() {
    for (;;) {
      // Plain ASCII is copied a whole run at a time; only quotes, backslashes, control bytes and
      // multi-byte sequences end a run and are handled singly.
      std::size_t run = i_;
      while (run < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      doc_.text.append(s_.data() + i_, run - i_);
      i_ = run;
      if (i_ >= s_.size()) return fail("EOF while parsing a string", pos(i_), kAtEnd);
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) {
        ++i_;
        return fail("control character (\\u0000-\\u001F) found while parsing a string", pos(i_));
      }
      if (c >= 0x80) {
        std::size_t n = utf8_len();
        if (n == 0) {
          ++i_;
          return fail("invalid unicode code point", pos(i_));
        }
        doc_.text.append(s_.data() + i_, n);
        i_ += n;
        continue;
      }
      ++i_;  // backslash
      if (i_ >= s_.size()) return fail("EOF while parsing a string", pos(i_), kAtEnd);
      char e = s_[i_++];
      switch (e) {
        case '"': doc_.text.push_back('"'); break;
        case '\\': doc_.text.push_back('\\'); break;
        case '/': doc_.text.push_back('/'); break;
        case 'b': doc_.text.push_back('\b'); break;
        case 'f': doc_.text.push_back('\f'); break;
        case 'n': doc_.text.push_back('\n'); break;
        case 'r': doc_.text.push_back('\r'); break;
        case 't': doc_.text.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape", pos(i_));
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
              if (i_ >= s_.size()) return fail("EOF while parsing a string", pos(i_), kAtEnd);
              return fail("unexpected end of hex escape", peek_pos());
            }
            i_ += 2;
            std::uint32_t lo;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape", pos(i_));
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          put_utf8(cp);
          break;
        }
        default:
          return fail("invalid escape", pos(i_));
      }
    }
  }

  bool container(int open, bool is_map, Mark start) {
    // Checked before the node is opened, so the Broken node stands in the container's place. The
    // limit also bounds the recursion between `value` and `container`, and so the use of the call
    // stack.
    if (open >= kJsonMaxOpen) return fail("recursion limit exceeded", peek_pos());
    ++i_;
    b_.open(is_map ? NodeKind::Mapping : NodeKind::Sequence, start);
    const char close = is_map ? '}' : ']';
    bool first = true;
    for (;;) {
      skip_ws();
      if (i_ >= s_.size())
        return fail(is_map ? "EOF while parsing an object" : "EOF while parsing a list", peek_pos(),
                    kBeforeValue | kAtEnd);
      char c = s_[i_];
      // Accepts an empty container or the end after a value. A closing bracket right after a comma
      // does not get here, because the comma branch below looks ahead and refuses it.
      if (c == close) {
        ++i_;
        b_.close(pos(i_));
        return true;
      }
      if (!first) {
        if (c != ',')
          return fail(is_map ? "expected `,` or `}`" : "expected `,` or `]`", peek_pos(), kBeforeValue);
        NodeId last = last_value_;
        // Recorded only when whitespace separates value and comma, as `comma_mark` otherwise falls
        // back on the value's end. In `{"a":1 ,"b":2}` the value ends at column 6 and the comma is
        // met at 7, so an entry is added.
        if (is_map && (pos(i_).column != doc_.nodes[last].end.column || pos(i_).line != doc_.nodes[last].end.line))
          doc_.comma_after.emplace_back(last, pos(i_));
        ++i_;
        skip_ws();
        if (i_ >= s_.size()) return fail("EOF while parsing a value", peek_pos(), kBeforeValue | kAtEnd);
        if (s_[i_] == close) return fail("trailing comma", peek_pos(), kBeforeValue | kTrailingComma);
      }
      first = false;
      if (is_map) {
        if (s_[i_] != '"') return fail("key must be a string", peek_pos(), kBeforeValue);
        Mark kstart = pos(i_);
        ++i_;
        std::uint32_t off = static_cast<std::uint32_t>(doc_.text.size());
        if (!string_body()) return false;
        Node k;
        k.kind = NodeKind::String;
        k.first = off;
        k.count = static_cast<std::uint32_t>(doc_.text.size() - off);
        k.start = kstart;
        k.end = pos(i_);
        // The key goes in before its value is parsed, which gives a mapping its alternating key
        // and value children.
        b_.add(k);
        skip_ws();
        if (i_ >= s_.size()) return fail("EOF while parsing an object", peek_pos(), kBeforeValue | kAtEnd);
        if (s_[i_] != ':') return fail("expected `:`", peek_pos(), kBeforeValue);
        ++i_;
      }
      if (!value(open + 1)) return false;
      // Set after the nested call returns, because inner containers overwrite the field with their
      // own values.
      last_value_ = b_.last_added();
    }
  }

  std::string_view s_;
  Document& doc_;
  detail::TreeBuilder b_;
  std::size_t i_ = 0;
  NodeId last_value_ = kNoNode;  // the value just read in the innermost container
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
};

}  // namespace

// Nothing is thrown or returned for bad JSON; callers find the failure in `broken` or `trailing`.
// Empty text gives a Broken node as well. String bytes are copied, so the document does not depend
// on `text` afterwards.
Document load_json_text(std::string_view text) {
  Document doc;
  doc.format = TextFormat::Json;
  // Both reservations are estimates that save reallocations, not limits; the buffers still grow
  // when the text needs more.
  doc.nodes.reserve(text.size() / 8 + 4);
  doc.text.reserve(text.size() / 2);
  JsonParser(text, doc).run();
  // A container's own comma is met after those inside it.
  std::sort(doc.comma_after.begin(), doc.comma_after.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return doc;
}

}  // namespace corvane::metadata
