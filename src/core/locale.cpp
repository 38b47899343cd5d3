/*
 * Picks the language of the program's texts from the environment and looks up Russian texts by
 * their English originals. Get matches LANG against a short prefix table and makes a Printer for
 * the result, with English whenever there is no match. Translate uses the English text itself as
 * the key, so English needs no table and a text without a translation still reads properly. The
 * catalogue and the index made from it are built once, on first use, and are not changed
 * afterwards.
 */
#include "core/locale.h"

#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "core/settings.h"

namespace mivra::locale {
namespace {

// The licence URL is part of two keys, so a caller must build its key with the same URL or the
// lookup falls back to English. Trailing line breaks in keys count in the match too.
std::vector<Entry> buildCatalogue(const std::string& eula_url) {
  // SprintfArgs hands out arguments by position, so a Russian text has to use the same verbs in
  // the same order as its key; swapping %q and %d in the disk space text would print error forms.
  return {
      {"You are going to install %s control panel on the management server.",
       "Вы собираетесь установить панель управления %s на сервер управления."},
      {"Do you accept the End-User License Agreement " + eula_url + "?",
       "Вы принимаете Лицензионное соглашение с конечным пользователем " + eula_url + "?"},
      {"yes", "да"},
      {"no", "нет"},
      {"The End-User License Agreement is not accepted", "Лицензионное соглашение с конечным пользователем не принято"},
      {"Provide the administrator email", "Укажите email администратора"},
      {"failed to validate the email format: %s", "не удалось проверить формат email: %s"},
      {"failed to get the OS hostname: %s", "не удалось получить имя хоста ОС: %s"},
      {"Provide the hostname", "Укажите имя хоста"},
      {"Installation pre-checks were not passed:\n", "Предварительные проверки установки не пройдены:\n"},
      {"failed to read the OS release version: %s", "не удалось прочитать версию выпуска ОС: %s"},
      {"Set the API service replica count to: %d", "Установить количество реплик сервиса API: %d"},
      {"the current OS version is not supported: %q %q", "текущая версия ОС не поддерживается: %q %q"},
      {"the total memory %d is less than the minimum required RAM of %d",
       "общий объём памяти %d меньше минимально необходимого объёма ОЗУ %d"},
      {"the required disk space for %q: short of %d bytes, only %d bytes are available",
       "недостаточно места на диске для %q: не хватает %d байт, доступно только %d байт"},
      {"the installer was executed under a non-root user", "установщик запущен не от имени пользователя root"},
      {"%s is already installed at %s", "%s уже установлен в %s"},
      {"The %s installation has finished.", "Установка %s завершена."},
      {"Wait %s for all services to start...", "Подождите %s, пока запустятся все сервисы..."},
      {"The API service was not started.", "Сервис API не запущен."},
      {"The %s installation has finished with issues.", "Установка %s завершена с проблемами."},
      {"You can go to %s and log in with the following credentials:\n",
       "Вы можете перейти на %s и войти со следующими учётными данными:\n"},
      {"Login:", "Логин:"},
      {"Password:", "Пароль:"},
      {"or use this one-time login link:\n", "или используйте эту одноразовую ссылку для входа:\n"},
      {"The following issues occurred during installation:", "Во время установки возникли следующие проблемы:"},
      {"the administrator email", "email администратора"},
      {"the hostname or IP address that will be used by the system",
       "имя хоста или IP-адрес, который будет использоваться системой"},
      {"accepts the End-User License Agreement: " + eula_url,
       "принимает Лицензионное соглашение с конечным пользователем: " + eula_url},
      {"creates the installation config example in path", "создаёт пример конфигурации установки по указанному пути"},
      {"the path to the installation config", "путь к конфигурации установки"},
      {"checks for services updates, updates the services, and then restarts them",
       "проверяет наличие обновлений сервисов, обновляет сервисы и затем перезапускает их"},
      {"run update service", "запустить сервис обновлений"},
      {"deletes all the product data", "удаляет все данные продукта"},
      {"reconfigures the existed installation and then restarts all services",
       "перенастраивает существующую установку и затем перезапускает все сервисы"},
      {"shows the installer version", "показывает версию установщика"},
      {"issues an SSL/TLS certificate from Let's Encrypt", "выпускает сертификат SSL/TLS от Let's Encrypt"},
      {"generates a self-signed SSL/TLS certificate", "создаёт самоподписанный сертификат SSL/TLS"},
      {"generates an RSA key pair", "создаёт пару ключей RSA"},
      {"the URL of the Let's Encrypt server directory", "URL директории сервера Let's Encrypt"},
      {"the email for the Let's Encrypt registration (required)",
       "email для регистрации в Let's Encrypt (обязательно)"},
      {"checks if the SSL/TLS certificate renewal is required before issuing a new certificate",
       "проверяет, требуется ли продление сертификата SSL/TLS, перед выпуском нового сертификата"},
      {"the domain name to issue an SSL/TLS certificate (required)",
       "доменное имя для выпуска сертификата SSL/TLS (обязательно)"},
      {"the path to store an SSL/TLS certificate file (required)",
       "путь для сохранения файла сертификата SSL/TLS (обязательно)"},
      {"the path to a private key file (required)", "путь к файлу закрытого ключа (обязательно)"},
      {"the port number for the TLS challenge", "номер порта для валидации через TLS"},
      {"the port number for the HTTP challenge", "номер порта для валидации через HTTP"},
      {"the path to a public key file (required)", "путь к файлу открытого ключа (обязательно)"},
  };
}

// Russian texts by English key.
const std::unordered_map<std::string_view, std::string_view>& russianByKey() {
  // The map holds views into the catalogue's entries, not copies; they stay valid because that
  // vector is static and const. Initialization of a function's static runs once, even with several
  // threads calling.
  static const auto index = [] {
    std::unordered_map<std::string_view, std::string_view> built;
    // Of two entries with the same key, emplace keeps the first.
    for (const Entry& entry : Catalogue()) built.emplace(entry.key, entry.russian);
    return built;
  }();
  return index;
}

struct LanguagePrefix {
  std::string_view prefix;
  Language language;
};
// Russian needs language and territory, so "ru_RU.UTF-8" matches but "ru" alone does not; any
// value starting with "en" is English, such as "en_GB.UTF-8".
constexpr LanguagePrefix kPrefixes[] = {{"ru_RU", Language::Russian}, {"en", Language::English}};

}  // namespace

// The EULA URL is read at the first call only; a later change of the setting would not reach the
// texts. The span stays valid as long as the static vector lives.
std::span<const Entry> Catalogue() {
  static const std::vector<Entry> catalogue = buildCatalogue(settings::EulaUrl());
  return catalogue;
}

core::Result<Language> OsLangToTag(std::string_view lang) {
  if (lang.empty()) return std::unexpected(core::Error("provided language is empty string"));
  for (const auto& [prefix, language] : kPrefixes) {
    if (lang.starts_with(prefix)) return language;
  }
  // Values such as "C" or "de_DE.UTF-8" end here; the choice of a fallback is left to the caller.
  return std::unexpected(core::Errorf("provided language is not supported: %s", lang));
}

// Returns either the caller's own `key` or a view into the catalogue, so the result must not be
// kept longer than the text behind `key`.
std::string_view Translate(Language language, std::string_view key) {
  if (language == Language::English) return key;
  const auto& index = russianByKey();
  const auto found = index.find(key);
  return found == index.end() ? key : found->second;
}

Printer Get() {
  const char* lang = std::getenv("LANG");
  // Unset and empty both lead to English without a note in the log; this also means OsLangToTag's
  // error for an empty text does not arise here.
  if (lang == nullptr || *lang == '\0') return Printer(Language::English);
  auto language = OsLangToTag(lang);
  if (!language) {
    // Only a run that already keeps a log notes this; -h and -version never create one.
    if (logger::Logger* log = logger::IfStarted()) {
      log->Debugf("failed to match LANG=%q to language tag: %s", lang, language.error());
    }
    return Printer(Language::English);
  }
  return Printer(*language);
}

}  // namespace mivra::locale
