/*
 * Wraps the C functions of the vt_ interface in a C++ class that owns one tokenizer handle.
 * Fallible calls fill either an output or an error text, which becomes a Tokenizer error. The two
 * lookups report a miss as nullopt instead. Loading also records the vocabulary's size and largest
 * id, so the accessors answer without crossing the interface again.
 */
#include "corvane/text/tokenizer.h"

#include <fmt/format.h>

#include "corvane/text/abi_util.h"
#include "corvane/text/velk_text_abi.h"

namespace corvane::text {

using detail::bytes;
using detail::take;

// unique_ptr skips its deleter for a null pointer, so a moved-from Tokenizer frees nothing.
void Tokenizer::Free::operator()(VtTokenizer* t) const { vt_tokenizer_free(t); }

tl::expected<Tokenizer, TextError> Tokenizer::from_json(std::string_view json) {
  // Checked before the parser sees the text, so an oversized document costs no parsing work.
  if (json.size() > kMaxTokenizerJsonBytes) {
    return tl::unexpected(TextError::tokenizer(fmt::format(
        "tokenizer.json text of {} bytes is above the limit of {} bytes", json.size(), kMaxTokenizerJsonBytes)));
  }
  VtTokenizer* raw = nullptr;
  VtBytes err{};
  if (vt_tokenizer_from_json(bytes(json), json.size(), &raw, &err) != 0) {
    return tl::unexpected(TextError::tokenizer(take(err)));
  }
  // Ownership starts here, before the next checks, so their early returns release the handle.
  Tokenizer tok(raw);
  if (vt_tokenizer_vocab_stats(raw, &tok.vocab_count_, &tok.max_token_id_, &err) != 0) {
    return tl::unexpected(TextError::tokenizer(take(err)));
  }
  // Token tables (decoded-token table, grammar vocabulary) have one entry
  // per id up to the largest; a sparse id far past the vocabulary would
  // make them huge. Allow generous gaps, refuse absurd ones.
  const std::uint64_t bound = 2 * static_cast<std::uint64_t>(tok.vocab_count_) + 1024;
  // With 3 tokens the bound is 2 * 3 + 1024 = 1030: largest id 1029 passes, 1030 is refused. The
  // constant leaves room for small vocabularies; an empty one (0 tokens, largest id 0) passes too.
  if (tok.max_token_id_ >= bound) {
    return tl::unexpected(TextError::tokenizer(
        fmt::format("largest token id {} is out of proportion to the vocabulary of {} tokens; ids must be "
                    "below {} for this vocabulary",
                    tok.max_token_id_, tok.vocab_count_, bound)));
  }
  return tok;
}

tl::expected<Tokenizer, TextError> Tokenizer::clone() const {
  VtTokenizer* raw = nullptr;
  VtBytes err{};
  if (vt_tokenizer_clone(handle_.get(), &raw, &err) != 0) return tl::unexpected(TextError::tokenizer(take(err)));
  Tokenizer copy(raw);
  // The private constructor leaves both counts at 0, so they are carried over from this object.
  copy.vocab_count_ = vocab_count_;
  copy.max_token_id_ = max_token_id_;
  return copy;
}

tl::expected<std::vector<std::uint32_t>, TextError> Tokenizer::encode(std::string_view text,
                                                                      bool add_special_tokens) const {
  VtIds out{};
  VtBytes err{};
  if (vt_tokenizer_encode(handle_.get(), bytes(text), text.size(), add_special_tokens, &out, &err) != 0) {
    return tl::unexpected(TextError::tokenizer(take(err)));
  }
  return take(out);
}

tl::expected<std::string, TextError> Tokenizer::decode(std::span<const std::uint32_t> ids,
                                                       bool skip_special_tokens) const {
  VtBytes out{};
  VtBytes err{};
  if (vt_tokenizer_decode(handle_.get(), ids.data(), ids.size(), skip_special_tokens, &out, &err) != 0) {
    return tl::unexpected(TextError::tokenizer(take(err)));
  }
  return take(out);
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  std::uint32_t id = 0;
  // The result reads the other way round from the calls above: zero means not found here, whereas
  // there it means success.
  if (!vt_tokenizer_token_to_id(handle_.get(), bytes(token), token.size(), &id)) return std::nullopt;
  return id;
}

std::optional<std::string> Tokenizer::id_to_token(std::uint32_t id) const {
  VtBytes out{};
  if (!vt_tokenizer_id_to_token(handle_.get(), id, &out)) return std::nullopt;
  return take(out);
}

}  // namespace corvane::text
