/*
 * Turns a workflow package into a pipeline, either with a live session per component or with just
 * the graph ports read from the model files. Both builders fill a fresh object step by step and
 * hand it out only when all steps succeed; the first error ends the build and drops what was
 * loaded. Sessions share one environment, created under a mutex on first request, and the lookups
 * report an absent entry as null.
 */
#include "corvane/decode/pipeline.h"

#include "corvane/decode/model_files.h"

namespace corvane::decode {

// The text:: qualifier matters: an unqualified call would find this function again and recurse.
Result<LoadedTokenizer> load_tokenizer_file(const std::filesystem::path& path) {
  auto t = text::load_tokenizer_file(path);
  if (!t) return ort::fail(OrtError::Tokenizer{t.error().full_message()});
  return std::move(*t);
}

// The lock is held while the environment is created, so concurrent first callers get the same one.
// A failure stores nothing, and the next call tries again.
Result<std::shared_ptr<ort::OrtEnv>> OrtPipeline::environment() {
  std::lock_guard lock(env_mu_);
  if (!environment_) {
    auto env = ort::OrtEnv::acquire("corvane-pipeline");
    if (!env) return tl::unexpected(env.error());
    environment_ = std::make_shared<ort::OrtEnv>(std::move(*env));
  }
  return environment_;
}

// Null until environment() has succeeded once; asking here never creates one.
std::shared_ptr<ort::OrtEnv> OrtPipeline::environment_if_created() const {
  std::lock_guard lock(env_mu_);
  return environment_;
}

namespace {
// Stops at the first file that fails. Entries loaded before it stay in the outputs, which the
// builders discard with the pipeline.
Status load_tokenizers(const PipelinePackage& package, std::optional<LoadedTokenizer>& primary,
                       std::map<std::string, LoadedTokenizer>& named) {
  if (package.tokenizer_file) {
    auto t = load_tokenizer_file(*package.tokenizer_file);
    if (!t) return tl::unexpected(t.error());
    primary.emplace(std::move(*t));
  }
  for (const auto& [name, path] : package.named_tokenizer_files) {
    auto t = load_tokenizer_file(path);
    if (!t) return tl::unexpected(t.error());
    named.emplace(name, std::move(*t));
  }
  return {};
}
}  // namespace

Result<std::unique_ptr<OrtPipeline>> OrtPipeline::build(PipelinePackage package,
                                                        ort::SessionConfig component_session_config,
                                                        ort::SessionConfig island_session_config) {
  std::unique_ptr<OrtPipeline> p(new OrtPipeline());
  for (const auto& [name, path] : package.component_model_files) {
    // Requested inside the loop, so a package without components creates no environment.
    auto env = p->environment();
    if (!env) return tl::unexpected(env.error());
    auto s = ort::create_session(**env, path.string(), component_session_config);
    if (!s) return tl::unexpected(s.error());
    p->sessions_.emplace(name, std::shared_ptr<const ort::OrtSession>(std::move(*s)));
  }
  if (auto st = load_tokenizers(package, p->tokenizer_, p->named_tokenizers_); !st) return tl::unexpected(st.error());
  // Moved last, because the loop and the tokenizer loading above still read from `package`.
  p->package_ = std::move(package);
  p->island_session_config_ = std::move(island_session_config);
  return p;
}

// Creates no environment and leaves sessions_ empty, so session() gives null for every component
// and component_ports() describes them instead.
Result<std::unique_ptr<OrtPipeline>> OrtPipeline::assemble_without_sessions(PipelinePackage package,
                                                                            ort::SessionConfig island_session_config) {
  std::unique_ptr<OrtPipeline> p(new OrtPipeline());
  if (auto st = load_tokenizers(package, p->tokenizer_, p->named_tokenizers_); !st) return tl::unexpected(st.error());
  for (const auto& [name, path] : package.component_model_files) {
    auto io = read_graph_io_all(path);
    if (!io) return tl::unexpected(io.error());
    p->component_ports_.emplace(name, std::move(*io));
  }
  p->package_ = std::move(package);
  p->island_session_config_ = std::move(island_session_config);
  return p;
}

// An unknown name falls back to the primary tokenizer, so null means that neither exists. The
// pointer refers into the pipeline and must not outlive it.
const LoadedTokenizer* OrtPipeline::tokenizer(const std::string& name) const {
  auto it = named_tokenizers_.find(name);
  if (it != named_tokenizers_.end()) return &it->second;
  return tokenizer_ ? &*tokenizer_ : nullptr;
}

const ort::OrtSession* OrtPipeline::session(const std::string& component) const {
  auto it = sessions_.find(component);
  return it == sessions_.end() ? nullptr : it->second.get();
}

// Unlike session(), this shares ownership, so the session lives as long as the caller holds it.
std::shared_ptr<const ort::OrtSession> OrtPipeline::shared_session(const std::string& component) const {
  auto it = sessions_.find(component);
  return it == sessions_.end() ? nullptr : it->second;
}

}  // namespace corvane::decode
