//! C interface of the tokenizer (`tokenizers`) and grammar-constraint
//! (`llguidance`) engines for the C++ side (src/corvane/text/).
//!
//! Rules of the boundary:
//! - handles are opaque boxes, created and freed here;
//! - texts travel as UTF-8 byte buffers with explicit lengths;
//! - every call returns a status (0 ok, 1 failure) and fills `err` with a
//!   message on failure; buffers handed out are freed with `vt_bytes_free`
//!   or `vt_ids_free`;
//! - no panic crosses the boundary: each body runs under `catch_unwind`.

use std::panic::{catch_unwind, AssertUnwindSafe};
use std::ptr;
use std::sync::Once;

use llguidance::api::TopLevelGrammar;
use llguidance::toktrie::{ApproximateTokEnv, InferenceCapabilities, TokEnv, TokRxInfo, TokTrie};
use llguidance::{Constraint, ParserFactory};
use tokenizers::Tokenizer;
use toktrie_hf_tokenizers::ByteTokenizer;

const OK: i32 = 0;
const FAILED: i32 = 1;

#[repr(C)]
pub struct VtBytes {
    pub ptr: *mut u8,
    pub len: usize,
}

#[repr(C)]
pub struct VtIds {
    pub ptr: *mut u32,
    pub len: usize,
}

pub struct VtTokenizer {
    inner: Tokenizer,
}

pub struct VtGrammarEnv {
    env: TokEnv,
}

pub struct VtConstraint {
    inner: Constraint,
    vocab_size: usize,
}

fn bytes_out(v: Vec<u8>) -> VtBytes {
    let mut b = v.into_boxed_slice();
    let out = VtBytes { ptr: b.as_mut_ptr(), len: b.len() };
    std::mem::forget(b);
    out
}

fn ids_out(v: Vec<u32>) -> VtIds {
    let mut b = v.into_boxed_slice();
    let out = VtIds { ptr: b.as_mut_ptr(), len: b.len() };
    std::mem::forget(b);
    out
}

unsafe fn slice<'a, T>(p: *const T, n: usize) -> &'a [T] {
    if n == 0 || p.is_null() {
        &[]
    } else {
        std::slice::from_raw_parts(p, n)
    }
}

unsafe fn text<'a>(p: *const u8, n: usize) -> Result<&'a str, String> {
    std::str::from_utf8(slice(p, n)).map_err(|e| format!("text is not valid UTF-8: {e}"))
}

fn quiet_panics() {
    // The default hook prints every caught panic; the message reaches the
    // caller through `err` instead.
    static ONCE: Once = Once::new();
    ONCE.call_once(|| std::panic::set_hook(Box::new(|_| {})));
}

/// Runs `f`, turning an error or a panic into status FAILED with `err` set.
fn guarded<F: FnOnce() -> Result<(), String>>(err: *mut VtBytes, f: F) -> i32 {
    quiet_panics();
    let msg = match catch_unwind(AssertUnwindSafe(f)) {
        Ok(Ok(())) => return OK,
        Ok(Err(m)) => m,
        Err(payload) => {
            let what = payload
                .downcast_ref::<&str>()
                .map(|s| s.to_string())
                .or_else(|| payload.downcast_ref::<String>().cloned())
                .unwrap_or_else(|| "unknown panic".to_string());
            format!("internal failure: {what}")
        }
    };
    if !err.is_null() {
        unsafe { *err = bytes_out(msg.into_bytes()) };
    }
    FAILED
}

#[no_mangle]
pub unsafe extern "C" fn vt_bytes_free(b: VtBytes) {
    if !b.ptr.is_null() {
        drop(Box::from_raw(ptr::slice_from_raw_parts_mut(b.ptr, b.len)));
    }
}

#[no_mangle]
pub unsafe extern "C" fn vt_ids_free(b: VtIds) {
    if !b.ptr.is_null() {
        drop(Box::from_raw(ptr::slice_from_raw_parts_mut(b.ptr, b.len)));
    }
}

// ---------------------------------------------------------------- tokenizer

