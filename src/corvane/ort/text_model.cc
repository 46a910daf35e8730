#include "corvane/ort/text_model.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>

#include <climits>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "support/internal_error.h"

namespace corvane::ort {

extern const std::uint8_t kOnnxModelDescriptorSet[];
extern const std::size_t kOnnxModelDescriptorSet_size;

namespace {
namespace pb = google::protobuf;

class Schema {
 public:
  Schema() {
    pb::FileDescriptorSet set;
    if (!set.ParseFromArray(kOnnxModelDescriptorSet, static_cast<int>(kOnnxModelDescriptorSet_size)))
      throw support::InternalError("the embedded ONNX descriptor set must be valid");
    for (const auto& file : set.file())
      if (!pool_.BuildFile(file)) throw support::InternalError("the embedded ONNX descriptor set must be valid");
    const pb::Descriptor* model = pool_.FindMessageTypeByName("onnx.ModelProto");
    if (!model) throw support::InternalError("the embedded ONNX schema must define onnx.ModelProto");
    prototype_ = factory_.GetPrototype(model);
  }
  const pb::Message* prototype() const { return prototype_; }

 private:
  pb::DescriptorPool pool_;
  pb::DynamicMessageFactory factory_{&pool_};
  const pb::Message* prototype_ = nullptr;
};

class FirstError : public pb::io::ErrorCollector {
 public:
  void AddError(int line, pb::io::ColumnNumber column, const std::string& message) override {
    if (!text) text = fmt::format("{}:{}: {}", line + 1, column + 1, message);
  }
  std::optional<std::string> text;
};

}  // namespace

tl::expected<std::string, std::string> model_proto_from_text(std::string_view text) {
  static const Schema schema;
  std::unique_ptr<pb::Message> message(schema.prototype()->New());
  FirstError errors;
  pb::TextFormat::Parser parser;
  parser.RecordErrorsTo(&errors);
  if (text.size() > static_cast<size_t>(INT_MAX)) return tl::unexpected(std::string("text model exceeds 2 GiB"));
  if (!parser.ParseFromString(std::string(text), message.get()))
    return tl::unexpected(errors.text.value_or("invalid text-format model"));
  std::string out;
  if (!message->SerializeToString(&out)) return tl::unexpected(std::string("the model cannot be encoded"));
  return out;
}

}  // namespace corvane::ort
