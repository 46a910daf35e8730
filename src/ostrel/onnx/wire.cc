/*
 * Decodes the protobuf wire format with one cursor that moves forward over the input. A caller
 * reads a key, then hands its wire type to a typed reader or to skip_field; the typed readers
 * check that type before they consume the payload. Nested ranges use the same cursor and are
 * bracketed by enter_length_delimited and leave_length_delimited. Failures pass through fail,
 * which stores the description and returns false, so checks and reads chain with && and stop at
 * the first error.
 */
#include "ostrel/onnx/wire.h"

#include "support/huge_pages.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include <unistd.h>

namespace ostrel::onnx {

std::string_view wire_type_name(WireType type) {
  switch (type) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  // Reached only by a value cast from outside the enumerators.
  return "?";
}

std::string DecodeError::message() const {
  std::string out = "failed to decode Protobuf message: ";
  // Context is stored innermost first and printed in that order: the pairs (NodeProto, name) and
  // (GraphProto, node) with "buffer underflow" give "NodeProto.name: GraphProto.node: buffer
  // underflow" after the prefix.
  for (const auto& [message, field] : context) {
    out += message;
    out += '.';
    out += field;
    out += ": ";
  }
  out += description;
  return out;
}

bool WireReader::fail(std::string description) {
  error_.description = std::move(description);
  // Pairs pushed from here on belong to this failure, so callers must call push after fail, not
  // before.
  error_.context.clear();
  return false;
}

// Takes over from the inline read_varint when the first byte has its continuation bit set or the
// input is at its end. Each byte adds seven bits, lowest group first: 0xAC 0x02 gives 44 + (2 <<
// 7) = 300.
bool WireReader::read_varint_slow(std::uint64_t& out) {
  // At most ten bytes; the tenth carries only the top bit of a 64-bit value.
  std::uint64_t value = 0;
  // The cap keeps pos_[i] inside the input. A varint cut off by the end and one longer than ten
  // bytes both leave the loop and fail below.
  const std::size_t avail = remaining() < 10 ? remaining() : 10;
  for (std::size_t i = 0; i < avail; ++i) {
    const std::uint8_t byte = pos_[i];
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if (byte < 0x80) {
      if (i == 9 && byte > 1) return fail("invalid varint");
      // The cursor moves only on success; a bad varint leaves it on its first byte.
      pos_ += i + 1;
      out = value;
      return true;
    }
  }
  return fail("invalid varint");
}

bool WireReader::read_key(std::uint32_t& field, WireType& wire_type) {
  std::uint64_t key = 0;
  if (!read_varint(key)) return false;
  // Keeps the field number within 29 bits, so the narrowing cast below loses nothing.
  if (key > 0xFFFFFFFFull) return fail(fmt::format("invalid key value: {}", key));
  // The low three bits are the wire type and the rest is the field number: key 18 is type 2,
  // LengthDelimited, of field 2.
  const std::uint64_t wt = key & 7;
  if (wt > 5) return fail(fmt::format("invalid wire type value: {}", wt));
  field = static_cast<std::uint32_t>(key >> 3);
  if (field == 0) return fail("invalid tag value: 0");
  wire_type = static_cast<WireType>(wt);
  return true;
}

bool WireReader::read_fixed32(std::uint32_t& out) {
  if (remaining() < 4) return fail("buffer underflow");
  // A value may start at any address, so it is copied out rather than read through a cast pointer.
  std::memcpy(&out, pos_, 4);  // little-endian host
  pos_ += 4;
  return true;
}

bool WireReader::read_fixed64(std::uint64_t& out) {
  if (remaining() < 8) return fail("buffer underflow");
  std::memcpy(&out, pos_, 8);
  pos_ += 8;
  return true;
}

bool WireReader::read_length_delimited(std::span<const std::uint8_t>& out) {
  std::uint64_t len = 0;
  if (!read_varint(len)) return false;
  // Compared as a 64-bit count before any pointer arithmetic, so a huge length cannot carry pos_
  // past the end.
  if (len > remaining()) return fail("buffer underflow");
  out = std::span<const std::uint8_t>(pos_, static_cast<std::size_t>(len));
  pos_ += len;
  return true;
}

bool WireReader::enter_length_delimited(std::size_t& limit) {
  std::uint64_t len = 0;
  if (!read_varint(len)) return false;
  if (len > remaining()) return fail("buffer underflow");
  // The end is kept as a remaining count: with 50 bytes left after the prefix and a length of 20,
  // the limit is 30, and the caller reads fields while remaining() is above 30.
  limit = remaining() - static_cast<std::size_t>(len);
  return true;
}

bool WireReader::leave_length_delimited(std::size_t limit) {
  // A last field that overran its range leaves fewer bytes than the limit, say 28 against 30.
  if (remaining() != limit) return fail("delimited length exceeded");
  return true;
}

bool WireReader::check_wire_type(WireType actual, WireType expected) {
  if (actual == expected) return true;
  return fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(actual), wire_type_name(expected)));
}

