// The login banner that tells root how to get the first login links, and the `mivra` shortcut.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace mivra::host {

// The command shortcut written beside the banner.
inline constexpr std::string_view kShortcutPath = "/bin/mivra";

// Writes the shortcut, ~/.mivra_banner and the profile line that shows it at login; does nothing
// when the profile line or the banner file is already there.
core::Result<void> SetupBanner(const std::string& shortcut_path = std::string(kShortcutPath));
// Removes ~/.mivra_banner and the profile line that SetupBanner added; the shortcut stays.
core::Result<void> RemoveBanner();

}  // namespace mivra::host
