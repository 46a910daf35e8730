// Declarations of the C interface of the Rust text library
// (rust/velk_text/src/lib.rs). Private to this folder: the rest of the code
// uses the C++ types of tokenizer.h and grammar.h.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct VtTokenizer;
struct VtGrammarEnv;
struct VtConstraint;

// Buffers handed out by the library; freed with vt_bytes_free / vt_ids_free.
struct VtBytes {
  uint8_t* ptr;
  size_t len;
};
struct VtIds {
  uint32_t* ptr;
  size_t len;
};

// Status results: 0 success; 1 failure with `err` holding the message.
void vt_bytes_free(VtBytes b);
void vt_ids_free(VtIds b);

int32_t vt_tokenizer_from_json(const uint8_t* json, size_t len, VtTokenizer** out, VtBytes* err);
int32_t vt_tokenizer_clone(const VtTokenizer* tok, VtTokenizer** out, VtBytes* err);
void vt_tokenizer_free(VtTokenizer* tok);
int32_t vt_tokenizer_encode(const VtTokenizer* tok, const uint8_t* text, size_t len, bool add_special, VtIds* out,
                            VtBytes* err);
int32_t vt_tokenizer_decode(const VtTokenizer* tok, const uint32_t* ids, size_t n, bool skip_special, VtBytes* out,
                            VtBytes* err);
bool vt_tokenizer_token_to_id(const VtTokenizer* tok, const uint8_t* text, size_t len, uint32_t* id);
bool vt_tokenizer_id_to_token(const VtTokenizer* tok, uint32_t id, VtBytes* out);
int32_t vt_tokenizer_vocab_stats(const VtTokenizer* tok, size_t* count, uint32_t* max_id, VtBytes* err);

int32_t vt_grammar_env_from_tokenizer(const VtTokenizer* tok, bool has_eos, uint32_t eos, size_t vocab_size,
                                      VtGrammarEnv** out, VtBytes* err);
int32_t vt_grammar_env_from_token_bytes(const uint8_t* bytes, const size_t* ends, size_t n_tokens, uint32_t eos,
                                        VtGrammarEnv** out, VtBytes* err);
void vt_grammar_env_free(VtGrammarEnv* env);
size_t vt_grammar_env_vocab_size(const VtGrammarEnv* env);
uint32_t vt_grammar_env_eos(const VtGrammarEnv* env);
bool vt_grammar_env_token_bytes(const VtGrammarEnv* env, uint32_t id, VtBytes* out);

// Grammar kinds of vt_constraint_new.
constexpr int32_t kVtGrammarJsonSchema = 0;
constexpr int32_t kVtGrammarRegex = 1;
constexpr int32_t kVtGrammarLark = 2;
// Step results of vt_constraint_compute_mask.
constexpr int32_t kVtStepMask = 0;
constexpr int32_t kVtStepSplice = 1;
constexpr int32_t kVtStepStop = 2;
constexpr int32_t kVtStepDeadEnd = 3;

int32_t vt_constraint_new(const VtGrammarEnv* env, int32_t kind, const uint8_t* text, size_t len, VtConstraint** out,
                          VtBytes* err);
void vt_constraint_free(VtConstraint* c);
size_t vt_constraint_vocab_size(const VtConstraint* c);
int32_t vt_constraint_commit(VtConstraint* c, uint32_t token, VtIds* forced, VtBytes* err);
int32_t vt_constraint_compute_mask(VtConstraint* c, int32_t* step, uint32_t* words, size_t n_words, VtBytes* err);
}
