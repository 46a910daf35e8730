// Tokenizer and grammar-constraint figures on a given tokenizer.json:
//   encode  : MB/s encoding a text file (with special tokens), best of N
//   mask    : microseconds per constraint mask along a JSON-schema document,
//             median and mean over the document's tokens
// Usage: text_bench TOKENIZER_JSON TEXT_FILE [--rounds N]
// bench/text_vs_hf.py makes the inputs (a 32k-token byte-level BPE and 1 MB
// of text) and compares with the Python tokenizers package.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "corvane/text/grammar.h"
#include "corvane/text/tokenizer.h"

namespace {

using Clock = std::chrono::steady_clock;
using corvane::text::GrammarEnv;
using corvane::text::GrammarKind;
using corvane::text::GrammarMatcher;
using corvane::text::GrammarStep;
using corvane::text::Tokenizer;

// Measures tokenizer encoding speed and the time to compute a grammar mask, both from one loaded
// tokenizer. The whole text is encoded once per round and the fastest round is reported. The
// tokenizer then feeds a grammar environment that is built once, and each round walks a fresh
// matcher through the tokens of a fixed JSON document. At each token the mask is timed, checked
// and then committed, in that order, because the commit moves the matcher to the next position.
std::string read(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

constexpr const char* kSchema = R"({
  "type": "object",
  "properties": {
    "name": {"type": "string"},
    "age": {"type": "integer", "minimum": 0},
    "email": {"type": "string", "format": "email"},
    "tags": {"type": "array", "items": {"type": "string"}, "maxItems": 8},
    "address": {"$ref": "#/$defs/address"}
  },
  "required": ["name", "age", "tags", "address"],
  "additionalProperties": false,
  "$defs": {"address": {"type": "object",
    "properties": {"street": {"type": "string"}, "city": {"type": "string"}, "zip": {"type": "string", "pattern": "^[0-9]{5}$"}},
    "required": ["street", "city", "zip"], "additionalProperties": false}}
})";

// Must satisfy the schema above, since a token outside the mask ends the program with status 1. It
// leaves out email, which is not required, and its zip has the five digits the pattern asks for.
constexpr const char* kDocument =
    R"({"name": "Ada Lovelace", "age": 36, "tags": ["math", "engines", "poetry"], )"
    R"("address": {"street": "12 St James Square", "city": "London", "zip": "10001"}})";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: text_bench TOKENIZER_JSON TEXT_FILE [--rounds N]\n");
    return 2;
  }
  int rounds = 5;
  // Stopping one short of the end keeps argv[i + 1] a real argument, so a trailing --rounds
  // without a value is ignored. Zero, negative or non-numeric counts become 1, which ensures that
  // the best time gets set.
  for (int i = 3; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  auto tok = Tokenizer::from_json(read(argv[1]));
  if (!tok) {
    std::fprintf(stderr, "%s\n", tok.error().message().c_str());
    return 1;
  }
  const std::string text = read(argv[2]);

  double best = 1e30;
  std::size_t n_ids = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto t = Clock::now();
    auto ids = tok->encode(text, true);
    // The time is taken before the result is checked, so error handling stays out of the figure.
    const double s = seconds_since(t);
    if (!ids) {
      std::fprintf(stderr, "%s\n", ids.error().message().c_str());
      return 1;
    }
    n_ids = ids->size();
    best = std::min(best, s);
  }
  fmt::print("encode: {:.1f} MB/s ({} bytes -> {} tokens, best of {}: {:.2f} ms)\n", text.size() / best / 1e6,
             text.size(), n_ids, rounds, best * 1e3);

  const auto eos = tok->token_to_id("<|endoftext|>");
  auto env = GrammarEnv::from_tokenizer(*tok, eos, std::nullopt);
  if (!env) {
    std::fprintf(stderr, "%s\n", env.error().message().c_str());
    return 1;
  }
  // Encoded without special tokens, because the grammar has to match the JSON text alone.
  const auto doc = *tok->encode(kDocument, false);
  std::vector<double> us;
  for (int r = 0; r < rounds; ++r) {
    // Commits change the matcher, so each round needs a new one to start at the beginning of the
    // document. Building it is not timed.
    auto m = GrammarMatcher::build(GrammarKind::JsonSchema, kSchema, *env);
    if (!m) {
      std::fprintf(stderr, "%s\n", m.error().message().c_str());
      return 1;
    }
    for (std::uint32_t id : doc) {
      const auto t = Clock::now();
      auto step = m->next_step();
      us.push_back(seconds_since(t) * 1e6);
      // The order of the tests matters: the step must hold a value before its kind is read, and
      // must be a mask before the token is looked up in it.
      if (!step || step->kind != GrammarStep::Kind::Mask || !step->mask.allows(id)) {
        std::fprintf(stderr, "document token %u not allowed: %s\n", id,
                     step ? "outside the mask" : step.error().message().c_str());
        return 1;
      }
      if (!m->commit(id)) return 1;
    }
  }
  // Sorting allows the percentiles to be read by index: with 200 masks, the median is at 100 and
  // the p90 at 180.
  std::sort(us.begin(), us.end());
  const double mean = std::accumulate(us.begin(), us.end(), 0.0) / us.size();
  fmt::print("mask: {:.1f} us median, {:.1f} us mean, {:.1f} us p90 ({} vocabulary, {} masks)\n", us[us.size() / 2],
             mean, us[us.size() * 9 / 10], env->vocab_size(), us.size());
  return 0;
}
