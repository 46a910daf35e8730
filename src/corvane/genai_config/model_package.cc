/*
 * Opens a model package directory, follows the references in its manifest and yields a variant
 * whose files have been found on disk. ModelPackage::open comes first, since it fixes the
 * canonical root that later checks compare against. From there a component name leads through
 * load_component to a record, and select_variant or validate_components hands its variants to
 * resolve_variant_executor. References are checked as text and again as canonical paths, and JSON
 * files reached through them once more after opening. A package for which installed() is true
 * skips these containment checks, but not the existence and size checks.
 */
#include "corvane/genai_config/model_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>

namespace corvane::genai_config {
namespace fs = std::filesystem;

// The final branch has no type test and serves the one kind not named above it. A newly added kind
// would land there too, so give it a branch of its own.
std::string ModelPackageError::message() const {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Io>) return fmt::format("failed to read {}: {}", k.path, k.error.message());
        else if constexpr (std::is_same_v<K, Json>) return fmt::format("invalid JSON in {}: {}", k.where, k.message);
        else if constexpr (std::is_same_v<K, Invalid>) return fmt::format("invalid model package: {}", k.message);
        else if constexpr (std::is_same_v<K, ComponentNotFound>) return fmt::format("component '{}' was not found", k.component);
        else if constexpr (std::is_same_v<K, VariantNotFound>)
          return fmt::format("variant '{}' was not found in component '{}'", k.variant, k.component);
        else return fmt::format("no variant in component '{}' matches {}", k.component, k.request);
      },
      kind_);
}

namespace {

tl::unexpected<ModelPackageError> invalid(std::string message) {
  return tl::unexpected(ModelPackageError::invalid(std::move(message)));
}

tl::unexpected<ModelPackageError> io(const fs::path& path, std::error_code ec) {
  return tl::unexpected(ModelPackageError(ModelPackageError::Io{path.string(), ec}));
}

// Whole path components: /a/bc is not under /a/b.
bool lies_under(const fs::path& path, const fs::path& root) {
  // The comparison is purely textual and resolves neither ".." nor links, so both paths must
  // already be canonical. A path equal to the root counts as lying under it.
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  if (r == root.end()) return true;
  // A root written with a trailing separator ends in an empty element.
  return std::next(r) == root.end() && r->empty();
}

// Owns one descriptor, so each early return in the reader closes it. Copying is disabled because
// two owners would close the same number twice. A negative value from a failed open is held but
// not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens the file once; the size cap and, for a file a reference led to, the
// root test are made on the opened descriptor, so a name swapped for a link
// after resolution cannot lead the read elsewhere.
PackageResult<std::string> read_package_json(const fs::path& path, const fs::path* root) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return io(path, std::error_code(errno, std::generic_category()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return io(path, std::error_code(errno, std::generic_category()));
  // Checking the reported size first avoids allocating a buffer for an oversized file. The read
  // loop repeats the test because the file can grow after this point.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxPackageJsonBytes)
    return invalid(fmt::format("JSON file exceeds {} bytes: {}", kMaxPackageJsonBytes, path.string()));
  if (root != nullptr) {
    std::error_code ec;
    // On Linux this link names the file the descriptor actually refers to, whatever path now
    // points at. It is compared with root as text, so root must be canonical.
    fs::path opened = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(fd.get()), ec);
    if (ec) return io(path, ec);
    if (!lies_under(opened, *root))
      return invalid(fmt::format("package reference resolves outside package root: {}", path.string()));
  }
  std::string text;
  text.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  // A file of 100 bytes fills the buffer on the first read, the buffer grows to 4196, and the next
  // read returns 0 and ends the loop. Stopping at the reported size instead would miss bytes
  // appended since fstat.
  for (;;) {
    if (done == text.size()) text.resize(done + 4096);  // the file may have grown; still bounded below
    ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      // A signal interrupted the call before any data was transferred, so the same read can simply
      // be repeated.
      if (errno == EINTR) continue;
      return io(path, std::error_code(errno, std::generic_category()));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
    // The buffer is at most 4096 bytes longer than done when it grows, so the cap can be overshot
    // by no more than that before this stops the read.
    if (done > kMaxPackageJsonBytes)
      return invalid(fmt::format("JSON file exceeds {} bytes: {}", kMaxPackageJsonBytes, path.string()));
  }
  // Cuts off the unused, zero-filled tail, which a JSON parser would otherwise see as part of the
  // text.
  text.resize(done);
  return text;
}

// Joins reading and parsing for the different record types. The caller supplies the parser, and a
// parse failure is reported together with the file's path. A null root skips the location test.
template <class T>
PackageResult<T> read_record_file(const fs::path& path, const fs::path* root,
                                  tl::expected<T, metadata::ReadError> (*read)(std::string_view)) {
  auto text = read_package_json(path, root);
  if (!text) return tl::unexpected(std::move(text.error()));
  auto rec = read(*text);
  if (!rec) return tl::unexpected(ModelPackageError(ModelPackageError::Json{path.string(), rec.error().text()}));
  return std::move(*rec);
}

// Non-empty, relative, and made only of plain names and ".".
bool portable(std::string_view reference) {
  if (reference.empty()) return false;
  fs::path p{std::string(reference)};
  if (p.has_root_name() || p.has_root_directory()) return false;
  // Whole components are compared, so "a..b" is accepted, while "a/../b" is refused even though it
  // would stay inside. Links cannot be seen in the text and are left to resolve_package_path.
  for (const fs::path& part : p)
    if (part == "..") return false;
  return true;
}

// Installed packages may use absolute references and "..", so the text test applies only to the
// others.
PackageResult<void> check_portable(const ModelPackage& package, std::string_view reference) {
  if (package.installed() || portable(reference)) return {};
  return invalid(fmt::format("portable package reference escapes its base: {}", reference));
}

// Upper case is refused, so a digest has a single spelling when it is used as a map key and as
// part of a folder name.
bool lower_hex_digest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Folds ASCII letters only, so the result does not depend on the locale and other bytes compare
// exactly.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return fold(x) == fold(y); });
}

