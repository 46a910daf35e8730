/*
 * Joins, compares and takes apart paths as plain text; resolve_real_path alone asks the file
 * system. The lexical check cannot see symbolic links, so confining a location also needs root and
 * target resolved and then compared by lies_within.
 */
#include "ostrel/loader/path_policy.h"

#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

namespace ostrel::loader {

namespace {

std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // The bound is inclusive so that a trailing slash yields a last empty component: "a/" gives "a"
  // and "", and an empty path gives one empty component.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::optional<std::string> real_path(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

}  // namespace

std::string join_path(std::string_view base, std::string_view rel) {
  if (base.empty()) return std::string(rel);
  if (!rel.empty() && rel.front() == '/') return std::string(rel);
  std::string out(base);
  if (out.back() != '/') out += '/';
  out += rel;
  return out;
}

tl::expected<std::string, std::string_view> check_relative_path(std::string_view base, std::string_view rel) {
  if (!rel.empty() && rel.front() == '/') return tl::unexpected(kAbsolutePathsNotAllowed);
  for (std::string_view component : split_components(rel)) {
    // Whole components are compared, so "a..b" passes, while "a/../b" is refused although it would
    // stay below base.
    if (component == "..") return tl::unexpected(kParentTraversalNotAllowed);
  }
  return join_path(base, rel);
}

std::optional<std::string> resolve_real_path(std::string_view path) {
  return real_path(path.empty() ? std::string(".") : std::string(path));
}

bool lies_within(std::string_view root, std::string_view target) {
  std::string prefix(root);
  // The added slash keeps a sibling from matching: root "/m" becomes "/m/", which "/models/w" does
  // not start with.
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  return target.size() > prefix.size() && target.compare(0, prefix.size(), prefix) == 0;
}

// "./a//./b" becomes "./a/b" and "/./a" becomes "/a". A ".." stays, since folding it could change
// the meaning of a path that crosses a symbolic link.
std::string path_key(std::string_view path) {
  std::string out;
  if (!path.empty() && path.front() == '/') out.push_back('/');
  bool first = true;
  for (std::string_view component : split_components(path)) {
    if (component.empty()) continue;
    // An inner "." adds nothing; a leading one is kept as written.
    if (component == "." && !(first && out.empty())) continue;
    if (!out.empty() && out.back() != '/') out += '/';
    out += component;
    first = false;
  }
  return out;
}

std::string model_dir_of(std::string_view model_path) {
  std::string_view p = model_path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty() || p == "/") return ".";
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return "";
  std::string_view parent = p.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  // The last slash is the first character, as in "/m.onnx", so the parent is the root.
  if (parent.empty()) return "/";
  return std::string(parent);
}

bool has_textproto_extension(std::string_view path) {
  std::string_view p = path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (last == "..") return false;
  size_t dot = last.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".textproto" alone does not count.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = last.substr(dot + 1);
  constexpr std::string_view kWant = "textproto";
  if (ext.size() != kWant.size()) return false;
  for (size_t i = 0; i < ext.size(); ++i) {
    char c = ext[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kWant[i]) return false;
  }
  return true;
}

}  // namespace ostrel::loader
