// Every mode that reads or writes a file, given hostile files (wrong types, a huge number, 100 MB, binary junk,
// a directory, an empty file, a symbolic link where a file is written): each run ends with a clear error and
// status 1 and changes nothing on disk. The installer runs in a mount namespace of its own over directories of
// the test, with the engine, the service manager and every endpoint on closed addresses and the host programs
// replaced by recording shims, so that nothing outside changes and no installation starts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "e2e/run_installer.h"
#include "support/files.h"
#include "support/missing_peer.h"
#include "support/scratch_dir.h"
#include "support/shims.h"

namespace mivra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Stands for the hostile file's path in a mode's arguments.
constexpr const char* kHostile = "HOSTILE";

// Where a mode finds the hostile file.
enum class Place {
  Read,             // read from the path of an argument
  Written,          // written to the path of an argument
  InstalledConfig,  // read as the installation's /usr/local/mivra/config/config.yml
  OsRelease,        // read as /etc/os-release
};

// A mode and how it meets the hostile file.
struct Mode {
  std::string name;
  std::vector<std::string> args;  // kHostile stands for the hostile file
  Place place;
  std::string error;  // the part of the fatal line that names the failed step
  bool yaml = true;   // reads the file as YAML, so that each file's own error shows too
  int status = 1;
};

// A hostile file: how it is made, and what a YAML reader's error says about it.
struct Hostile {
  std::string name;
  std::function<void(const fs::path&)> make;
  std::string says;
};

// Every entry under `root` (links not followed): its type, mode, size and content, the content as a hash
// (files over 1 MiB: their modification time instead, so that the 100 MB file is not read each time).
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    const fs::file_status status = entry.symlink_status();
    std::string facts =
        std::to_string(static_cast<int>(status.type())) + " " + std::to_string(static_cast<int>(status.permissions()));
    if (fs::is_symlink(status)) facts += " -> " + fs::read_symlink(entry.path()).string();
    if (fs::is_regular_file(status)) {
      const std::uintmax_t size = entry.file_size();
      facts += " " + std::to_string(size) + " ";
      facts += size > (1U << 20) ? std::to_string(entry.last_write_time().time_since_epoch().count())
                                 : std::to_string(std::hash<std::string>{}(testing::ReadFile(entry.path())));
    }
    entries[entry.path().string()] = facts;
  }
  return entries;
}

class BadInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MIVRA_REQUIRE_PEER(testing::ShimsMissing());
    for (const char* tree : {"usr-local", "root", "systemd", "logrotate", "hostile"})
      fs::create_directories(dir_ / tree);
    // A supported system, so that the installation's pre-checks pass and it reaches its files.
    testing::WriteFile(dir_ / "os-release", "ID=debian\nVERSION_ID=\"10\"\n");
    testing::WriteFile(records_ / "systemd-detect-virt.out", "kvm\n");
    testing::WriteFile(dir_ / "install.yml", "admins:\n- email: admin@example.com\napp:\n  host: 192.0.2.10\n");
    testing::WriteFile(dir_ / "precious", "kept\n");
  }

  // Runs the installer with `args`, `os_release` as /etc/os-release.
  core::RunOutcome run(const std::vector<std::string>& args, const std::string& os_release) const {
    const std::string closed = "https://127.0.0.1:1";
    const std::vector<std::string> env = {
        "PATH=" + testing::ShimDirectory() + ":/usr/sbin:/usr/bin:/sbin:/bin",
        "MIVRA_SHIM_DIR=" + records_.Path(),
        "DOCKER_HOST=unix://" + (dir_ / "no-engine.sock"),
        "MIVRA_SYSTEMD_ADDRESS=unix:path=" + (dir_ / "no-systemd.sock"),
        "MIVRA_PUBLIC_RESOLVER=127.0.0.1",
        "MIVRA_REGISTRY_ALIAS=",
        "MIVRA_REGISTRY_HOST=127.0.0.1:1",
        "MIVRA_REGISTRY_TOKEN_ENDPOINT=" + closed + "/{region}",
        "MIVRA_ACME_DIRECTORY=" + closed + "/dir",
        "MIVRA_UPDATE_INDEX_URL=" + closed + "/index.json",
        "MIVRA_DOCKER_PACKAGE_SERVER=" + closed,
        "MIVRA_ANALYTICS_URL=" + closed + "/2/httpapi",
    };
    return testing::RunInstaller(args, env,
                                 {{dir_ / "usr-local", "/usr/local"},
                                  {dir_ / "root", "/root"},
                                  {dir_ / "systemd", "/etc/systemd/system"},
                                  {dir_ / "logrotate", "/etc/logrotate.d"},
                                  {os_release, "/etc/os-release"}});
  }

  testing::ScratchDir dir_;
  testing::ScratchDir records_;  // the shims' records: the pre-checks call uname and systemd-detect-virt
};

