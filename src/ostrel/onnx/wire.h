// Protobuf binary wire format: the primitives every decoder of ONNX
// messages shares (keys, varints, fixed values, length-delimited ranges,
// skipping unknown fields, the depth budget) and the decode error with its
// context chain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::onnx {

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

// "Varint", "SixtyFourBit", ...
std::string_view wire_type_name(WireType type);

// Messages nested deeper than this below the top-level message fail.
inline constexpr int kRecursionLimit = 100;

// A failed decode: what went wrong and, innermost first, the (message,
// field) pairs that were being merged when it did.
struct DecodeError {
  std::string description;
  std::vector<std::pair<std::string_view, std::string_view>> context;

  // "failed to decode Protobuf message: NodeProto.op_type: GraphProto.node:
  // ModelProto.graph: invalid string value: data is not UTF-8 encoded"
  std::string message() const;
  bool operator==(const DecodeError&) const = default;
};

// A forward cursor over the whole input. Operations return false on
// failure after recording the description; callers add context on the way
// out and stop. Nested messages share the cursor and check their end after
// their last field, so a field that runs past its message but not past
// the input reports "delimited length exceeded".
class WireReader {
 public:
  explicit WireReader(std::span<const std::uint8_t> bytes)
      : pos_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  // The input is a read-only file mapping: once a large bytes field
  // is copied out, its whole pages are dropped from the resident set (they
  // refault from the file if read again), so a decode never holds a model's
  // weights twice. Never set for heap memory, which the drop would zero.
  void drop_copied_pages(bool on) { drop_copied_pages_ = on; }

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }
  bool at_end() const { return pos_ == end_; }

  bool read_varint(std::uint64_t& out) {
    if (pos_ != end_ && *pos_ < 0x80) {
      out = *pos_++;
      return true;
    }
    return read_varint_slow(out);
  }
  // Reads a key and splits it into field number and wire type.
  bool read_key(std::uint32_t& field, WireType& wire_type);
  bool read_fixed32(std::uint32_t& out);
  bool read_fixed64(std::uint64_t& out);
  // A length prefix and the bytes it covers (a view into the input).
  bool read_length_delimited(std::span<const std::uint8_t>& out);
  // A length prefix; `limit` becomes the remaining count at which the
  // delimited range ends.
  bool enter_length_delimited(std::size_t& limit);
  // After the loop over a delimited range: it must end exactly at `limit`.
  bool leave_length_delimited(std::size_t limit);

  // Fails unless `actual` is `expected`.
  bool check_wire_type(WireType actual, WireType expected);
  // Fails with "recursion limit reached" when no budget is left.
  bool check_budget(int budget);
  // Skips one unknown field whose key has just been read.
  bool skip_field(std::uint32_t field, WireType wire_type, int budget);

  // Typed field readers: check the wire type, then read.
  bool read_int64(WireType wt, std::int64_t& out);
  bool read_int32(WireType wt, std::int32_t& out);
  bool read_uint64(WireType wt, std::uint64_t& out);
  bool read_float(WireType wt, float& out);
  bool read_double(WireType wt, double& out);
  bool read_string(WireType wt, std::string& out);  // checks UTF-8
  bool read_bytes(WireType wt, std::string& out);
  bool read_bytes(WireType wt, std::vector<std::uint8_t>& out);
  // Repeated numeric fields accept unpacked elements and packed runs.
  bool read_repeated_int64(WireType wt, std::vector<std::int64_t>& out);
  bool read_repeated_int32(WireType wt, std::vector<std::int32_t>& out);
  bool read_repeated_uint64(WireType wt, std::vector<std::uint64_t>& out);
  bool read_repeated_float(WireType wt, std::vector<float>& out);
  bool read_repeated_double(WireType wt, std::vector<double>& out);

  // Records a failure; always returns false.
  bool fail(std::string description);
  // Adds one context pair to the recorded failure; always returns false.
  bool push(std::string_view message, std::string_view field) {
    error_.context.emplace_back(message, field);
    return false;
  }
  DecodeError take_error() { return std::move(error_); }

 private:
  bool drop_copied_pages_ = false;
  bool read_varint_slow(std::uint64_t& out);
  template <typename Out>
  bool read_bytes_into(WireType wt, Out& out);
  template <typename T, typename Read>
  bool read_repeated(WireType wt, WireType element, std::vector<T>& out, Read read);

  const std::uint8_t* pos_;
  const std::uint8_t* end_;
  DecodeError error_;
};

// True when `bytes` is well-formed UTF-8.
bool is_utf8(std::string_view bytes);

}  // namespace ostrel::onnx
