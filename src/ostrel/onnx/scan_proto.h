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

}  // namespace ostrel::onnx
