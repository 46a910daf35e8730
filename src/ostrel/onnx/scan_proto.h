// A reduced view of an ONNX model for reading its structure cheaply: node
// names, operator types and domains, graph names, subgraphs and every
// metadata entry, under the field numbers of the full records. Everything
// else (tensor data, value infos, node inputs and outputs, doc strings) is
// stepped over by its length prefix without being copied or checked, so a
// model with gigabytes of inline weights costs only its structure.
//
// The decoded tree owns all its texts; the input bytes may be released as
// soon as the decode returns.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ostrel/onnx/boxed.h"
#include "ostrel/onnx/model_proto.h"
#include "ostrel/onnx/wire.h"

namespace ostrel::onnx {

struct ScanGraphProto;

struct ScanStringEntryProto {
  std::string key;    // 1
  std::string value;  // 2
  bool operator==(const ScanStringEntryProto&) const = default;
};

struct ScanAttributeProto {
  std::string name;                    // 1
  Boxed<ScanGraphProto> g;             // 6
  std::vector<ScanGraphProto> graphs;  // 11
  bool operator==(const ScanAttributeProto&) const;
};

struct ScanNodeProto {
  std::string name;                                   // 3
  std::string op_type;                                // 4
  std::vector<ScanAttributeProto> attribute;          // 5
  std::string domain;                                 // 7
  std::vector<ScanStringEntryProto> metadata_props;   // 9
  bool operator==(const ScanNodeProto&) const = default;
};

struct ScanGraphProto {
  std::vector<ScanNodeProto> node;                    // 1
  std::string name;                                   // 2
  std::vector<ScanStringEntryProto> metadata_props;   // 16
  bool operator==(const ScanGraphProto&) const = default;
};

struct ScanModelProto {
  Boxed<ScanGraphProto> graph;                        // 7
  std::vector<ScanStringEntryProto> metadata_props;   // 14
  bool operator==(const ScanModelProto&) const = default;

  // Decodes a binary model; the error carries the path of kept fields.
  static tl::expected<ScanModelProto, DecodeError> decode(std::span<const std::uint8_t> bytes);
};

// A second reduced view, for readers of a model's graph boundary and weight
// layout without a session: the main graph's declared inputs and outputs
// with their types, its nodes' operator identity, value names and integer
// attributes, and each initializer's name, element type, dims, data
// location, external-data entries and the length of its raw bytes. The raw
// bytes themselves, other attribute values and everything else are stepped
// over, so no tensor payload is read or copied.
struct BoundaryTensorProto {
  std::vector<std::int64_t> dims;                        // 1
  std::int32_t data_type = 0;                            // 2
  std::string name;                                      // 8
  std::uint64_t raw_data_length = 0;                     // 9 (length only)
  std::vector<StringStringEntryProto> external_data;     // 13
  std::int32_t data_location = 0;                        // 14
  bool operator==(const BoundaryTensorProto&) const = default;
};

// Only an attribute's name and integer value are kept.
struct BoundaryAttributeProto {
  std::string name;    // 1
  std::int64_t i = 0;  // 3
  bool operator==(const BoundaryAttributeProto&) const = default;
};

struct BoundaryNodeProto {
  std::vector<std::string> input;                  // 1
  std::vector<std::string> output;                 // 2
  std::string op_type;                             // 4
  std::vector<BoundaryAttributeProto> attribute;   // 5
  std::string domain;                              // 7
  bool operator==(const BoundaryNodeProto&) const = default;
};

struct BoundaryGraphProto {
  std::vector<BoundaryNodeProto> node;               // 1
  std::vector<BoundaryTensorProto> initializer;      // 5
  std::vector<ValueInfoProto> input;                 // 11
  std::vector<ValueInfoProto> output;                // 12
  bool operator==(const BoundaryGraphProto&) const = default;
};

struct BoundaryModelProto {
  Boxed<BoundaryGraphProto> graph;  // 7
  bool operator==(const BoundaryModelProto&) const = default;

  static tl::expected<BoundaryModelProto, DecodeError> decode(std::span<const std::uint8_t> bytes);
};

}  // namespace ostrel::onnx
