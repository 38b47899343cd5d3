// The message catalogue: English texts are the keys, Russian translations are looked up by them.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/files.h"
#include "core/go_format.h"
#include "core/logger.h"

namespace mivra::locale {

// A language of the catalogue.
enum class Language { English, Russian };

// One catalogue entry: the English key and its Russian text.
struct Entry {
  std::string key;
  std::string russian;
};

// The catalogue in its fixed order; built once, with the End-User License Agreement address.
std::span<const Entry> Catalogue();
// The language a LANG value selects: "ru_RU..." is Russian, "en..." English.
core::Result<Language> OsLangToTag(std::string_view lang);
// The text of `key` in `language`; a text that is not a key comes back unchanged.
std::string_view Translate(Language language, std::string_view key);

// Formats and prints texts translated into one language.
class Printer {
 public:
  explicit Printer(Language language) : language_(language) {}
  // The printer's language.
  [[nodiscard]] Language Lang() const { return language_; }

  // The translated `format` formatted with the values.
  template <class... Args>
  [[nodiscard]] std::string Sprintf(std::string_view format, const Args&... args) const {
    return core::Sprintf(Translate(language_, format), args...);
  }
  // Writes the translated, formatted text to `fd`.
  template <class... Args>
  core::Result<void> Fprintf(int fd, std::string_view format, const Args&... args) const {
    return core::WriteAll(fd, Sprintf(format, args...));
  }
  // Writes the translated, formatted text to standard output; a failure is logged at debug level.
  template <class... Args>
  void Printf(std::string_view format, const Args&... args) const {
    if (!Fprintf(STDOUT_FILENO, format, args...)) {
      const std::vector<std::string> values = {core::Sprintf("%v", args)...};
      logger::Get().Debugf("failed to locale.Printer.Printf(%s, %s)", format, values);
    }
  }

 private:
  Language language_;
};

// A printer for the language that LANG selects at this moment; an unknown LANG falls back to English,
// noted at debug level only in a log that is already open.
Printer Get();

}  // namespace mivra::locale
