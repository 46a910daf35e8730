// Test-only: small float tensors of any of the four float element types seen
// through provider views, and a double-precision numpy reference of the
// matrix products.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ostrel/ep_cpu/kernels/frame/test_views.h"
#include "support/half.h"

namespace ostrel::cpu::testing {

using ir::DataType;

// The shared owned tensor, filled and read as doubles rounded to any of the
// four float element types.
struct Tensor : OwnedTensor {
  static Tensor zeros(DataType dtype, std::vector<uint64_t> shape) {
    return Tensor{OwnedTensor::zeros(dtype, std::move(shape))};
  }

  // `values` rounded to the element type.
  static Tensor of(DataType dtype, std::vector<uint64_t> shape, const std::vector<double>& values) {
    Tensor t = zeros(dtype, std::move(shape));
    for (size_t i = 0; i < values.size(); ++i) t.set(i, values[i]);
    return t;
  }

  static Tensor random(DataType dtype, std::vector<uint64_t> shape, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<double> v(count_of(shape));
    for (double& x : v) x = dist(rng);
    return of(dtype, std::move(shape), v);
  }

  std::byte* base() { return reinterpret_cast<std::byte*>(storage.data()) + byte_offset; }
  const std::byte* base() const { return reinterpret_cast<const std::byte*>(storage.data()) + byte_offset; }

  // Element i of the row-major storage.
  void set(size_t i, double v) {
    std::byte* p = base() + i * width;
    switch (dtype) {
      case DataType::Float32: { float f = static_cast<float>(v); std::memcpy(p, &f, 4); break; }
      case DataType::Float64: std::memcpy(p, &v, 8); break;
      case DataType::Float16: { uint16_t b = support::f64_to_f16_bits(v); std::memcpy(p, &b, 2); break; }
      case DataType::BFloat16: { uint16_t b = support::f64_to_bf16_bits(v); std::memcpy(p, &b, 2); break; }
      default: ADD_FAILURE() << "unsupported test dtype";
    }
  }
  double get(size_t i) const {
    const std::byte* p = base() + i * width;
    switch (dtype) {
      case DataType::Float32: { float f; std::memcpy(&f, p, 4); return f; }
      case DataType::Float64: { double d; std::memcpy(&d, p, 8); return d; }
      case DataType::Float16: { uint16_t b; std::memcpy(&b, p, 2); return support::f16_bits_to_f32(b); }
      case DataType::BFloat16: { uint16_t b; std::memcpy(&b, p, 2); return support::bf16_bits_to_f32(b); }
      default: ADD_FAILURE() << "unsupported test dtype"; return 0;
    }
  }
  // Logical elements in row-major order, through the strides.
  std::vector<double> values() const {
    std::vector<double> out;
    const uint64_t n = count_of(shape);
    std::vector<uint64_t> idx(shape.size(), 0);
    for (uint64_t e = 0; e < n; ++e) {
      int64_t off = 0;
      for (size_t a = 0; a < shape.size(); ++a) off += static_cast<int64_t>(idx[a]) * strides[a];
      out.push_back(get(static_cast<size_t>(off)));
      for (size_t a = shape.size(); a-- > 0;) {
        if (++idx[a] < shape[a]) break;
        idx[a] = 0;
      }
    }
    return out;
  }

  // The same logical matrix stored transposed: a [r, c] tensor whose storage
  // is column-major, seen through swapped strides.
  Tensor column_major() const {
    Tensor t = zeros(dtype, {shape[1], shape[0]});
    const std::vector<double> v = values();
    for (uint64_t i = 0; i < shape[0]; ++i)
      for (uint64_t j = 0; j < shape[1]; ++j) t.set(j * shape[0] + i, v[i * shape[1] + j]);
    t.shape = shape;
    t.strides = {1, static_cast<int64_t>(shape[0])};
    return t;
  }
};

// numpy.matmul in double precision: values and shape.
struct Reference {
  std::vector<uint64_t> shape;
  std::vector<double> values;
  std::vector<double> magnitude;  // sum of |a·b| per element, for tolerances
};

inline Reference reference_matmul(std::vector<uint64_t> as, const std::vector<double>& a, std::vector<uint64_t> bs,
                                  const std::vector<double>& b) {
  const bool a1 = as.size() == 1, b1 = bs.size() == 1;
  if (a1) as.insert(as.begin(), 1);
  if (b1) bs.push_back(1);
  const uint64_t m = as[as.size() - 2], k = as.back(), n = bs.back();
  const size_t ab = as.size() - 2, bb = bs.size() - 2, rank = std::max(ab, bb);
  std::vector<uint64_t> batch(rank), ai(rank), bi(rank);
  for (size_t i = 0; i < rank; ++i) {
    ai[i] = i < rank - ab ? 1 : as[i - (rank - ab)];
    bi[i] = i < rank - bb ? 1 : bs[i - (rank - bb)];
    batch[i] = ai[i] == 1 ? bi[i] : ai[i];
  }
  Reference r;
  r.shape = batch;
  if (!a1) r.shape.push_back(m);
  if (!b1) r.shape.push_back(n);
  const uint64_t nb = count_of(batch);
  std::vector<uint64_t> idx(rank, 0);
  for (uint64_t t = 0; t < nb; ++t) {
    uint64_t ao = 0, bo = 0;
    for (size_t i = 0; i < rank; ++i) {
      ao = ao * ai[i] + (ai[i] == 1 ? 0 : idx[i]);
      bo = bo * bi[i] + (bi[i] == 1 ? 0 : idx[i]);
    }
    for (uint64_t i = 0; i < m; ++i)
      for (uint64_t j = 0; j < n; ++j) {
        double s = 0, mag = 0;
        for (uint64_t q = 0; q < k; ++q) {
          const double p = a[ao * m * k + i * k + q] * b[bo * k * n + q * n + j];
          s += p;
          mag += std::fabs(p);
        }
        r.values.push_back(s);
        r.magnitude.push_back(mag);
      }
    for (size_t i = rank; i-- > 0;) {
      if (++idx[i] < batch[i]) break;
      idx[i] = 0;
    }
  }
  return r;
}

// Largest relative rounding step of storing a value in `dtype`.
inline double rounding_of(DataType dtype) {
  switch (dtype) {
    case DataType::Float16: return std::ldexp(1.0, -11);
    case DataType::BFloat16: return std::ldexp(1.0, -8);
    default: return std::ldexp(1.0, -24);
  }
}

// Each output element against the reference: single-precision accumulation
// error plus one rounding to the output's element type.
inline void expect_close(const Tensor& out, const Reference& ref, const std::string& what) {
  ASSERT_EQ(out.shape, ref.shape) << what;
  const std::vector<double> got = out.values();
  ASSERT_EQ(got.size(), ref.values.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    const double tol = 1e-5 * ref.magnitude[i] + 2 * rounding_of(out.dtype) * std::fabs(ref.values[i]) + 1e-30;
    ASSERT_NEAR(got[i], ref.values[i], tol) << what << " element " << i;
  }
}

}  // namespace ostrel::cpu::testing