#[no_mangle]
pub unsafe extern "C" fn vt_tokenizer_from_json(
    json: *const u8,
    len: usize,
    out: *mut *mut VtTokenizer,
    err: *mut VtBytes,
) -> i32 {
    guarded(err, || {
        let s = text(json, len)?;
        let tok: Tokenizer = s.parse().map_err(|e| format!("{e}"))?;
        *out = Box::into_raw(Box::new(VtTokenizer { inner: tok }));
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vt_tokenizer_clone(
    tok: *const VtTokenizer,
    out: *mut *mut VtTokenizer,
    err: *mut VtBytes,
) -> i32 {
    guarded(err, || {
        let copy = (*tok).inner.clone();
        *out = Box::into_raw(Box::new(VtTokenizer { inner: copy }));
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vt_tokenizer_free(tok: *mut VtTokenizer) {
    if !tok.is_null() {
        drop(Box::from_raw(tok));
    }
}

#[no_mangle]
pub unsafe extern "C" fn vt_tokenizer_encode(
    tok: *const VtTokenizer,
    s: *const u8,
    len: usize,
    add_special: bool,
    out: *mut VtIds,
    err: *mut VtBytes,
) -> i32 {
    guarded(err, || {
        let s = text(s, len)?;
        let enc = (*tok).inner.encode_fast(s, add_special).map_err(|e| format!("{e}"))?;
        *out = ids_out(enc.get_ids().to_vec());
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vt_tokenizer_decode(
    tok: *const VtTokenizer,
    ids: *const u32,
    n: usize,
    skip_special: bool,
    out: *mut VtBytes,
    err: *mut VtBytes,
) -> i32 {
    guarded(err, || {
        let s = (*tok).inner.decode(slice(ids, n), skip_special).map_err(|e| format!("{e}"))?;
        *out = bytes_out(s.into_bytes());
        Ok(())
    })
}

/// The id of a token text (model vocabulary or added tokens); false when
/// the tokenizer does not know it.
#[no_mangle]
pub unsafe extern "C" fn vt_tokenizer_token_to_id(
    tok: *const VtTokenizer,
    s: *const u8,
    len: usize,
    id: *mut u32,
) -> bool {
    let r = catch_unwind(AssertUnwindSafe(|| {
        let s = text(s, len).ok()?;
        (*tok).inner.token_to_id(s)
    }));
    match r {
        Ok(Some(v)) => {
            *id = v;
            true
        }
        _ => false,
    }
}

/// The text of a token id as stored in the vocabulary; false when unknown.
#[no_mangle]
pub unsafe extern "C" fn vt_tokenizer_id_to_token(
    tok: *const VtTokenizer,
    id: u32,
    out: *mut VtBytes,
) -> bool {
    let r = catch_unwind(AssertUnwindSafe(|| (*tok).inner.id_to_token(id)));
    match r {
        Ok(Some(s)) => {
            *out = bytes_out(s.into_bytes());
            true
        }
        _ => false,
    }
}

/// Number of distinct ids of the vocabulary with added tokens and the
/// largest of them (0 for an empty vocabulary).
#[no_mangle]
pub unsafe extern "C" fn vt_tokenizer_vocab_stats(
    tok: *const VtTokenizer,
    count: *mut usize,
    max_id: *mut u32,
    err: *mut VtBytes,
) -> i32 {
    guarded(err, || {
        let vocab = (*tok).inner.get_vocab(true);
        let mut ids: Vec<u32> = vocab.values().copied().collect();
        ids.sort_unstable();
        ids.dedup();
        *count = ids.len();
        *max_id = ids.last().copied().unwrap_or(0);
        Ok(())
    })
}

// ------------------------------------------------------------- grammar env

/// Byte-level token environment derived from a tokenizer (the tokenizer is
/// cloned; the caller keeps its own). `vocab_size` 0 keeps the tokenizer's.
#[no_mangle]
pub unsafe extern "C" fn vt_grammar_env_from_tokenizer(
    tok: *const VtTokenizer,
    has_eos: bool,
    eos: u32,
    vocab_size: usize,
    out: *mut *mut VtGrammarEnv,
    err: *mut VtBytes,
) -> i32 {
    guarded(err, || {
        let copy = (*tok).inner.clone();
        let mut bt = ByteTokenizer::from_tokenizer(copy).map_err(|e| format!("{e}"))?;
        if has_eos {
            let n = bt.tokrx_info().vocab_size;
            if eos >= n {
                return Err(format!("end-of-sequence id {eos} is outside the vocabulary of {n} tokens"));
            }
            bt.set_eos_token(eos);
        }
        let n_vocab = if vocab_size == 0 { None } else { Some(vocab_size) };
        let env = bt.into_tok_env(n_vocab).map_err(|e| format!("{e}"))?;
        *out = Box::into_raw(Box::new(VtGrammarEnv { env }));
        Ok(())
    })
}

/// Token environment from the byte strings of every id (`ends[i]` is the end
/// offset of token i in `bytes`). Tokenisation is greedy, not canonical.
#[no_mangle]
pub unsafe extern "C" fn vt_grammar_env_from_token_bytes(
    bytes: *const u8,
    ends: *const usize,
    n_tokens: usize,
    eos: u32,
    out: *mut *mut VtGrammarEnv,
    err: *mut VtBytes,
) -> i32 {
    guarded(err, || {
        let ends = slice(ends, n_tokens);
        let total = ends.last().copied().unwrap_or(0);
        let all = slice(bytes, total);
        let mut words = Vec::with_capacity(n_tokens);
        let mut start = 0usize;
        for &end in ends {
            if end < start || end > total {
                return Err("token byte offsets are not ascending".to_string());
            }
            words.push(all[start..end].to_vec());
            start = end;
        }
        let n = u32::try_from(n_tokens).map_err(|_| "vocabulary too large".to_string())?;
        let info = TokRxInfo::new(n, eos);
        let env: TokEnv = std::sync::Arc::new(ApproximateTokEnv::new(TokTrie::from(&info, &words)));
        *out = Box::into_raw(Box::new(VtGrammarEnv { env }));
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vt_grammar_env_free(env: *mut VtGrammarEnv) {
    if !env.is_null() {
        drop(Box::from_raw(env));
    }
}

#[no_mangle]
pub unsafe extern "C" fn vt_grammar_env_vocab_size(env: *const VtGrammarEnv) -> usize {
    (*env).env.tok_trie().vocab_size()
}

#[no_mangle]
pub unsafe extern "C" fn vt_grammar_env_eos(env: *const VtGrammarEnv) -> u32 {
    (*env).env.tok_trie().eos_token()
}

/// The environment's bytes of one token (special tokens start with 0xFF).
#[no_mangle]
pub unsafe extern "C" fn vt_grammar_env_token_bytes(env: *const VtGrammarEnv, id: u32, out: *mut VtBytes) -> bool {
    let trie = (*env).env.tok_trie();
    if (id as usize) >= trie.vocab_size() {
        return false;
    }
    match catch_unwind(AssertUnwindSafe(|| trie.token(id).to_vec())) {
        Ok(b) => {
            *out = bytes_out(b);
            true
        }
        Err(_) => false,
    }
}

// -------------------------------------------------------------- constraint

pub const VT_GRAMMAR_JSON_SCHEMA: i32 = 0;
pub const VT_GRAMMAR_REGEX: i32 = 1;
pub const VT_GRAMMAR_LARK: i32 = 2;

#[no_mangle]
pub unsafe extern "C" fn vt_constraint_new(
    env: *const VtGrammarEnv,
    kind: i32,
    s: *const u8,
    len: usize,
    out: *mut *mut VtConstraint,
    err: *mut VtBytes,
) -> i32 {
    guarded(err, || {
        let s = text(s, len)?;
        let grammar = match kind {
            VT_GRAMMAR_JSON_SCHEMA => {
                let v: serde_json::Value = serde_json::from_str(s).map_err(|e| format!("{e}"))?;
                TopLevelGrammar::from_json_schema(v)
            }
            VT_GRAMMAR_REGEX => TopLevelGrammar::from_regex(s),
            VT_GRAMMAR_LARK => TopLevelGrammar::from_lark(s.to_string()),
            _ => return Err(format!("unknown grammar kind {kind}")),
        };
        let env = &(*env).env;
        let mut factory =
            ParserFactory::new(env, InferenceCapabilities::default(), &[]).map_err(|e| format!("{e}"))?;
        factory.quiet();
        let parser = factory.create_parser(grammar).map_err(|e| format!("{e}"))?;
        let vocab_size = env.tok_trie().vocab_size();
        *out = Box::into_raw(Box::new(VtConstraint { inner: Constraint::new(parser), vocab_size }));
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vt_constraint_free(c: *mut VtConstraint) {
    if !c.is_null() {
        drop(Box::from_raw(c));
    }
}

#[no_mangle]
pub unsafe extern "C" fn vt_constraint_vocab_size(c: *const VtConstraint) -> usize {
    (*c).vocab_size
}

/// Commits one sampled token; `forced` (may be null) receives the tokens the
/// grammar forces next.
#[no_mangle]
pub unsafe extern "C" fn vt_constraint_commit(
    c: *mut VtConstraint,
    token: u32,
    forced: *mut VtIds,
    err: *mut VtBytes,
) -> i32 {
    guarded(err, || {
        let r = (*c).inner.commit_token(Some(token)).map_err(|e| format!("{e}"))?;
        if !forced.is_null() {
            *forced = ids_out(r.ff_tokens);
        }
        Ok(())
    })
}

pub const VT_STEP_MASK: i32 = 0;
pub const VT_STEP_SPLICE: i32 = 1;
pub const VT_STEP_STOP: i32 = 2;
pub const VT_STEP_DEAD_END: i32 = 3;

/// Computes the next step: a mask, forced splices, a stop in an accepting
/// state, or a dead end (stopped short of the grammar's end). With a mask, `words` (n_words >= ceil(vocab/32))
/// receives it, bit i of word i/32 set for an allowed id.
#[no_mangle]
pub unsafe extern "C" fn vt_constraint_compute_mask(
    c: *mut VtConstraint,
    step: *mut i32,
    words: *mut u32,
    n_words: usize,
    err: *mut VtBytes,
) -> i32 {
    guarded(err, || {
        let res = (*c).inner.compute_mask().map_err(|e| format!("{e}"))?;
        if let Some(mask) = &res.sample_mask {
            let src = mask.as_slice();
            let dst = std::slice::from_raw_parts_mut(words, n_words);
            dst.fill(0);
            let n = src.len().min(n_words);
            dst[..n].copy_from_slice(&src[..n]);
            *step = VT_STEP_MASK;
        } else if !res.splices.is_empty() {
            *step = VT_STEP_SPLICE;
        } else if (*c).inner.parser.is_accepting() {
            *step = VT_STEP_STOP;
        } else {
            // Stopped without reaching an accepting state: no token can
            // continue the output inside the grammar.
            *step = VT_STEP_DEAD_END;
        }
        Ok(())
    })
}
