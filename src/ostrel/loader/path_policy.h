// Path policy for every file a model names (external weights, EP-context
// files): a location must stay below the model's directory. The lexical rules
// refuse absolute and parent-directory locations; the resolved check refuses
// locations whose symbolic links lead outside the directory.
#pragma once

#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::loader {

inline constexpr std::string_view kAbsolutePathsNotAllowed = "absolute paths are not allowed";
inline constexpr std::string_view kRootedPathsNotAllowed = "absolute / rooted paths are not allowed";
inline constexpr std::string_view kParentTraversalNotAllowed = "parent-directory (`..`) traversal is not allowed";
inline constexpr std::string_view kResolvesOutsideModelDir = "the path resolves outside the model directory";

// `base` joined with `rel` ("a" + "b/c" is "a/b/c"; an empty base gives rel
// unchanged), or the reason the location is refused.
tl::expected<std::string, std::string_view> check_relative_path(std::string_view base, std::string_view rel);

// `base` with every symbolic link resolved ("." when empty), or nothing when
// it cannot be resolved.
std::optional<std::string> resolve_real_path(std::string_view path);

// Whether `target` (absolute, links resolved) lies strictly below `root`.
bool lies_within(std::string_view root, std::string_view target);

// `base` joined with `rel` without any check.
std::string join_path(std::string_view base, std::string_view rel);

// Key under which two spellings of one path compare equal component by
// component ("a/./b" and "a//b" both are "a/b").
std::string path_key(std::string_view path);

// The directory of a model file: everything before the last component ("" for
// a bare file name, "." when the path has no parent at all).
std::string model_dir_of(std::string_view model_path);

// Whether the last component's extension is "textproto" in any ASCII case.
bool has_textproto_extension(std::string_view path);

}  // namespace ostrel::loader
