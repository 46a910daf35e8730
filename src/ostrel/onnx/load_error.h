// LoadError: the one error of model loading, from reading and decoding a
// model file through validation, graph building, function inlining,
// external weights, EP-context nodes and the load-time checks.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace ostrel::onnx {

// An underlying error kept whole behind a type-erased handle, so that this
// header needs none of the components (shape inference, the graph IR)
// whose errors a load error may wrap. `E` must render with `message()`.
class ErrorCause {
 public:
  template <typename E>
  static ErrorCause of(E error) {
    ErrorCause cause;
    cause.impl_ = std::make_shared<const Holder<E>>(std::move(error));
    return cause;
  }

  std::string message() const { return impl_ ? impl_->message() : std::string(); }

  // The wrapped error when it is an `E`, else null.
  template <typename E>
  const E* get() const {
    const auto* holder = dynamic_cast<const Holder<E>*>(impl_.get());
    return holder ? &holder->error : nullptr;
  }

  friend bool operator==(const ErrorCause& a, const ErrorCause& b) { return a.message() == b.message(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual std::string message() const = 0;
  };
  template <typename E>
  struct Holder final : Base {
    explicit Holder(E e) : error(std::move(e)) {}
    std::string message() const override { return error.message(); }
    E error;
  };
  std::shared_ptr<const Base> impl_;
};

class LoadError {
 public:
  struct NodeVersionNotRepresentable {
    std::string node;
    std::string op_type;
    std::string domain;
    std::int64_t node_version = 0;
    std::uint64_t graph_version = 0;
    bool operator==(const NodeVersionNotRepresentable&) const = default;
  };
  struct Io {
    std::filesystem::path path;
    std::error_code source;
    bool operator==(const Io&) const = default;
  };
  struct ProtobufParse {
    std::string text;
    bool operator==(const ProtobufParse&) const = default;
  };
  struct TextProtoParse {
    std::string text;
    bool operator==(const TextProtoParse&) const = default;
  };
  struct UnsupportedOpset {
    std::string domain;
    std::uint64_t version = 0;
    bool operator==(const UnsupportedOpset&) const = default;
  };
  struct MissingOpsetImport {
    std::string op_type;
    std::string node;
    std::string domain;
    bool operator==(const MissingOpsetImport&) const = default;
  };
  struct InvalidEinsum {
    std::string node;
    std::string detail;
    bool operator==(const InvalidEinsum&) const = default;
  };
  struct UnsupportedControlFlow {
    std::string op_type;
    std::string node;
    std::string domain;
    std::string attr;
    bool operator==(const UnsupportedControlFlow&) const = default;
  };
  struct DanglingTensorRef {
    std::string op_type;
    std::string node;
    std::string domain;
    std::string tensor;
    bool operator==(const DanglingTensorRef&) const = default;
  };
  struct InitializerHasProducer {
    std::string tensor;
    std::string node;
    bool operator==(const InitializerHasProducer&) const = default;
  };
  struct DuplicateValueProducer {
    std::string tensor;
    std::string first;
    std::string second;
    bool operator==(const DuplicateValueProducer&) const = default;
  };
  struct RefAttributeOutsideFunction {
    std::string op_type;
    std::string node;
    std::string domain;
    std::string attr;
    std::string ref_attr_name;
    bool operator==(const RefAttributeOutsideFunction&) const = default;
  };
  struct InvalidIrVersion {
    std::int64_t ir_version = 0;
    bool operator==(const InvalidIrVersion&) const = default;
  };
  struct MissingModelOpsetImport {
    std::int64_t ir_version = 0;
    bool operator==(const MissingModelOpsetImport&) const = default;
  };
  struct SubgraphInputShadowsInitializer {
    std::string tensor;
    bool operator==(const SubgraphInputShadowsInitializer&) const = default;
  };
  struct GraphOutputMissingProducer {
    std::string tensor;
    bool operator==(const GraphOutputMissingProducer&) const = default;
  };
  struct ExternalDataNotFound {
    std::filesystem::path path;
    bool operator==(const ExternalDataNotFound&) const = default;
  };
  struct ExternalDataPath {
    std::string path;    // as written in the model
    std::string reason;  // fixed text of the path policy
    bool operator==(const ExternalDataPath&) const = default;
  };
  struct Mmap {
    std::string text;
    int os_error = 0;  // the errno of the failed mapping, 0 when no system call failed
    bool operator==(const Mmap&) const = default;
  };
  // The structure scan behind the metadata hints could not decode the model.
  struct MetadataHintsDecode {
    std::string text;  // the rendered decode error
    bool operator==(const MetadataHintsDecode&) const = default;
  };
  struct EpContext {
    std::string text;
    bool operator==(const EpContext&) const = default;
  };
  struct EpContextPath {
    std::string path;    // as written in the model
    std::string reason;  // fixed text of the path policy
    bool operator==(const EpContextPath&) const = default;
  };
  struct GraphBuild {
    std::string text;
    bool operator==(const GraphBuild&) const = default;
  };
  struct RecursiveFunction {
    std::string function;
    std::string chain;
    bool operator==(const RecursiveFunction&) const = default;
  };
  struct FunctionArityMismatch {
    std::string function;
    std::string node;
    std::string kind;  // fixed text: "input" or "output"
    std::size_t formal = 0;
    std::size_t actual = 0;
    bool operator==(const FunctionArityMismatch&) const = default;
  };
  struct MissingRequiredFunctionAttribute {
    std::string function;
    std::string node;
    std::string attribute;
    bool operator==(const MissingRequiredFunctionAttribute&) const = default;
  };
  struct UnsupportedDataType {
    std::int32_t raw = 0;
    std::string context;
    bool operator==(const UnsupportedDataType&) const = default;
  };
  // Wraps a ShapeInferenceError (ErrorCause::of(error)).
  struct ShapeInference {
    ErrorCause error;
    bool operator==(const ShapeInference&) const = default;
  };
  // Wraps an IrError (ErrorCause::of(error)); displays its text unchanged.
  struct Ir {
    ErrorCause error;
    bool operator==(const Ir&) const = default;
  };

