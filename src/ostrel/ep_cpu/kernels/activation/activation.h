// Activation and unary math operators of the CPU provider: Relu, PRelu, the
// Gelu family (Gelu in both domains, BiasGelu, FastGelu, QuickGelu), Sqrt,
// Erf and Tanh, the twenty-three unary math operators (Abs, Neg,
// Reciprocal, Exp, Log, Sign, Floor, Ceil, Round, Sin, Cos, Sigmoid,
// Softplus, Softsign, Acos, Acosh, Asin, Asinh, Atan, Atanh, Cosh, Sinh,
// Tan) and the parametric activations (Elu, LeakyRelu, HardSigmoid, Selu,
// ThresholdedRelu, Swish, Silu, Celu, Mish).
//
// Float tensors are computed in single precision (Float16, BFloat16 and
// Float64 read as f32 and converted back on writing, rounding once), except
// where an operator keeps a Float64 path in double precision: PRelu and the
// parametric activations. Results go straight into a contiguous Float32
// output that overlaps no input; any other output is staged in f32 and
// stored through the converting writer, so a refused run writes nothing.
//
// One factory per operator, for the provider's registration table.
#pragma once

#include <memory>

#include "ostrel/ep_api/op_kernel_table.h"

namespace ostrel::cpu {

// Default domain.
std::unique_ptr<ep::KernelFactory> relu_kernel_factory();             // Relu 1
std::unique_ptr<ep::KernelFactory> prelu_kernel_factory();            // PRelu 16
std::unique_ptr<ep::KernelFactory> gelu_approximate_kernel_factory(); // Gelu 20
std::unique_ptr<ep::KernelFactory> sqrt_kernel_factory();             // Sqrt 1
std::unique_ptr<ep::KernelFactory> erf_kernel_factory();              // Erf 1
std::unique_ptr<ep::KernelFactory> tanh_kernel_factory();             // Tanh 1

std::unique_ptr<ep::KernelFactory> abs_kernel_factory();
std::unique_ptr<ep::KernelFactory> neg_kernel_factory();
std::unique_ptr<ep::KernelFactory> reciprocal_kernel_factory();
std::unique_ptr<ep::KernelFactory> exp_kernel_factory();
std::unique_ptr<ep::KernelFactory> log_kernel_factory();
std::unique_ptr<ep::KernelFactory> sign_kernel_factory();
std::unique_ptr<ep::KernelFactory> floor_kernel_factory();
std::unique_ptr<ep::KernelFactory> ceil_kernel_factory();
std::unique_ptr<ep::KernelFactory> round_kernel_factory();
std::unique_ptr<ep::KernelFactory> sin_kernel_factory();
std::unique_ptr<ep::KernelFactory> cos_kernel_factory();
std::unique_ptr<ep::KernelFactory> sigmoid_kernel_factory();
std::unique_ptr<ep::KernelFactory> softplus_kernel_factory();
std::unique_ptr<ep::KernelFactory> softsign_kernel_factory();
std::unique_ptr<ep::KernelFactory> acos_kernel_factory();
std::unique_ptr<ep::KernelFactory> acosh_kernel_factory();
std::unique_ptr<ep::KernelFactory> asin_kernel_factory();
std::unique_ptr<ep::KernelFactory> asinh_kernel_factory();
std::unique_ptr<ep::KernelFactory> atan_kernel_factory();
std::unique_ptr<ep::KernelFactory> atanh_kernel_factory();
std::unique_ptr<ep::KernelFactory> cosh_kernel_factory();
std::unique_ptr<ep::KernelFactory> sinh_kernel_factory();
std::unique_ptr<ep::KernelFactory> tan_kernel_factory();

std::unique_ptr<ep::KernelFactory> elu_kernel_factory();              // Elu 1
std::unique_ptr<ep::KernelFactory> leaky_relu_kernel_factory();       // LeakyRelu 1
std::unique_ptr<ep::KernelFactory> hard_sigmoid_kernel_factory();     // HardSigmoid 1
std::unique_ptr<ep::KernelFactory> selu_kernel_factory();             // Selu 6
std::unique_ptr<ep::KernelFactory> thresholded_relu_kernel_factory(); // ThresholdedRelu 10
std::unique_ptr<ep::KernelFactory> swish_kernel_factory();            // Swish 24
std::unique_ptr<ep::KernelFactory> celu_kernel_factory();             // Celu 12
std::unique_ptr<ep::KernelFactory> mish_kernel_factory();             // Mish 18

// "com.microsoft" domain, all since 1.
std::unique_ptr<ep::KernelFactory> gelu_kernel_factory();
std::unique_ptr<ep::KernelFactory> bias_gelu_kernel_factory();
std::unique_ptr<ep::KernelFactory> fast_gelu_kernel_factory();
std::unique_ptr<ep::KernelFactory> quick_gelu_kernel_factory();
std::unique_ptr<ep::KernelFactory> silu_kernel_factory();

}  // namespace ostrel::cpu
