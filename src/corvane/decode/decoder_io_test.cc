/*
 * Drives the KV pair, static-cache and port resolution checks with graphs put together from port
 * declarations, so no session or model file is needed. kv_graph holds one valid pair beside inputs
 * that are spoiled in type, rank or both. static_graph and static_abi together describe a matching
 * two-layer cache, which the refusal cases then break. Since the tables compare message text, they
 * also fix the order of the checks wherever an input violates two rules.
 */
#include "corvane/decode/decoder_io.h"

#include <gtest/gtest.h>

namespace corvane::decode {
namespace {

using ET = ElementType;

TensorDecl decl(std::string name, Shape dims, ET type = ET::Float32) { return TensorDecl{std::move(name), dims, type}; }

std::string error_of(const OrtError& e) { return e.message(); }

// past.int_rank2 breaks the type rule and the rank rule at once, which lets a case show which of
// them is tested first.
GraphIo kv_graph() {
  return GraphIo::from_decls(
      {decl("input_ids", {-1, -1}, ET::Int64), decl("past.0.key", {-1, 8, -1, 64}, ET::Float16),
       decl("past.bad_type", {-1, 8, -1, 64}, ET::Int64), decl("past.rank2", {-1, 64}, ET::Float16),
       decl("past.int_rank2", {-1, 64}, ET::Int64)},
      {decl("logits", {-1, -1, 100}), decl("present.0.key", {-1, 8, -1, 64}, ET::Float16)});
}

TEST(DecoderIo, KvPairs) {
  GraphIo io = kv_graph();
  // A missing ABI and an ABI with neither list both mean that there are no pairs, which is a
  // success.
  EXPECT_TRUE(validate_kv_io_pairs(io, nullptr)->empty());
  DecoderAbi none;
  EXPECT_TRUE(validate_kv_io_pairs(io, &none)->empty());

  auto pair = validate_kv_io(io, "past.0.key", "present.0.key");
  ASSERT_TRUE(pair) << pair.error().message();
  // Rank 4 minus 2.
  EXPECT_EQ(pair->seq_axis, 2u);
  EXPECT_EQ(pair->input.element_type, ET::Float16);

  struct Case {
    std::optional<std::vector<std::string>> ins, outs;
    std::string want;
  };
  // The wanted texts leave out the "Invalid argument: " prefix, which the loop adds. The second
  // case repeats a valid input name; the counts 2 and 1 are compared before any name is looked up.
  const Case cases[] = {
      {std::nullopt, std::vector<std::string>{"present.0.key"},
       "io.kv_inputs and io.kv_outputs must be declared together (positional KV pairing)"},
      {std::vector<std::string>{"past.0.key", "past.0.key"}, std::vector<std::string>{"present.0.key"},
       "io.kv_inputs (2) and io.kv_outputs (1) must have equal length for positional pairing"},
      {std::vector<std::string>{"nope"}, std::vector<std::string>{"present.0.key"},
       "declared KV input 'nope' is not exposed"},
      // The output is looked up before the input's type.
      {std::vector<std::string>{"past.bad_type"}, std::vector<std::string>{"nope"},
       "declared KV output 'nope' is not exposed"},
      // Type before rank.
      {std::vector<std::string>{"past.int_rank2"}, std::vector<std::string>{"present.0.key"},
       "KV input 'past.int_rank2' must be Float32, Float16, or BFloat16, got Int64"},
      {std::vector<std::string>{"past.rank2"}, std::vector<std::string>{"present.0.key"},
       "KV input 'past.rank2' has unsupported shape [-1, 64]"},
  };
  for (const auto& c : cases) {
    DecoderAbi abi;
    abi.kv_inputs = c.ins;
    abi.kv_outputs = c.outs;
    auto r = validate_kv_io_pairs(io, &abi);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(error_of(r.error()), "Invalid argument: " + c.want);
  }
}

// Layer 1 uses k1 for both its key and its value, and t1 for both input types, so these arguments
// set layer 1 against layer 0 without a mismatch inside layer 1. The cache inputs k0, v0, k1 and
// v1 sit at indexes 3 to 6, which the tests rely on when they change types.
GraphIo static_graph(Shape k0, Shape v0, Shape k1, ET t1 = ET::Float32, bool position = false) {
  std::vector<TensorDecl> ins = {decl("input_ids", {-1, -1}, ET::Int64), decl("write_indices", {-1}, ET::Int64),
                                 decl("kv_len", {-1}, ET::Int64), decl("k0", k0), decl("v0", v0),
                                 decl("k1", k1, t1), decl("v1", k1, t1)};
  // Appended last, so the indexes of the cache inputs stay the same.
  if (position) ins.push_back(decl("position_ids", {-1, -1}, ET::Int64));
  return GraphIo::from_decls(ins, {decl("logits", {-1, -1, 10}), decl("k0o", k0), decl("v0o", v0), decl("k1o", k1),
                                   decl("v1o", k1)});
}

// Uses the port names of static_graph and is filled by position: the two control ports, key
// inputs, value inputs, key outputs, value outputs. Token and position ports stay undeclared, so
// the validator has to use its fallbacks.
DecoderAbi static_abi() {
  DecoderAbi abi;
  abi.static_cache = StaticCacheIoSpec{"write_indices", "kv_len", {"k0", "k1"}, {"v0", "v1"}, {"k0o", "k1o"},
                                       {"v0o", "v1o"}};
  return abi;
}

TEST(DecoderIo, StaticCacheAccepted) {
  // Symbolic batch, key/value differing only in axis 0, an Int8 cache.
  GraphIo io = static_graph({-1, 4096, 1024}, {2, 4096, 1024}, {-1, 4096, 1024});
  DecoderAbi abi = static_abi();
  auto r = validate_static_cache_io(io, &abi);
  ASSERT_TRUE(r) << r.error().message();
  // The result wraps an optional: the check before this one rules out an error, and this one rules
  // out the answer that there is no static cache.
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->capacity, 4096u);
  EXPECT_EQ((*r)->kv_dim, 1024u);
  EXPECT_EQ((*r)->layer_count, 2u);
  EXPECT_EQ((*r)->token_input, "input_ids");
  EXPECT_FALSE((*r)->has_position);