TEST_F(BadInputTest, EveryModeEndsWithAClearErrorAndChangesNothing) {
  const auto text = [](std::string content) {
    return [content = std::move(content)](const fs::path& path) { testing::WriteFile(path, content); };
  };
  const std::vector<Hostile> read_files = {
      {"wrong types", text("app: [1, 2]\ndocker: text\nusers: {a: 1}\nplans: 5\n"), "bad conversion"},
      {"huge number",
       text("web:\n  ui_port_http: 1000000000000000000000000000000\n"
            "users:\n- {email: a@b.c, language_id: 1000000000000000000000000000000}\n"),
       "bad conversion"},
      {"100 MB",
       [](const fs::path& path) {
         std::ofstream file(path, std::ios::binary);
         file << "app:\n  host: " << std::string(100 << 20, 'a') << "\n";
       },
       "more than 4194304 bytes"},
      {"binary junk",
       [](const fs::path& path) {
         std::string junk;
         for (int byte = 0; byte < 64 * 256; ++byte) junk += static_cast<char>(byte * 7 % 256);
         testing::WriteFile(path, junk);
       },
       "yaml-cpp: error at line "},
      {"directory", [](const fs::path& path) { fs::create_directory(path); }, "is a directory"},
      {"empty file", text(""), "EOF"},
  };
  const std::vector<Hostile> written_files = {
      {"symbolic link", [this](const fs::path& path) { fs::create_symlink(dir_ / "precious", path); }, ""},
      {"directory", [](const fs::path& path) { fs::create_directory(path); }, ""},
  };
  const std::string closed_acme = "https://127.0.0.1:1/dir";
  const std::vector<Mode> modes = {
      {"install by configuration", {"-install-by", kHostile, "-accept-eula"}, Place::Read, "failed to read config "},
      {"install with provisioning",
       {"-install-by", dir_ / "install.yml", "-accept-eula", "-post-config", kHostile},
       Place::Read,
       "failed to read post install config: "},
      {"apply-config", {"-apply-config", kHostile}, Place::Read, "failed to read config for applying configuration: "},
      {"update", {"-update", "-to", "9.9.9"}, Place::InstalledConfig, "failed to update: failed to load config: "},
      {"revert",
       {"-revert", "-to", "1.0.0"},
       Place::InstalledConfig,
       "failed to revert update: failed to read config "},
      {"dry-run", {"-dry-run"}, Place::InstalledConfig, "failed to dry run update: "},
      {"reconfigure", {"-reconfigure"}, Place::InstalledConfig, "failed to reconfigure: failed to read config "},
      {"update service",
       {"-run-update-service"},
       Place::InstalledConfig,
       "failed to load config failed to read config "},
      {"mivra -login",
       {"mivra", "-login"},
       Place::InstalledConfig,
       R"(failed to execute ["-login"]: failed to load config: failed to read config )"},
      {"cluster -add-nodes",
       {"cluster", "-add-nodes", "-nodes", "127.0.0.9:/dev/null"},
       Place::InstalledConfig,
       R"(failed to execute ["-add-nodes" "-nodes" "127.0.0.9:/dev/null"]: failed to read config )"},
      {"cluster -check-nodes with a key",
       {"cluster", "-check-nodes", "-nodes", "127.0.0.9:/dev/null", "-private-key", kHostile},
       Place::Read,
       "failed to check cluster: ",
       false},
      {"preflight",
       {"-preflight", "-hostname", "192.0.2.10"},
       Place::OsRelease,
       "the current OS version is not supported",
       false},
      // Ends with status 0 whatever happens: a failed check and a failed issue are logged.
      {"letsencrypt -check-renew",
       {"-letsencrypt", "-check-renew", "-email", "a@b.c", "-domain", "example.com", "-out-cert", kHostile, "-out-priv",
        dir_ / "letsencrypt.key", "-server-url", closed_acme},
       Place::Read,
       "failed to check certificate before renew: ",
       false,
       0},
      {"self-signed",
       {"-self-signed", "-out-cert", kHostile, "-out-priv", dir_ / "self-signed.key"},
       Place::Written,
       "failed to self-signed: refusing to replace "},
      {"new-rsa-keys",
       {"-new-rsa-keys", "-out-priv", kHostile, "-out-pub", dir_ / "public.pem"},
       Place::Written,
       "failed to -new-rsa-keys: failed to save PEM private key "},
      {"make-example-config",
       {"-make-example-config", kHostile},
       Place::Written,
       "failed to save config: refusing to replace "},
  };

  const fs::path hostiles = dir_ / "hostile";
  for (const Hostile& file : read_files) file.make(hostiles / file.name);
  for (const Mode& mode : modes) {
    const bool written = mode.place == Place::Written;
    for (const Hostile& file : written ? written_files : read_files) {
      // /etc/os-release is a file: a directory cannot be mounted over it.
      if (mode.place == Place::OsRelease && file.name == "directory") continue;
      SCOPED_TRACE(mode.name + " with " + file.name);
      fs::path hostile = hostiles / file.name;
      const fs::path installed(dir_ / "usr-local/mivra/config/config.yml");
      if (written) {
        hostile = hostiles / ("written " + file.name);
        file.make(hostile);
      } else if (mode.place == Place::InstalledConfig) {
        fs::create_directories(installed.parent_path());
        if (file.name == "directory") {
          fs::create_directory(installed);
        } else {
          fs::create_hard_link(hostile, installed);
        }
      }
      std::vector<std::string> args = mode.args;
      std::ranges::replace(args, std::string(kHostile), hostile.string());
      const std::string os_release = mode.place == Place::OsRelease ? hostile.string() : dir_ / "os-release";

      const auto before = snapshot(dir_.Path());
      const core::RunOutcome outcome = run(args, os_release);
      EXPECT_EQ(outcome.status, mode.status) << outcome.output;
      EXPECT_THAT(outcome.output, HasSubstr(mode.error));
      if (mode.yaml) {
        EXPECT_THAT(outcome.output, HasSubstr(file.says));
      }
      EXPECT_THAT(outcome.output, Not(HasSubstr("Sanitizer")));
      EXPECT_THAT(outcome.output, Not(HasSubstr("runtime error")));
      EXPECT_EQ(snapshot(dir_.Path()), before);

      if (written) fs::remove_all(hostile);
      fs::remove_all(dir_ / "usr-local/mivra");
    }
  }
}

}  // namespace
}  // namespace mivra