bool WireReader::check_budget(int budget) {
  if (budget > 0) return true;
  return fail("recursion limit reached");
}

// Works out how many payload bytes follow the key and steps over them in one place at the end.
// Groups carry no length, so they are walked field by field, and each nested level spends one unit
// of budget to bound the recursion.
bool WireReader::skip_field(std::uint32_t field, WireType wire_type, int budget) {
  if (!check_budget(budget)) return false;
  std::uint64_t len = 0;
  switch (wire_type) {
    case WireType::Varint:
      if (!read_varint(len)) return false;
      // len holds the varint's value here, not a size; left as it is, the step below would skip
      // that many bytes too.
      len = 0;
      break;
    case WireType::ThirtyTwoBit: len = 4; break;
    case WireType::SixtyFourBit: len = 8; break;
    case WireType::LengthDelimited:
      if (!read_varint(len)) return false;
      break;
    case WireType::StartGroup:
      for (;;) {
        std::uint32_t inner_field = 0;
        WireType inner_type = WireType::Varint;
        if (!read_key(inner_field, inner_type)) return false;
        // Must be tested before the recursive call, which treats an EndGroup key as an error. The
        // end must carry the field number that opened the group.
        if (inner_type == WireType::EndGroup) {
          if (inner_field != field) return fail("unexpected end group tag");
          break;
        }
        if (!skip_field(inner_field, inner_type, budget - 1)) return false;
      }
      len = 0;
      break;
    case WireType::EndGroup: return fail("unexpected end group tag");
  }
  if (len > remaining()) return fail("buffer underflow");
  pos_ += len;
  return true;
}

bool WireReader::read_int64(WireType wt, std::int64_t& out) {
  std::uint64_t v = 0;
  if (!check_wire_type(wt, WireType::Varint) || !read_varint(v)) return false;
  out = static_cast<std::int64_t>(v);
  return true;
}

bool WireReader::read_int32(WireType wt, std::int32_t& out) {
  std::uint64_t v = 0;
  if (!check_wire_type(wt, WireType::Varint) || !read_varint(v)) return false;
  // Negative values arrive sign-extended to 64 bits, so -1 comes as all ones and its low half is
  // -1 again. Larger values are cut, not refused: 4294967297 becomes 1.
  out = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));  // low 32 bits
  return true;
}

bool WireReader::read_uint64(WireType wt, std::uint64_t& out) {
  return check_wire_type(wt, WireType::Varint) && read_varint(out);
}

bool WireReader::read_float(WireType wt, float& out) {
  std::uint32_t bits = 0;
  if (!check_wire_type(wt, WireType::ThirtyTwoBit) || !read_fixed32(bits)) return false;
  std::memcpy(&out, &bits, 4);
  return true;
}

bool WireReader::read_double(WireType wt, double& out) {
  std::uint64_t bits = 0;
  if (!check_wire_type(wt, WireType::SixtyFourBit) || !read_fixed64(bits)) return false;
  std::memcpy(&out, &bits, 8);
  return true;
}

