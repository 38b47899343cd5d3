// Replacing the program's own executable with a downloaded one.
#pragma once

#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace mivra::update {

// Renames `from` to `to`; tests put one in that fails.
using RenameFunction = std::function<core::Result<void>(const std::string& from, const std::string& to)>;

// rename(2), failing with "rename <from> <to>: <reason>".
core::Result<void> RenameFile(const std::string& from, const std::string& to);

// The path of the running program's executable.
core::Result<std::string> ExecutablePath();

// Puts `.<name>.new` beside `executable` in its place: the executable becomes `.<name>.old`, the
// new file takes its name, and `.<name>.old` is removed. When the new file cannot take the name
// the old one is renamed back; only when that fails too is the name left empty, with
// `.<name>.old` holding the previous program.
core::Result<void> SwapExecutable(const std::string& executable, const RenameFunction& rename = RenameFile);

// Replaces `executable` (empty: the running program's) with the file at `url`: an HTTPS address whose
// server the system roots verify, answering 200 or 206; gzip content encoding and bzip2 content
// (starting with "BZ") are decoded while the file streams to `.<name>.new` (mode 0755, flushed to disk),
// which SwapExecutable then puts in place. The running process goes on as the old program.
core::Result<void> SelfUpdate(const core::Context& context, const std::string& new_version, const std::string& url,
                              const std::string& executable = "");

// CheckUpdate, then SelfUpdate to the channel's version and installer URL when an update is
// available; true when the executable was replaced.
core::Result<bool> SelfUpdateIfRequired(const core::Context& context, const std::string& index_url,
                                        const std::string& channel_name, const std::string& executable = "");

}  // namespace mivra::update
