#include "cert/certificate_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <utility>

#include "core/files.h"
#include "core/unique_fd.h"

namespace mivra::cert {
namespace {

// The directory of `path`, "." for a bare name.
std::string directoryOf(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

// `.<name><suffix>XXXXXX` beside `path`, for mkostemp.
std::string temporaryPattern(const std::string& path, std::string_view suffix) {
  return directoryOf(path) + "/." + std::filesystem::path(path).filename().string() + std::string(suffix) + "XXXXXX";
}

// A hard link to the file at `path` under a temporary name, removed when dropped; holds nothing when
// there is no such file.
class Backup {
 public:
  static core::Result<Backup> Of(const std::string& path) {
    for (int attempt = 0;; ++attempt) {
      std::string name = temporaryPattern(path, ".previous-");
      const core::UniqueFd placeholder(::mkostemp(name.data(), O_CLOEXEC));
      if (!placeholder.Valid()) return std::unexpected(core::SystemError("open " + name, errno));
      ::unlink(name.c_str());  // the unique name is taken by the link below
      if (::link(path.c_str(), name.c_str()) == 0) return Backup(path, std::move(name));
      if (errno == ENOENT) return Backup(path, "");
      if (errno != EEXIST || attempt == 3)
        return std::unexpected(core::SystemError("link " + path + " " + name, errno));
    }
  }
  Backup(Backup&& other) noexcept : path_(std::move(other.path_)), name_(std::exchange(other.name_, {})) {}
  Backup& operator=(Backup&&) = delete;
  ~Backup() {
    if (!name_.empty()) ::unlink(name_.c_str());
  }

  // Puts the saved file back under its name, or removes the name when there was none.
  void Restore() {
    if (name_.empty()) {
      ::unlink(path_.c_str());
    } else if (::rename(name_.c_str(), path_.c_str()) == 0) {
      name_.clear();
    }
  }

 private:
  Backup(std::string path, std::string name) : path_(std::move(path)), name_(std::move(name)) {}

  std::string path_;
  std::string name_;  // empty when there was no file
};

// The replacement of one file of the pair, mode 0600 whatever the file had.
core::Result<core::StagedFile> stage(const std::string& path, const std::string& pem) {
  return core::StagedFile::Write(path, 0600, core::TextContent(path, pem), core::ModeRule::Always);
}

}  // namespace

std::expected<void, PairSaveError> SaveCertificateAndKey(const std::string& certificate_path,
                                                         const std::string& certificate_pem,
                                                         const std::string& key_path, const std::string& key_pem) {
  auto certificate = stage(certificate_path, certificate_pem);
  if (!certificate) return std::unexpected(PairSaveError{PairFile::Certificate, certificate.error()});
  auto key = stage(key_path, key_pem);
  if (!key) return std::unexpected(PairSaveError{PairFile::Key, key.error()});
  auto previous = Backup::Of(certificate_path);
  if (!previous) return std::unexpected(PairSaveError{PairFile::Certificate, previous.error()});
  if (auto placed = certificate->Commit(); !placed)
    return std::unexpected(PairSaveError{PairFile::Certificate, placed.error()});
  if (auto placed = key->Commit(); !placed) {
    previous->Restore();
    return std::unexpected(PairSaveError{PairFile::Key, placed.error()});
  }
  core::SyncDirectoryOf(certificate_path);
  core::SyncDirectoryOf(key_path);
  return {};
}

}  // namespace mivra::cert
