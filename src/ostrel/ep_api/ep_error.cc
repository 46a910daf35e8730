/*
 * Turns provider errors into text in two styles: message() for display and debug() with variant
 * and field names. EpError visits its variant with a local Render struct in both. For display,
 * wrapped errors supply their own message unchanged; for debug, they are enclosed in a variant
 * name. Paths arrive as raw bytes and pass through utf8_lossy first in either style.
 */
#include "ostrel/ep_api/ep_error.h"

#include "support/debug_fmt.h"

namespace ostrel::ep {
namespace {

// Decodes bytes as UTF-8, replacing each invalid sequence with U+FFFD (one
// replacement per maximal invalid prefix, as lossy decoders commonly do).
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a starting size: an invalid byte grows to three bytes of replacement, so the result can
  // be longer than the input.
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t need = 0;
    // Allowed range of the second byte only; later continuation bytes always use 0x80 to 0xBF.
    // Some lead bytes narrow it below.
    unsigned char lo = 0x80, hi = 0xBF;
    // Starts at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      // After 0xE0 a smaller second byte would be an overlong form of a value below U+0800; after
      // 0xED a larger one would encode a surrogate.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      // After 0xF0 a smaller second byte would be overlong (below U+10000); after 0xF4 a larger
      // one would pass U+10FFFF, the last code point.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // Reached by stray continuation bytes, 0xC0, 0xC1 and 0xF5 upward, none of which can start a
      // sequence.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // j counts the bytes accepted so far, lead byte included, and stops at the first bad byte or
    // at the end of input.
    size_t j = 1;
    for (; j <= need; ++j) {
      if (i + j >= n) break;
      unsigned char b = s[i + j];
      unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
    }
    if (j == need + 1) {
      out.append(bytes.substr(i, need + 1));
      i += need + 1;
    } else {
      out += "\xEF\xBF\xBD";
      // Skips only the accepted prefix, so the offending byte is examined afresh. For E2 82 41, j
      // stops at 2: one replacement, then "A" survives. For ED A0 80, j stays 1 and each of the
      // three bytes gets its own replacement. As j is at least 1, the loop always advances.
      i += j;
    }
  }
  return out;
}

}  // namespace

std::string debug(EpId id) { return fmt::format("EpId({})", id.value); }

std::string WeightHandleError::message() const {
  // There is no default label, so a compiler that checks enum switches can point out a kind added
  // without a text. The empty string at the end is reached only by a value outside the
  // enumerators.
  switch (kind_) {
    case Kind::InvalidResident:
      return fmt::format("invalid resident weight: {}", detail_);
    case Kind::MissingRegions:
      return "lazy weight requires at least one external mmap region";
    case Kind::Unsupported:
      return fmt::format("unsupported: {}", detail_);
    case Kind::DeviceBinding:
      return fmt::format("device weight binding failed: {}", detail_);
  }
  return {};
}

std::string WeightHandleError::debug() const {
  switch (kind_) {
    case Kind::InvalidResident:
      return fmt::format("InvalidResident({})", support::debug_str(detail_));
    case Kind::MissingRegions:
      return "MissingRegions";
    case Kind::Unsupported:
      return fmt::format("Unsupported({})", support::debug_str(detail_));
    case Kind::DeviceBinding:
      return fmt::format("DeviceBinding({})", support::debug_str(detail_));
  }
  return {};
}

std::string MemoryRequestError::message() const {
  switch (kind_) {
    case Kind::Allocate:
      return fmt::format("cannot allocate {} bytes of {} memory: {}", bytes_, memory::memory_tier_name(tier_), reason_);
    case Kind::Reserve:
      return fmt::format("cannot reserve {} bytes of {} memory: {}", bytes_, memory::memory_tier_name(tier_), reason_);
    // The only kind that uses available_ and requester_; the other two factories set them to 0 and
    // empty. Asking for 4096 bytes and getting 1024 reads "cannot make 4096 bytes of ... only 1024
    // bytes became available".
    case Kind::MakeAvailable:
      return fmt::format("cannot make {} bytes of {} capacity available for {}: only {} bytes became available; {}",
                         bytes_, memory::memory_tier_name(tier_), requester_, available_, reason_);
  }
  return {};
}

