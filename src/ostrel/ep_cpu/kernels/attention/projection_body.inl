// The vector body of the projection, included by each ISA's file with V (a
// vector of L floats), load/store/broadcast/mul/add of that width, and R
// rows to a block. Blocks of R rows by two vectors of columns: 2 R
// independent chains, each a multiply then an add per depth step. Depth
// goes in blocks whose weights stay in the first-level cache while every
// block of rows passes over them; between depth blocks each chain's value
// waits in y, which a float holds exactly, so the chain is unchanged.
// A piece (a depth block of weight rows by two vectors of columns) reads
// rows m floats apart, a new page at each depth step for a wide weight,
// which the hardware does not fetch ahead: the first pass over each piece
// asks for the next piece into the first-level cache and the one after it
// into the second. Those rows also fall in a few sets of the first-level
// cache (m a multiple of 64 bytes), which then holds only a part of the
// piece: with many rows, whose blocks each read the whole piece, it is
// copied first into lines of its own (below 64 rows the copy costs more
// than it saves).
constexpr uint64_t kDepthBlock = 128;
constexpr uint64_t kCopyRows = 64;

// What the first pass over a piece (its copy, or its first block of rows)
// asks for: `rows` weight rows from `w` and `far_rows` from `far` (m floats
// apart), `lines` cache lines of each (one more than the piece's width,
// which need not start a line).
struct NextPiece {
  const float* w = nullptr;
  uint64_t rows = 0;
  int lines = 0;
  const float* far = nullptr;  // the piece after it, asked for into the second level
  uint64_t far_rows = 0;

  void ask(uint64_t i, uint64_t m) const {
    if (i < rows)
      for (int j = 0; j < lines; ++j) __builtin_prefetch(w + i * m + j * 16, 0, 3);
    if (i < far_rows)
      for (int j = 0; j < lines; ++j) __builtin_prefetch(far + i * m + j * 16, 0, 2);
  }
};

template <int Rows>
inline void project_block(const float* x, const float* wp, uint64_t ws, const float* bias, float* y, uint64_t d,
                          uint64_t m, uint64_t c, uint64_t l0, uint64_t l1, NextPiece next = {}) {
  V acc[Rows][2];
  if (l0 == 0) {
    const V b0 = load(bias + c), b1 = load(bias + c + L);
#pragma GCC unroll 8
    for (int i = 0; i < Rows; ++i) acc[i][0] = b0, acc[i][1] = b1;
  } else {
#pragma GCC unroll 8
    for (int i = 0; i < Rows; ++i) acc[i][0] = load(y + i * m + c), acc[i][1] = load(y + i * m + c + L);
  }
  for (uint64_t l = l0; l < l1; ++l) {
    next.ask(l - l0, m);
    const float* wr = wp + (l - l0) * ws;
    const V w0 = load(wr), w1 = load(wr + L);
#pragma GCC unroll 8
    for (int i = 0; i < Rows; ++i) {
      const V a = broadcast(x + i * d + l);
      acc[i][0] = add(acc[i][0], mul(a, w0));
      acc[i][1] = add(acc[i][1], mul(a, w1));
    }
  }
#pragma GCC unroll 8
  for (int i = 0; i < Rows; ++i) {
    store(y + i * m + c, acc[i][0]);
    store(y + i * m + c + L, acc[i][1]);
  }
}

inline uint64_t project_strip_body(const float* x, const float* w, const float* bias, float* y, uint64_t rows,
                                   uint64_t d, uint64_t m, uint64_t c0, uint64_t c1) {
  const uint64_t vector_end = c0 + (c1 - c0) / (2 * L) * (2 * L);
  if (d == 0) return c0;  // the caller's element loop writes the bias alone
  const bool copy = rows >= kCopyRows;
  alignas(64) float copied[kDepthBlock * 2 * L];
  for (uint64_t l0 = 0; l0 < d; l0 += kDepthBlock) {
    const uint64_t l1 = std::min(d, l0 + kDepthBlock);
    for (uint64_t c = c0; c < vector_end; c += 2 * L) {
      // Pieces go by depth block, then columns: the next one is the next
      // columns of this depth block, else the first columns of the next.
      NextPiece next;
      const uint64_t pieces = (vector_end - c0) / (2 * L);
      const uint64_t k = (l0 / kDepthBlock) * pieces + (c - c0) / (2 * L);
      auto piece = [&](uint64_t i, const float*& at, uint64_t& count) {
        const uint64_t b0 = (i / pieces) * kDepthBlock;
        if (b0 >= d) return;
        at = w + b0 * m + c0 + (i % pieces) * 2 * L;
        count = std::min(d, b0 + kDepthBlock) - b0;
      };
      piece(k + 1, next.w, next.rows);
      piece(k + 2, next.far, next.far_rows);
      next.lines = static_cast<int>(2 * L / 16 + 1);
      const float* wp = w + l0 * m + c;
      uint64_t ws = m;
      if (copy) {
        for (uint64_t l = l0; l < l1; ++l) {
          next.ask(l - l0, m);
          store(copied + (l - l0) * 2 * L, load(w + l * m + c));
          store(copied + (l - l0) * 2 * L + L, load(w + l * m + c + L));
        }
        next = {};
        wp = copied, ws = 2 * L;
      }
      uint64_t r = 0;
      for (; r + R <= rows; r += R, next = {})
        project_block<R>(x + r * d, wp, ws, bias, y + r * m, d, m, c, l0, l1, next);
      // The last rows in blocks of four, two and one: a lone row's two
      // chains wait on every add.
      if (R > 4 && r + 4 <= rows) {
        project_block<4>(x + r * d, wp, ws, bias, y + r * m, d, m, c, l0, l1, next);
        r += 4, next = {};
      }
      if (r + 2 <= rows) {
        project_block<2>(x + r * d, wp, ws, bias, y + r * m, d, m, c, l0, l1, next);
        r += 2, next = {};
      }
      if (r < rows) project_block<1>(x + r * d, wp, ws, bias, y + r * m, d, m, c, l0, l1, next);
    }
  }
  return vector_end;
}
