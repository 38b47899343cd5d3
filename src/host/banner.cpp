#include "host/banner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/file_tree.h"
#include "core/files.h"
#include "core/text_file.h"

namespace mivra::host {
namespace {

constexpr std::string_view kBannerName = ".mivra_banner";
constexpr std::string_view kProfileLine = "[ ! -s ~/.mivra_banner ] || cat ~/.mivra_banner";
constexpr std::string_view kShortcutContent = "/usr/local/mivra/bin/installer mivra $@";
constexpr std::string_view kBannerText =
    "\nThis server is powered by Mivra.\n\n"
    "Run the 'mivra -login' command and log in by browsing either of the links received in the output.\n\n";

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The home directory of the user running the program.
core::Result<std::string> homeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::unexpected(core::Error("$HOME is not defined"));
  return std::string(home);
}

core::Result<std::string> getBannerPath() {
  auto home = homeDir();
  if (!home) return home;
  return *home + "/" + std::string(kBannerName);
}

// The first of ~/.bash_profile and ~/.profile that exists, else ~/.bash_profile.
core::Result<std::string> getProfilePath() {
  auto home = homeDir();
  if (!home) return home;
  for (const char* name : {".bash_profile", ".profile"}) {
    const std::string path = *home + "/" + name;
    if (exists(path)) return path;
  }
  return *home + "/.bash_profile";
}

// Opens the profile with `flags` (created with mode 0644 when missing) and writes `content`.
core::Result<void> writeProfile(const std::string& path, int flags, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
  if (fd < 0) return std::unexpected(core::SystemError("open " + path, errno));
  auto written = core::WriteAll(fd, content);
  const int closed = ::close(fd);
  if (!written) return std::unexpected(core::SystemError("write " + path, written.error().Errno().value_or(EIO)));
  if (closed != 0) return std::unexpected(core::SystemError("close " + path, errno));
  return {};
}

// Writes the shortcut that runs the installed program's `mivra` sub-command; it is a command, so it ends
// with mode 0755 whatever file it replaces.
core::Result<void> setupBin(const std::string& shortcut_path) {
  return core::WriteFileAtomic(shortcut_path, 0755, kShortcutContent, core::ModeRule::Always);
}

// The profile text with every "\n<profile line>\n" taken out.
std::string withoutProfileLine(const std::string& text) {
  const std::string added = "\n" + std::string(kProfileLine) + "\n";
  std::string kept;
  std::size_t from = 0;
  for (std::size_t found; (found = text.find(added, from)) != std::string::npos; from = found + added.size()) {
    kept.append(text, from, found - from);
  }
  kept.append(text, from);
  return kept;
}

}  // namespace

core::Result<void> SetupBanner(const std::string& shortcut_path) {
  auto banner = getBannerPath();
  if (!banner) return std::unexpected(banner.error());
  auto profile = getProfilePath();
  if (!profile) return std::unexpected(profile.error());
  // A profile that cannot be read counts as one without the line.
  if (core::IsStringInFile(*profile, kProfileLine).value_or(false)) return {};
  if (exists(*banner)) return {};
  if (auto bin = setupBin(shortcut_path); !bin) return bin;
  if (auto written = core::WriteFileAtomic(*banner, 0644, kBannerText); !written) return written;
  return writeProfile(*profile, O_APPEND, "\n" + std::string(kProfileLine) + "\n");
}

core::Result<void> RemoveBanner() {
  auto banner = getBannerPath();
  if (!banner) return std::unexpected(banner.error());
  if (auto removed = core::Remove(*banner); !removed) return removed;
  auto profile = getProfilePath();
  if (!profile) return std::unexpected(profile.error());
  std::ifstream file(*profile);
  if (!file) return std::unexpected(core::SystemError("open " + *profile, errno));
  std::stringstream text;
  text << file.rdbuf();
  if (file.bad()) return std::unexpected(core::SystemError("read " + *profile, errno));
  return writeProfile(*profile, O_TRUNC, withoutProfileLine(text.str()));
}

}  // namespace mivra::host