// An unsigned decimal that fits in 64 bits, with at most one leading "+".
std::optional<std::uint64_t> version_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Rejects a digit that would push the value past 64 bits, before the multiplication could wrap
    // round to a small and acceptable-looking number.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The error_code overload does not throw, so a missing or unreadable path simply counts as no
// directory. Links are followed.
bool dir_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

// Only major version 1 is accepted. The minor must be a number but its value is not compared, so
// "1.0" and "1.99" both pass. The split is at the first dot, so "1.2.3" fails with "2.3" as its
// minor.
PackageResult<void> check_package_schema_version(std::string_view version, std::string_view kind) {
  auto dot = version.find('.');
  if (dot == std::string_view::npos) return invalid(fmt::format("{} schema_version must be '<major>.<minor>'", kind));
  auto major = version_number(version.substr(0, dot));
  if (!major) return invalid(fmt::format("{} schema_version has a non-numeric major", kind));
  if (!version_number(version.substr(dot + 1))) return invalid(fmt::format("{} schema_version has a non-numeric minor", kind));
  if (*major != 1) return invalid(fmt::format("unsupported {} schema major version {}; supported major is 1", kind, *major));
  return {};
}

bool has_package_extension(const fs::path& path) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();  // "m.ortpackage/" names the same folder
  // Trailing slashes have to be gone by now, since filename() is empty for a path that ends in
  // one.
  std::string name = fs::path(text).filename().string();
  if (name.empty() || name == "." || name == "..") return false;
  auto dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension, so ".ortpackage" alone does not qualify.
  // Because the last dot decides, "m.v2.OrtPackage" does.
  if (dot == std::string::npos || dot == 0) return false;
  std::string_view ext = std::string_view(name).substr(dot + 1);
  return equal_ignoring_ascii_case(ext, "velkpackage") || equal_ignoring_ascii_case(ext, "ortpackage");
}

