// What the fuzz targets share: a quiet process logger, the input as a file, and a network of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mivra::fuzz {

// Installs a process logger that writes into a temporary directory and nowhere else, once per process.
void QuietLogger();
// Empties the quiet logger's file, so that a long run does not fill the disk with its lines.
void DiscardLog();
// Writes `data` to this process's input file, replacing what it held, and returns the file's path.
const std::string& WriteInputFile(std::string_view data);
// `data` of `size` bytes as text.
std::string_view Text(const std::uint8_t* data, std::size_t size);
// Moves the process into a network namespace of its own whose loopback is down, so that whatever the
// reader under test looks up or dials, no packet leaves; aborts when that is impossible.
void IsolateNetwork();

}  // namespace mivra::fuzz
