// A host for the pre-checks made of files in a scratch directory and recording shims for uname,
// systemd-detect-virt and dmidecode; as made, it passes every check.
#pragma once

#include <string>

#include "install/pre_checks.h"
#include "support/scratch_dir.h"
#include "support/shims.h"
#include "unit/net/net_test_support.h"

namespace mivra::install {

class FedHost {
 public:
  FedHost() {
    SetUid("0");
    SetOs("ubuntu", "20.04");
    SetMemoryKb("16318508");
    if (!testing::ShimsMissing().empty()) return;
    shims.SetOutput("uname", "5.10.0-26-amd64\n");
    shims.SetOutput("systemd-detect-virt", "kvm\n");
  }

  // The "Uid:" line's values: real, effective, saved and file-system user ids.
  void SetUid(const std::string& real, const std::string& effective = "0") const {
    testing::WriteFile(scratch / "status", "Name:\tinstaller\nUid:\t" + real + "\t" + effective + "\t0\t0\nGid:\t0\n");
  }
  void SetOs(const std::string& id, const std::string& version) const {
    testing::WriteFile(scratch / "os-release", "NAME=\"Some Linux\"\nID=" + id + "\nVERSION_ID=\"" + version + "\"\n");
  }
  void SetMemoryKb(const std::string& kilobytes) const {
    testing::WriteFile(scratch / "meminfo", "MemTotal:       " + kilobytes + " kB\nMemFree:         1024 kB\n");
  }

  // The record the checks read: this directory's files, a free port and one byte of disk.
  [[nodiscard]] PreCheckHost Host() const {
    return PreCheckHost{.status_file = scratch / "status",
                        .os_release = scratch / "os-release",
                        .installation_marker = scratch / "config.yml",
                        .meminfo = scratch / "meminfo",
                        .ports = {"0"},
                        .disk = {{scratch.Path(), 1}}};
  }

  testing::ScratchDir scratch;
  testing::Shims shims;
};

}  // namespace mivra::install