  using Variant =
      std::variant<NodeVersionNotRepresentable, Io, ProtobufParse, TextProtoParse, UnsupportedOpset,
                   MissingOpsetImport, InvalidEinsum, UnsupportedControlFlow, DanglingTensorRef,
                   InitializerHasProducer, DuplicateValueProducer, RefAttributeOutsideFunction, InvalidIrVersion,
                   MissingModelOpsetImport, SubgraphInputShadowsInitializer, GraphOutputMissingProducer,
                   ExternalDataNotFound, ExternalDataPath, Mmap, EpContext, EpContextPath, GraphBuild,
                   RecursiveFunction, FunctionArityMismatch, MissingRequiredFunctionAttribute, UnsupportedDataType,
                   ShapeInference, Ir, MetadataHintsDecode>;

  template <typename T>
    requires std::is_constructible_v<Variant, T&&>
  LoadError(T&& v) : v(std::forward<T>(v)) {}  // NOLINT: implicit from a variant struct

  template <typename T>
  bool is() const { return std::holds_alternative<T>(v); }
  template <typename T>
  const T* as() const { return std::get_if<T>(&v); }

  std::string message() const;
  // The underlying error's text: the I/O error of `Io`, the shape-inference
  // error of `ShapeInference`; none for the other variants.
  std::optional<std::string> source() const;
  // The system found no memory for the load (ENOMEM reading or mapping a
  // file): the caller's condition, not a fault of the model.
  bool is_out_of_memory() const;

  bool operator==(const LoadError&) const = default;

  Variant v;
};

}  // namespace ostrel::onnx

template <>
struct fmt::formatter<ostrel::onnx::LoadError> : fmt::formatter<std::string_view> {
  auto format(const ostrel::onnx::LoadError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
