// A tokenizer_config.json, as a model directory ships it, through the read
// the engine does at load for the fill-in-the-middle markers: the capped
// file read, the JSON parse and the search of every string in it. Either
// markers (or none) or an error with a message; never a crash, a hang or
// memory out of proportion to the file.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "corvane/text/tokenizer.h"
#include "corvane/text/tokenizer_config.h"
#include "fuzz_bounds.h"

// The capped file read shares its source file with the tokenizer proper,
// which lives in the Rust text library; reading the configuration never
// reaches it, so the target stands in for it rather than link that library.
namespace corvane::text {
tl::expected<Tokenizer, TextError> Tokenizer::from_json(std::string_view) { std::abort(); }
tl::expected<std::vector<std::uint32_t>, TextError> Tokenizer::encode(std::string_view, bool) const { std::abort(); }
tl::expected<std::string, TextError> Tokenizer::decode(std::span<const std::uint32_t>, bool) const { std::abort(); }
std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view) const { std::abort(); }
void Tokenizer::Free::operator()(VtTokenizer*) const { std::abort(); }
}  // namespace corvane::text

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::write_file(fuzz::scratch_dir() / "tokenizer_config.json", std::span<const std::uint8_t>(data, size));
  fuzz::AllocationBound bound(size, 1024, 4 * fuzz::kMiB);
  auto markers = corvane::text::read_tokenizer_config(fuzz::scratch_dir());
  fuzz::require_message(markers.has_value(), markers ? std::string() : markers.error().message());
  return 0;
}