bool WireReader::read_string(WireType wt, std::string& out) {
  std::span<const std::uint8_t> data;
  if (!check_wire_type(wt, WireType::LengthDelimited) || !read_length_delimited(data)) return false;
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  // Checked on the view before the copy, so a bad string leaves out unchanged.
  if (!is_utf8(text)) return fail("invalid string value: data is not UTF-8 encoded");
  out.assign(text);
  return true;
}

namespace {

// Fields from 64 KB on: a small encoder's weights (384 x 384 projections)
// would otherwise stay resident as mapped pages beside their copies until
// the whole model is decoded; one madvise a field costs microseconds.
constexpr std::size_t kDropPagesMinBytes = std::size_t{64} << 10;
// Bounds how much of a field is resident twice during the copy; a smaller chunk would mean more
// drop calls.
constexpr std::size_t kDropPagesChunkBytes = std::size_t{8} << 20;

std::uintptr_t page_size() {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// From two huge pages on, a field's copy asks for huge pages before it is
// written: a large weight is read whole at every run, and on small pages
// each 4 KB of it costs a TLB miss.
constexpr std::size_t kHugeFieldMinBytes = 2 * support::kHugePageBytes;

}  // namespace

// Copies a bytes field in one of two ways: a single assign, or, when pages are to be dropped and
// the field is at least 64 KB, chunk by chunk. Fields from kHugeFieldMinBytes on have their buffer
// reserved and advised first in either case.
template <typename Out>
bool WireReader::read_bytes_into(WireType wt, Out& out) {
  std::span<const std::uint8_t> data;
  if (!check_wire_type(wt, WireType::LengthDelimited) || !read_length_delimited(data)) return false;
  // Memmoves through byte pointers, never an element loop or a zero fill.
  using Char = typename Out::value_type;
  const auto* first = reinterpret_cast<const Char*>(data.data());
  if (data.size() >= kHugeFieldMinBytes) {
    // Clearing first means reserve has no old contents to carry over, and the advice reaches the
    // buffer before the copy writes to it.
    out.clear();
    out.reserve(data.size());
    support::advise_huge_pages(out.data(), out.capacity());
    if (!drop_copied_pages_) {
      // Fits the reserved capacity, so the advised buffer is kept.
      out.assign(first, first + data.size());
      return true;
    }
  } else if (!drop_copied_pages_ || data.size() < kDropPagesMinBytes) {
    out.assign(first, first + data.size());
    return true;
  }
  // A mapped field goes from the resident set as it is copied, a few
  // megabytes at a time: the largest weight (a tied embedding) is then
  // never held twice, as mapped pages and as its copy together.
  out.clear();
  // With the full size reserved, the inserts below do not reallocate; for a field already reserved
  // above this changes nothing.
  out.reserve(data.size());
  const auto base = reinterpret_cast<std::uintptr_t>(data.data());
  std::size_t dropped = 0;  // the pages before this offset are gone
  for (std::size_t done = 0; done < data.size();) {
    const std::size_t step = std::min(kDropPagesChunkBytes, data.size() - done);
    out.insert(out.end(), first + done, first + done + step);
    done += step;
    (void)support::drop_whole_pages(data.data() + dropped, done - dropped);
    // Rounds the copied end down to a page boundary, so a page shared by two chunks falls into the
    // next call's range. With 4096-byte pages and data starting 256 bytes into one, the first
    // 8388608 bytes give dropped = 8388352.
    const std::uintptr_t end = (base + done) / page_size() * page_size();
    // The test keeps the unsigned subtraction from wrapping when the rounded end lies before the
    // data.
    if (end > base) dropped = std::max<std::size_t>(dropped, end - base);
  }
  return true;
}

bool WireReader::read_bytes(WireType wt, std::string& out) { return read_bytes_into(wt, out); }
bool WireReader::read_bytes(WireType wt, std::vector<std::uint8_t>& out) { return read_bytes_into(wt, out); }

// Appends to out, so packed runs and single elements of one field may be mixed and accumulate in
// input order. The read callback decodes one bare element; the wire type is checked here, not in
// the callback.
template <typename T, typename Read>
bool WireReader::read_repeated(WireType wt, WireType element, std::vector<T>& out, Read read) {
  if (wt != WireType::LengthDelimited) {
    T value{};
    if (!check_wire_type(wt, element) || !read(value)) return false;
    out.push_back(value);
    return true;
  }
  std::size_t limit = 0;
  if (!enter_length_delimited(limit)) return false;
  // Fixed-width runs that fill the range exactly are copied in one go.
  if constexpr (sizeof(T) == 4 || sizeof(T) == 8) {
    // Integer vectors also have 4 or 8 byte elements, but their varints differ in encoded length
    // and cannot be copied as a block.
    if (element != WireType::Varint) {
      const std::size_t bytes = remaining() - limit;
      // Rounds down: a 10-byte run of floats copies two elements and leaves 2 bytes. The loop
      // below then tries a third, which either underflows the input or overruns the limit, so the
      // field fails.
      const std::size_t whole = bytes / sizeof(T);
      const std::size_t old = out.size();
      if (whole != 0) {
        out.resize(old + whole);
        std::memcpy(out.data() + old, pos_, whole * sizeof(T));
        pos_ += whole * sizeof(T);
      }
    }
  }
  while (remaining() > limit) {
    T value{};
    if (!read(value)) return false;
    out.push_back(value);
  }
  return leave_length_delimited(limit);
}

bool WireReader::read_repeated_int64(WireType wt, std::vector<std::int64_t>& out) {
  return read_repeated(wt, WireType::Varint, out, [this](std::int64_t& v) {
    std::uint64_t raw = 0;
    if (!read_varint(raw)) return false;
    v = static_cast<std::int64_t>(raw);
    return true;
  });
}

bool WireReader::read_repeated_int32(WireType wt, std::vector<std::int32_t>& out) {
  return read_repeated(wt, WireType::Varint, out, [this](std::int32_t& v) {
    std::uint64_t raw = 0;
    if (!read_varint(raw)) return false;
    // Same cut to the low 32 bits as read_int32, so packed and single values agree.
    v = static_cast<std::int32_t>(static_cast<std::uint32_t>(raw));
    return true;
  });
}

bool WireReader::read_repeated_uint64(WireType wt, std::vector<std::uint64_t>& out) {
  return read_repeated(wt, WireType::Varint, out, [this](std::uint64_t& v) { return read_varint(v); });
}

bool WireReader::read_repeated_float(WireType wt, std::vector<float>& out) {
  return read_repeated(wt, WireType::ThirtyTwoBit, out, [this](float& v) {
    std::uint32_t bits = 0;
    if (!read_fixed32(bits)) return false;
    std::memcpy(&v, &bits, 4);
    return true;
  });
}

bool WireReader::read_repeated_double(WireType wt, std::vector<double>& out) {
  return read_repeated(wt, WireType::SixtyFourBit, out, [this](double& v) {
    std::uint64_t bits = 0;
    if (!read_fixed64(bits)) return false;
    std::memcpy(&v, &bits, 8);
    return true;
  });
}

bool is_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    // ASCII runs eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, p, 8);
      // Tests the top bit of all eight bytes at once, whatever the byte order. On a hit the code
      // below takes one character, then the outer loop tries the fast path again.
      if (word & 0x8080808080808080ull) break;
      p += 8;
    }
    // The fast path can finish exactly at the end, as with an 8-byte ASCII string, and *p would
    // then be out of bounds.
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // Starts at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms; they and stray
    // continuation bytes fall through to the final else.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;         // no overlong forms
      if (c == 0xED) hi = 0x9F;         // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;         // nothing above U+10FFFF
    } else {
      return false;
    }
    // Must come before p[1] is read, as the sequence may be cut off by the end.
    if (static_cast<std::size_t>(end - p) < n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    // Only the second byte has a narrowed range; later ones need just the 10xxxxxx pattern. 0xE2
    // 0x82 0xAC passes as one three-byte character.
    for (std::size_t i = 2; i < n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += n;
  }
  return true;
}

}  // namespace ostrel::onnx
