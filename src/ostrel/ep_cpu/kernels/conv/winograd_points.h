// The one-axis transforms of Winograd's F(4 x 4, 3 x 3), for a vector of
// floats of any width (V: __m256 or __m512), one tile per lane. Fma(a, b,
// c) is a b + c and Fnma(a, b, c) is c - a b, each rounded once.
#pragma once

namespace ostrel::cpu::conv_gemm_detail {

// B^T d for six points d0..d5 (the input transform along one axis).
template <typename V, V (*Fma)(V, V, V), V (*Fnma)(V, V, V)>
__attribute__((always_inline)) inline void winograd_input_points(const V* d, V* v) {
  const V four = V{} + 4.0f, five = V{} + 5.0f;
  const V t1 = Fnma(four, d[2], d[4]);  // d4 - 4 d2
  const V t2 = Fnma(four, d[1], d[3]);  // d3 - 4 d1
  const V t3 = d[4] - d[2];
  const V t4 = 2.0f * (d[3] - d[1]);
  v[0] = Fma(four, d[0], Fnma(five, d[2], d[4]));
  v[1] = t1 + t2;
  v[2] = t1 - t2;
  v[3] = t3 + t4;
  v[4] = t3 - t4;
  v[5] = Fma(four, d[1], Fnma(five, d[3], d[5]));
}

// A^T m for six points m0..m5 (the output transform along one axis).
template <typename V, V (*Fma)(V, V, V)>
__attribute__((always_inline)) inline void winograd_output_points(const V* m, V* y) {
  const V a = m[1] + m[2], b = m[1] - m[2];
  const V c = m[3] + m[4], d = m[3] - m[4];
  y[0] = m[0] + a + c;
  y[1] = Fma(V{} + 2.0f, d, b);
  y[2] = Fma(V{} + 4.0f, c, a);
  y[3] = Fma(V{} + 8.0f, d, b) + m[5];
}

// The output transform along the columns of one output channel's 36
// products (product 6 i + j at p + (6 i + j) * 32, a vector of tiles each):
// t[i][j] is row i of the column-transformed patch, column j.
template <typename V, V (*Load)(const float*), V (*Fma)(V, V, V)>
__attribute__((always_inline)) inline void winograd_output_columns(const float* p, V (&t)[4][6]) {
  for (int j = 0; j < 6; ++j) {
    V col[6], res[4];
    for (int i = 0; i < 6; ++i) col[i] = Load(p + (6 * i + j) * 32);
    winograd_output_points<V, Fma>(col, res);
    for (int i = 0; i < 4; ++i) t[i][j] = res[i];
  }
}

}  // namespace ostrel::cpu::conv_gemm_detail