PackageResult<ModelPackage> ModelPackage::open(const fs::path& directory, bool allow_installed_layout) {
  if (!dir_exists(directory)) return invalid(fmt::format("package directory does not exist: {}", directory.string()));
  // No root is passed because the manifest sits at a fixed name in the directory the caller chose
  // and is not reached through a package reference.
  auto manifest = read_record_file<Manifest>(directory / "manifest.json", nullptr, &read_manifest_text);
  if (!manifest) return tl::unexpected(std::move(manifest.error()));
  if (auto ok = check_package_schema_version(manifest->schema_version, "package"); !ok) return tl::unexpected(ok.error());
  if (manifest->components.empty()) return invalid("manifest components must not be empty");
  std::error_code ec;
  // Later containment tests compare path text, so the stored root must have its links resolved. A
  // root reached through a link would otherwise never match the canonical paths below it.
  fs::path root = fs::canonical(directory, ec);
  if (ec) return io(directory, ec);
  ModelPackage p;
  p.root_ = std::move(root);
  p.manifest_ = std::move(*manifest);
  p.allow_installed_layout_ = allow_installed_layout;
  return p;
}

// The containment test is made on the canonical path, so a link inside the package that leads out
// of it is refused unless the package is installed. The path must exist, and what comes back is
// absolute and free of links.
PackageResult<fs::path> resolve_package_path(const ModelPackage& package, const fs::path& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return invalid(fmt::format("referenced path does not exist: {}", path.string()));
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return io(path, ec);
  if (!package.installed() && !lies_under(canonical, package.root()))
    return invalid(fmt::format("package reference resolves outside package root: {}", path.string()));
  return canonical;
}

// Accepts either "sha256:<digest>", optionally followed by "/" and a path inside the asset, or an
// ordinary path. Only the ordinary form uses base; assets are located from the package root.
PackageResult<fs::path> resolve_package_reference(const ModelPackage& package, const fs::path& base,
                                                  std::string_view reference) {
  constexpr std::string_view kAsset = "sha256:";
  if (reference.substr(0, kAsset.size()) == kAsset) {
    std::string_view rest = reference.substr(kAsset.size());
    auto slash = rest.find('/');
    // Without a slash the position is npos, and substr then takes the whole remainder as the
    // digest.
    std::string_view digest = rest.substr(0, slash);
    if (!lower_hex_digest(digest)) return invalid(fmt::format("invalid sha256 shared-asset reference: sha256:{}", rest));
    const auto& assets = package.manifest().shared_assets;
    // The manifest may list an asset with or without the "sha256:" prefix. If both keys exist, the
    // prefixed one wins.
    auto found = assets.find(fmt::format("sha256:{}", digest));
    if (found == assets.end()) found = assets.find(std::string(digest));
    fs::path asset;
    if (found != assets.end()) {
      if (auto ok = check_portable(package, found->second); !ok) return tl::unexpected(ok.error());
      fs::path value(found->second);
      // An absolute location gets this far only for an installed package, as check_portable has
      // refused it for the others.
      asset = value.is_absolute() ? value : package.root() / value;
    } else {
      // An asset the manifest does not list is looked for under a conventional folder name built
      // from its digest.
      asset = package.root() / "shared_assets" / fmt::format("sha256-{}", digest);
    }
    if (slash != std::string_view::npos) asset /= fs::path(std::string(rest.substr(slash + 1)));
    return resolve_package_path(package, asset);
  }
  if (auto ok = check_portable(package, reference); !ok) return tl::unexpected(ok.error());
  fs::path ref{std::string(reference)};
  return resolve_package_path(package, ref.is_absolute() ? ref : base / ref);
}

// An absent reference is a success holding an empty optional. One that is present must resolve to
// a regular file, so callers can tell "not given" from "given but broken".
PackageResult<std::optional<fs::path>> require_file(const ModelPackage& package, const fs::path& base,
                                                    const std::optional<std::string>& reference, std::string_view label) {
  if (!reference) return std::optional<fs::path>();
  auto path = resolve_package_reference(package, base, *reference);
  if (!path) return tl::unexpected(std::move(path.error()));
  if (!file_exists(*path)) return invalid(fmt::format("{} is not a file: {}", label, path->string()));
  return std::optional<fs::path>(std::move(*path));
}

