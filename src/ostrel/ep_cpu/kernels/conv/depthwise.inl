// The depthwise plane loop, included once per instruction set. For each
// output row the taps are added in kernel row-major order, each over the
// run of columns whose input lies inside the image, so the row stays in
// cache and the inner loop is a plain multiply-add over a contiguous run
// (for unit column stride).
{
  const uint64_t OW = s.ow;
  for (uint64_t oh = 0; oh < s.oh; ++oh) {
    float* __restrict out = y + oh * OW;
    for (uint64_t i = 0; i < OW; ++i) out[i] = bias;
    for (uint64_t kh = 0; kh < s.kh; ++kh) {
      const int64_t ih = static_cast<int64_t>(oh * s.sh + kh * s.dh) - static_cast<int64_t>(s.pad_top);
      if (ih < 0 || ih >= static_cast<int64_t>(s.h)) continue;
      const float* row = x + static_cast<uint64_t>(ih) * s.w;
      for (uint64_t kw = 0; kw < s.kw; ++kw) {
        const float wv = w[kh * s.kw + kw];
        const auto cols = valid_columns(s, kw);
        const int64_t off = static_cast<int64_t>(kw * s.dw) - static_cast<int64_t>(s.pad_left);
        if (s.sw == 1) {
          const float* __restrict src = row + off;
          for (uint64_t ow = cols.first; ow < cols.second; ++ow) out[ow] += src[ow] * wv;
        } else if (s.sw == 2) {
          const float* __restrict src = row + off;
          for (uint64_t ow = cols.first; ow < cols.second; ++ow) out[ow] += src[2 * ow] * wv;
        } else {
          for (uint64_t ow = cols.first; ow < cols.second; ++ow)
            out[ow] += row[static_cast<int64_t>(ow * s.sw) + off] * wv;
        }
      }
    }
    if (relu)
      for (uint64_t i = 0; i < OW; ++i) out[i] = out[i] < 0.0f ? 0.0f : out[i];
  }
}
