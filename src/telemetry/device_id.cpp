#include "telemetry/device_id.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include "core/error.h"
#include "core/files.h"
#include "core/go_format.h"
#include "core/logger.h"
#include "core/unique_fd.h"

namespace mivra::telemetry {
namespace {

// Opens `file` with `flags` without following a symbolic link, and accepts it only as a regular file
// owned by this process's user: /tmp is shared, and another user's file is theirs to fill.
core::Result<core::UniqueFd> openOwnFile(const std::string& file, int flags) {
  core::UniqueFd fd(::open(file.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.Valid()) return std::unexpected(core::SystemError("open " + file, errno));
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0) return std::unexpected(core::SystemError("stat " + file, errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(core::Errorf("open %s: not a regular file", file));
  if (info.st_uid != ::geteuid()) return std::unexpected(core::Errorf("open %s: owned by another user", file));
  return fd;
}

// The identifier kept in `file`, if there is one this process may trust.
std::optional<std::string> readDeviceId(const std::string& file) {
  auto fd = openOwnFile(file, O_RDONLY);
  if (!fd) return std::nullopt;
  auto content = core::ReadAll(fd->Get(), file);
  if (!content) return std::nullopt;
  return std::move(*content);
}

// A random version 4 UUID in its text form; nothing when no random bytes can be had.
std::optional<std::string> newRandomUuid() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0fU) | 0x40U);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3fU) | 0x80U);  // RFC 4122 variant
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[bytes[i] >> 4U];
    text += kDigits[bytes[i] & 0x0fU];
  }
  return text;
}

// Writes `id` as the whole content of `file`, created with mode 0644 or replacing this user's own file.
core::Result<void> writeDeviceId(const std::string& file, const std::string& id) {
  auto fd = openOwnFile(file, O_WRONLY | O_CREAT);
  if (!fd) return std::unexpected(fd.error());
  if (::ftruncate(fd->Get(), 0) != 0) return std::unexpected(core::SystemError("truncate " + file, errno));
  if (::fchmod(fd->Get(), 0644) != 0) return std::unexpected(core::SystemError("chmod " + file, errno));
  if (auto written = core::TextContent(file, id)(fd->Get()); !written) return written;
  return fd->Close();
}

}  // namespace

std::string GetDeviceID(const std::string& file) {
  if (auto kept = readDeviceId(file)) return std::move(*kept);
  const std::optional<std::string> id = newRandomUuid();
  if (!id) return std::string(kNilDeviceId);
  if (auto written = writeDeviceId(file, *id); !written) logger::Get().Warnf("%s", written.error());
  return *id;
}

}  // namespace mivra::telemetry