// A manifest entry holds either the component itself, which is returned as a copy, or a reference
// to a JSON file or to a directory containing component.json. The record's own name is not
// compared with the key here; validate_components does that.
PackageResult<Component> ModelPackage::load_component(std::string_view name) const {
  const ComponentReference* ref = find_entry(manifest_.components, name);
  if (ref == nullptr) return tl::unexpected(ModelPackageError(ModelPackageError::ComponentNotFound{std::string(name)}));
  if (const auto* inline_component = std::get_if<Component>(ref)) return *inline_component;
  auto path = resolve_package_reference(*this, root_, std::get<std::string>(*ref));
  if (!path) return tl::unexpected(std::move(path.error()));
  if (dir_exists(*path)) {
    // The joined path is resolved again because component.json may itself be a link to somewhere
    // else.
    path = resolve_package_path(*this, *path / "component.json");
    if (!path) return tl::unexpected(std::move(path.error()));
  }
  return read_record_file<Component>(*path, installed() ? nullptr : &root_, &read_component_text);
}

// The variant directory is resolved from the package root, and the files the executor record names
// are resolved from that directory. Any reference that fails to resolve fails the whole variant.
PackageResult<ResolvedVariant> resolve_variant_executor(const ModelPackage& package, std::string_view component,
                                                        std::string_view variant_name, const Variant& variant) {
  auto variant_dir = resolve_package_reference(package, package.root(), variant.variant_directory);
  if (!variant_dir) return tl::unexpected(std::move(variant_dir.error()));
  if (!dir_exists(*variant_dir))
    return invalid(fmt::format("variant '{}' directory is not a directory: {}", variant_name, variant_dir->string()));

  // The "velk" entry wins when both exist, and "ort" is the fallback. key keeps the name that was
  // used for the error messages below.
  std::string_view key = "velk";
  const JsonValue* entry = find_entry(variant.executor_info, key);
  if (entry == nullptr) {
    key = "ort";
    entry = find_entry(variant.executor_info, key);
  }
  if (entry == nullptr) return invalid(fmt::format("variant '{}' has no executor_info.velk or executor_info.ort", variant_name));

  ExecutorInfo info;
  // A string names a file holding the record, and an object is the record itself. Other JSON
  // types, null included, are rejected.
  if (entry->is_string()) {
    auto file = resolve_package_reference(package, *variant_dir, entry->as_string());
    if (!file) return tl::unexpected(std::move(file.error()));
    auto read = read_record_file<ExecutorInfo>(*file, package.installed() ? nullptr : &package.root(),
                                               &read_executor_info_text);
    if (!read) return tl::unexpected(std::move(read.error()));
    info = std::move(*read);
  } else if (entry->is_object()) {
    auto read = read_executor_info_value(*entry);
    if (!read)
      return tl::unexpected(ModelPackageError(ModelPackageError::Json{
          fmt::format("manifest.json:components.*.variants.{}.executor_info.{}", variant_name, key), read.error().text()}));
    info = std::move(*read);
  } else {
    return invalid(fmt::format("executor_info.{} for variant '{}' must be an object or path", key, variant_name));
  }

  // A record without a schema version is accepted as it is; the version is checked only when
  // given.
  if (info.schema_version) {
    if (auto ok = check_package_schema_version(*info.schema_version, "executor"); !ok) return tl::unexpected(ok.error());
  }
  ResolvedVariant out;
  out.component_name = std::string(component);
  out.variant_name = std::string(variant_name);
  auto model = resolve_package_reference(package, *variant_dir, info.model_file);
  if (!model) return tl::unexpected(std::move(model.error()));
  if (!file_exists(*model)) return invalid(fmt::format("model_file is not a file: {}", model->string()));
  out.model_file = std::move(*model);
  auto genai = require_file(package, *variant_dir, info.genai_config, "genai_config");
  if (!genai) return tl::unexpected(std::move(genai.error()));
  out.genai_config = std::move(*genai);
  auto meta = require_file(package, *variant_dir, info.inference_metadata, "inference_metadata");
  if (!meta) return tl::unexpected(std::move(meta.error()));
  out.inference_metadata = std::move(*meta);
  // A tokenizer is a directory, so require_file, which insists on a regular file, cannot be used
  // here.
  if (info.tokenizer) {
    auto tok = resolve_package_reference(package, *variant_dir, *info.tokenizer);
    if (!tok) return tl::unexpected(std::move(tok.error()));
    if (!dir_exists(*tok)) return invalid(fmt::format("tokenizer reference is not a directory: {}", tok->string()));
    out.tokenizer_dir = std::move(*tok);
  }
  // Option entries that name files must stay inside the package; the
  // options themselves are not passed on.
  for (const auto& [name, value] : info.session_options) {
    if (name != "ep.context_file_path" && name != "session.model_external_initializers_file_folder_path") continue;
    // The resolved path is dropped and only the outcome counts, so a named path that does not
    // exist also fails the variant.
    auto p = resolve_package_reference(package, *variant_dir, value);
    if (!p) return tl::unexpected(std::move(p.error()));
  }
  // Moved last because the lookups above use variant_dir as their base, and a moved-from path no
  // longer has a dependable value.
  out.variant_dir = std::move(*variant_dir);
  return out;
}