std::string EpError::message() const {
  // std::visit needs a matching overload for each alternative, so a new variant member fails to
  // compile until both Render structs handle it.
  struct Render {
    std::string operator()(const NoEpForOp& e) const {
      return fmt::format("no EP handler for {}::{} at opset {} on any available device", e.domain, e.op_type,
                         e.opset);
    }
    std::string operator()(const KernelFailed& e) const {
      return fmt::format("kernel execution failed: {}", e.message);
    }
    std::string operator()(const EpPanicked&) const { return "EP panicked during execution"; }
    std::string operator()(const EpLoadFailed& e) const {
      return fmt::format("EP plugin load failed: {}: {}", utf8_lossy(e.path), e.reason);
    }
    std::string operator()(const OutOfMemory& e) const {
      return fmt::format("device OOM: requested {} bytes, available {}", e.requested, e.available);
    }
    std::string operator()(const AlignmentError&) const { return "allocation alignment mismatch"; }
    std::string operator()(const InvalidTensorView& e) const {
      return fmt::format("invalid tensor view: {}", e.reason);
    }
    std::string operator()(const NotInitialized&) const { return "EP not initialized"; }
    std::string operator()(const NoEpForContext& e) const {
      return fmt::format("no EP is registered for EPContext source key {}",
                         support::debug_option_str(e.source_key));
    }
    std::string operator()(const UnsupportedContext& e) const {
      return fmt::format("EP {} does not support EPContext save/load", e.ep);
    }
    std::string operator()(const DuplicateContextSource& e) const {
      // The ep:: prefix is needed: inside this member function a plain debug would find
      // EpError::debug, which hides the namespace function taking an EpId.
      return fmt::format("duplicate EPContext source key {}: already registered to {}, cannot re-register to {}",
                         support::debug_str(e.source_key), ep::debug(e.existing), ep::debug(e.new_id));
    }
    std::string operator()(const ir::IrError& e) const { return e.message(); }
    std::string operator()(const WeightHandleError& e) const { return e.message(); }
    std::string operator()(const MemoryRequestError& e) const { return e.message(); }
  };
  return std::visit(Render{}, v);
}

std::string EpError::debug() const {
  using support::debug_str;
  struct Render {
    std::string operator()(const NoEpForOp& e) const {
      // Doubled braces are fmt's escape and print as single ones, giving NoEpForOp { domain: ...,
      // op_type: ..., opset: 17 }.
      return fmt::format("NoEpForOp {{ domain: {}, op_type: {}, opset: {} }}", debug_str(e.domain),
                         debug_str(e.op_type), e.opset);
    }
    std::string operator()(const KernelFailed& e) const {
      return fmt::format("KernelFailed({})", debug_str(e.message));
    }
    std::string operator()(const EpPanicked&) const { return "EpPanicked"; }
    std::string operator()(const EpLoadFailed& e) const {
      // Decoding comes before quoting, so the quoting helper gets valid UTF-8.
      return fmt::format("EpLoadFailed {{ path: {}, reason: {} }}", debug_str(utf8_lossy(e.path)),
                         debug_str(e.reason));
    }
    std::string operator()(const OutOfMemory& e) const {
      return fmt::format("OutOfMemory {{ requested: {}, available: {} }}", e.requested, e.available);
    }
    std::string operator()(const AlignmentError&) const { return "AlignmentError"; }
    std::string operator()(const InvalidTensorView& e) const {
      return fmt::format("InvalidTensorView {{ reason: {} }}", debug_str(e.reason));
    }
    std::string operator()(const NotInitialized&) const { return "NotInitialized"; }
    std::string operator()(const NoEpForContext& e) const {
      return fmt::format("NoEpForContext {{ source_key: {} }}", support::debug_option_str(e.source_key));
    }
    std::string operator()(const UnsupportedContext& e) const {
      return fmt::format("UnsupportedContext {{ ep: {} }}", debug_str(e.ep));
    }
    std::string operator()(const DuplicateContextSource& e) const {
      return fmt::format("DuplicateContextSource {{ source_key: {}, existing: {}, new: {} }}",
                         debug_str(e.source_key), ep::debug(e.existing), ep::debug(e.new_id));
    }
    std::string operator()(const ir::IrError& e) const { return fmt::format("Ir({})", debug_str(e.message())); }
    // Calls debug(), which already quotes the detail, so the result is not quoted again:
    // WeightHandle(Unsupported("x")). The IrError and MemoryRequestError cases quote their display
    // message instead.
    std::string operator()(const WeightHandleError& e) const { return fmt::format("WeightHandle({})", e.debug()); }
    std::string operator()(const MemoryRequestError& e) const {
      return fmt::format("Memory({})", debug_str(e.message()));
    }
  };
  return std::visit(Render{}, v);
}

}  // namespace ostrel::ep
