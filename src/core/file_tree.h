// Copying, creating and removing files and directory trees.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace mivra::core {

// Copies the bytes of `src` into `dst`, which is created (0666 before the mask) or truncated first.
Result<void> Copy(std::string_view src, std::string_view dst);
// Copies everything left to read from `in` onto `out` (inside the kernel where it can, so that a large
// file never sits in memory); errors name `from` and `to`, the paths of the two descriptors' files.
Result<void> CopyContent(int in, int out, std::string_view from, std::string_view to);
// Copies the tree under `src` into the existing directory `dst`, keeping links, owners and modes.
Result<void> CopyDirectory(std::string_view src, std::string_view dst);
// Creates at `dst` a symbolic link with the same target as the link `src`.
Result<void> CopySymLink(std::string_view src, std::string_view dst);
// Creates `dir` and its missing parents with `perm` unless `dir` is a directory already.
Result<void> CreateIfNotExists(std::string_view dir, mode_t perm);
// Whether `path` exists and is a directory.
bool IsDir(std::string_view path);
// `path` itself if it is an existing directory, else its nearest parent that is one.
std::string GetFirstExistedDir(std::string_view path);
// The names in the directory `dir`, sorted.
Result<std::vector<std::string>> ReadDirNames(std::string_view dir);

// Whether `name` names an entry directly inside a directory: not empty, not "." or ".." and without "/".
bool IsPlainFileName(std::string_view name);
// Removes `path` and everything under it without following links; refuses the root folder.
Result<void> Remove(std::string_view path);
// Removes everything inside `dir`, going on past failures and reporting each of them.
Result<void> RemoveDirContent(std::string_view dir);
// Removes everything inside `dir`, stopping at the first failure, then `dir` itself.
Result<void> RemoveDirWithContents(std::string_view dir);

}  // namespace mivra::core