// Resolves every variant of every component as selection would, so broken references show up
// before a variant is chosen. It stops at the first problem.
PackageResult<void> ModelPackage::validate_components() const {
  for (const auto& [key, ref] : manifest_.components) {
    auto component = load_component(key);
    if (!component) return tl::unexpected(std::move(component.error()));
    if (component->component_name != key)
      return invalid(fmt::format("component map key '{}' does not match component_name '{}'", key, component->component_name));
    if (component->variants.empty()) return invalid(fmt::format("component '{}' has no variants", key));
    for (const auto& [name, variant] : component->variants) {
      auto resolved = resolve_variant_executor(*this, key, name, variant);
      if (!resolved) return tl::unexpected(std::move(resolved.error()));
    }
  }
  return {};
}

PackageResult<ResolvedVariant> ModelPackage::select_variant(std::string_view component_name,
                                                            const VariantSelection& selection) const {
  auto component = load_component(component_name);
  if (!component) return tl::unexpected(std::move(component.error()));
  // An explicit variant name decides alone; the execution provider and precision in the selection
  // are then ignored.
  if (selection.variant) {
    const Variant* v = find_entry(component->variants, *selection.variant);
    if (v == nullptr)
      return tl::unexpected(ModelPackageError(ModelPackageError::VariantNotFound{std::string(component_name), *selection.variant}));
    return resolve_variant_executor(*this, component_name, *selection.variant, *v);
  }
  // Takes the first variant in map order that passes the filters that are set, so with no filter
  // the first entry is chosen. A variant that does not state its provider or precision cannot
  // satisfy a filter on it.
  for (const auto& [name, v] : component->variants) {
    if (selection.ep && !(v.ep && equal_ignoring_ascii_case(*v.ep, *selection.ep))) continue;
    if (selection.precision) {
      const JsonValue* p = find_entry(v.additional_metadata, "precision");
      if (p == nullptr || !p->is_string() || !equal_ignoring_ascii_case(p->as_string(), *selection.precision))
        continue;
    }
    // The first match is final: if its files fail to resolve, that error is returned and later
    // variants are not tried.
    return resolve_variant_executor(*this, component_name, name, v);
  }
  // Describes the filters for the error, such as "execution provider 'cpu' and precision 'int4'".
  // The default wording appears only for a component without variants, since an unfiltered search
  // otherwise returns on its first entry.
  std::string request;
  if (selection.ep) request = fmt::format("execution provider '{}'", *selection.ep);
  if (selection.precision) {
    if (!request.empty()) request += " and ";
    request += fmt::format("precision '{}'", *selection.precision);
  }
  if (request.empty()) request = "the default selection";
  return tl::unexpected(ModelPackageError(ModelPackageError::NoMatchingVariant{std::string(component_name), std::move(request)}));
}

}  // namespace corvane::genai_config
