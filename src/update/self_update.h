// Replacing the program's own executable with a downloaded one.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "update/decompress.h"

namespace mivra::update {

// Renames `from` to `to`; tests put one in that fails.
using RenameFunction = std::function<core::Result<void>(const std::string& from, const std::string& to)>;

// rename(2), failing with "rename <from> <to>: <reason>".
core::Result<void> RenameFile(const std::string& from, const std::string& to);

// The path of the running program's executable.
core::Result<std::string> ExecutablePath();

// Puts the file `replacement` (in the same directory) in the place of `executable` without ever leaving
// its name empty: the old file is hard-linked to `.<name>.old`, one rename moves the replacement over the
// name, and `.<name>.old` is removed. A failure leaves the executable as it was.
core::Result<void> SwapExecutable(const std::string& executable, const std::string& replacement,
                                  const RenameFunction& rename = RenameFile);

// Replaces `executable` (empty: the running program's) with the file at `url`: an HTTPS address whose
// server the system roots verify, answering 200 or 206; gzip content encoding and bzip2 content
// (starting with "BZ") are decoded while the file streams to a new file of a unique name beside it
// (mode 0755, flushed to disk). The new file must be a non-empty x86-64 ELF executable of at most
// 512 MiB that prints its version line for -version within 10 s; SwapExecutable then puts it in place.
// A refused file is removed and the executable left untouched. One replacement runs at a time in the
// process; others wait.
core::Result<void> ReplaceExecutable(const core::Context& context, const std::string& url, std::string executable);

// Streams `content` to a new file of a unique name beside `executable` (mode 0755, flushed to disk),
// checks it as ReplaceExecutable describes and lets SwapExecutable put it in place; a refused file is
// removed and the executable left untouched. New files beside it that killed replacements left, which no
// process holds locked, are removed first.
core::Result<void> InstallExecutable(const core::Context& context, std::unique_ptr<ByteSource> content,
                                     const std::string& executable);

// ReplaceExecutable, logged as the update of the running program to `new_version`. The running
// process goes on as the old program.
core::Result<void> SelfUpdate(const core::Context& context, const std::string& new_version, const std::string& url,
                              const std::string& executable = "");

// CheckUpdate, then SelfUpdate to the channel's version and installer URL when an update is
// available; true when the executable was replaced.
core::Result<bool> SelfUpdateIfRequired(const core::Context& context, const std::string& index_url,
                                        const std::string& channel_name, const std::string& executable = "");

}  // namespace mivra::update