  GraphIo int8 = static_graph({-1, 8, 4}, {-1, 8, 4}, {-1, 8, 4}, ET::Float32, true);
  // All four inputs change together, because the validator compares key with value and layer with
  // layer. The outputs can remain Float32, as they are only looked up by name.
  for (auto* l : {&int8.inputs[3], &int8.inputs[4], &int8.inputs[5], &int8.inputs[6]}) l->element_type = ET::Int8;
  auto i8 = validate_static_cache_io(int8, &abi);
  ASSERT_TRUE(i8 && *i8) << (i8 ? "" : i8.error().message());
  EXPECT_EQ((*i8)->element_type, ET::Int8);
  // The ABI names no position port; it is found because this graph was built with one called
  // position_ids.
  EXPECT_EQ((*i8)->position_input, "position_ids");

  // No declaration and no scatter ports: not a static-cache model.
  auto absent = validate_static_cache_io(kv_graph(), nullptr);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

TEST(DecoderIo, StaticCacheRefusals) {
  const GraphIo good = static_graph({-1, 8, 4}, {-1, 8, 4}, {-1, 8, 4});
  // The edit is applied to a valid ABI, and want is the beginning of the expected message without
  // its prefix. Cases that spoil the graph instead pass an edit that does nothing.
  struct Case {
    GraphIo io;
    std::function<void(DecoderAbi&)> edit;
    std::string want;
  };
  // The first case removes the declaration while the graph still exposes write_indices, and that
  // name is what triggers the refusal. In the case with [1, -1, 4] a fixed batch does not help,
  // since it is the length that must be fixed.
  std::vector<Case> cases = {
      {good, [](DecoderAbi& a) { a.static_cache.reset(); }, "graph exposes a TensorScatter static-cache scatter ABI"},
      {good, [](DecoderAbi& a) { a.static_cache->key_cache_inputs.clear(); },
       "the declared static-cache ABI has no key_cache_inputs; the cache group must bind at least one per-layer port "
       "pair"},
      {good, [](DecoderAbi& a) { a.static_cache->key_cache_outputs.pop_back(); },
       "the declared static-cache ABI has 1 key_cache_outputs but 2 key cache inputs; every layer needs one port of "
       "each kind"},
      {good, [](DecoderAbi& a) { a.static_cache->kv_sequence_length_input = "kvl"; },
       "the package's declared decode ABI names static_cache.kv_sequence_length_input 'kvl', which the graph does not "
       "expose"},
      {good, [](DecoderAbi& a) { a.static_cache->value_cache_inputs[1] = "vx"; },
       "declared static-cache input 'vx' is not exposed"},
      {good, [](DecoderAbi& a) { a.static_cache->value_cache_outputs[0] = "ox"; },
       "declared static-cache output 'ox' is not exposed"},
      {static_graph({1, -1, 4}, {-1, 8, 4}, {-1, 8, 4}), [](DecoderAbi&) {},
       "static-cache tensor 'k0' must have shape [B, MAX_LEN, KV_DIM], got [1, -1, 4]"},
      {static_graph({-1, 8, 4}, {-1, 8, 4}, {-1, 8, 4, 1}), [](DecoderAbi&) {},
       "static-cache tensor 'k1' must have shape [B, MAX_LEN, KV_DIM], got [-1, 8, 4, 1]"},
      {static_graph({-1, 8, 4}, {-1, 8, 2}, {-1, 8, 4}), [](DecoderAbi&) {},
       "key/value cache shape mismatch for layer 0: [-1, 8, 4] vs [-1, 8, 2]"},
      // Lengths are compared before types.
      {static_graph({-1, 8, 4}, {-1, 8, 4}, {-1, 16, 4}, ET::Float16), [](DecoderAbi&) {},
       "static-cache layers have inconsistent max lengths"},
      {static_graph({-1, 8, 4}, {-1, 8, 4}, {-1, 8, 2}), [](DecoderAbi&) {},
       "static-cache layers have inconsistent KV dims"},
      {static_graph({-1, 8, 4}, {-1, 8, 4}, {-1, 8, 4}, ET::Float16), [](DecoderAbi&) {},
       "static-cache layers have inconsistent dtypes"},
  };
  for (auto& c : cases) {
    // Built anew for each case so that one edit does not carry over into the next.
    DecoderAbi abi = static_abi();
    c.edit(abi);
    auto r = validate_static_cache_io(c.io, &abi);
    ASSERT_FALSE(r) << c.want;
    // A reverse search that starts at 0 can match only at index 0, so this tests for a prefix. The
    // first case needs it, as its text is just the opening of a long message.
    EXPECT_EQ(error_of(r.error()).rfind("Invalid argument: " + c.want, 0), 0u) << error_of(r.error());
  }
  GraphIo dtype = good;
  // Index 4 is v0, so layer 0 now has a Float32 key and a Float16 value. static_graph has no
  // argument for this, which is why the case stands outside the table.
  dtype.inputs[4].element_type = ET::Float16;
  DecoderAbi abi = static_abi();
  EXPECT_EQ(error_of(validate_static_cache_io(dtype, &abi).error()),
            "Invalid argument: key/value cache dtype mismatch for layer 0: Float32 vs Float16");
}

TEST(DecoderIo, PortResolution) {
  const std::vector<TensorDecl> ins = {decl("input_ids", {-1, -1}, ET::Int64),
                                       decl("attention_mask", {-1, -1}, ET::Int64)};
  // Both ports have rank 2 and pass, so resolution has to refuse instead of taking the first one.
  auto rank12 = [](const TensorDecl& d) { return d.shape.size() == 1 || d.shape.size() == 2; };
  auto amb = resolve_input_port(ins, std::nullopt, "token_input", {}, rank12);
  ASSERT_FALSE(amb);
  EXPECT_EQ(amb.error(),
            "cannot resolve token_input from tensor shape because 2 ports match: [(\"input_ids\", Int64, [-1, -1]), "
            "(\"attention_mask\", Int64, [-1, -1])]; declare the port's role in "
            "pipeline.workflow.components.<component>.ports.roles");
  // With attention_mask claimed for another role, a single candidate is left and the same
  // predicate now gives an answer.
  auto one = resolve_input_port(ins, std::nullopt, "token_input", {"attention_mask"}, rank12);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->name, "input_ids");
  EXPECT_TRUE((*one)->inferred);
  // A declared name that the graph lacks fails outright, without falling back to a shape match.
  auto missing = resolve_input_port(ins, std::string("ids"), "token_input", {}, rank12);
  EXPECT_EQ(missing.error(), "token_input declares port 'ids', but the graph exposes [\"input_ids\", \"attention_mask\"]");
  // The port is already claimed and the predicate rejects everything, yet the declared name still
  // decides, and the choice does not count as inferred.
  auto declared = resolve_input_port(ins, std::string("attention_mask"), "attention_mask_input", {"attention_mask"},
                                     [](const TensorDecl&) { return false; });
  ASSERT_TRUE(declared && *declared);
  EXPECT_FALSE((*declared)->inferred);

  // Logits: rank 1 to 3 with a last dim other than 0; a dynamic last dim passes.
  auto logits = resolve_logits_output({decl("hidden", {1, 2, 3, 4}), decl("empty", {-1, 0}), decl("l", {-1, -1})},
                                      std::nullopt, "logits_output", {});
  ASSERT_TRUE(logits && *logits);
  EXPECT_EQ((*logits)->name, "l");
  // The star unwraps the outer result, so what is tested is the optional inside: no candidate
  // gives an empty choice and not an error.
  EXPECT_FALSE(*resolve_logits_output({decl("empty", {-1, 0})}, std::nullopt, "logits_output", {}));
}

}  // namespace
}  // namespace corvane::decode
