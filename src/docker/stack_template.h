// The stack files of the control plane: the main and dry-run stack templates, the values rendered
// into them, and the probe stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/build_info.h"
#include "core/error.h"

namespace mivra::docker {

// The values rendered into the stack templates; each field fills the placeholder {{ .NAME }} of its name.
struct StackTemplateValues {
  std::string VOL_CERTS_PATH;
  std::string VOL_MISC_PATH;
  std::string VOL_REDIS_PATH;
  std::string VOL_PUBLIC_PATH;
  std::string VOL_RABBITMQ_PATH;
  std::string VOL_INFLUXDB_PATH;
  std::string VOL_ISO_IMAGES_PATH;
  std::string VOL_POSTGRESQL_PATH;
  std::int64_t NGINX_PORT = 0;
  std::int64_t NGINX_PORT_SECURE = 0;
  std::string APP_SCHEME;
  std::string APP_HOST;
  std::string APP_KEY;
  std::string PASSPORT_PRIVATE_KEY;
  std::string PASSPORT_PUBLIC_KEY;
  bool APP_DEBUG = false;
  std::string APPLICATION_ENVIRONMENT;
  bool DEMO_MODE = false;
  std::int64_t SERVICES_API_DEPLOY_REPLICAS = 0;
  std::int64_t SERVICES_NGINX_DEPLOY_REPLICAS = 0;
  std::string FULL_VERSION;
  std::string BUILDNUMBER;
  std::string LETSENCRYPT_EMAIL;
  std::string LETSENCRYPT_DOMAIN;
  std::string LETSENCRYPT_SERVER_URL;
  std::string POSTGRESQL_DB;
  std::string POSTGRESQL_USER;
  std::string POSTGRESQL_PASSWORD;
  std::string AMQP_EXCHANGE;
  std::int64_t AMQP_PORT = 0;
  std::string AMQP_USER;
  std::string AMQP_PASSWORD;
  std::string REDIS_PASSWORD;
  std::string IMAGE_API;
  std::string IMAGE_WORKERS;
  std::string IMAGE_ECHO;
  std::string IMAGE_NGINX;
  std::string IMAGE_REDIS;
  std::string IMAGE_RABBITMQ;
  std::string IMAGE_POSTGRESQL;
  std::string IMAGE_INFLUXDB;
  std::string INDEX_JSON_URL;
};

// The stack values of `conf`, with this program's version and build number unless others are given;
// LETSENCRYPT_EMAIL is the first administrator's address, empty when there is none.
StackTemplateValues BindConfigToStackValues(const config::Config& conf, std::string full_version = build::Version(),
                                            std::string build_number = build::Original().BuildNumber);

// A parsed template whose only action is the field substitution {{ .NAME }}.
class StackTemplate {
 public:
  // Parses `text`; an unclosed action, any other action or a name that is no field is an error.
  static core::Result<StackTemplate> Parse(std::string_view name, std::string_view text);
  // The text with every field's value. Inside single quotes a string has each ' and $ doubled. A string that is
  // a whole unquoted value stays a plain word when it holds only letters, digits and "+-./=@_" and does not begin
  // with "-" or "@", and is written single-quoted otherwise; within an unquoted word it must be such a plain word.
  // A line break or other control character (a tab inside quotes is fine), or an unquoted word that breaks the
  // rule, is an error naming the field, never its value.
  [[nodiscard]] core::Result<std::string> Execute(const StackTemplateValues& values) const;

 private:
  // Where a field stands in the YAML text.
  enum class Placement {
    Quoted,      // inside a single-quoted scalar
    WholeValue,  // alone after "key: " up to the end of the line
    InWord,      // within a plain scalar, next to other text
  };
  // Literal text followed by a field (an index into the field table), if any.
  struct Piece {
    std::string literal;
    std::optional<std::size_t> field;
    Placement placement = Placement::InWord;
  };
  std::vector<Piece> pieces_;
};

// Renders the main stack template into `path`, whole or not at all: a new file gets mode 0600, an existing
// file keeps its mode.
core::Result<void> GenerateStackFile(const std::string& path, const StackTemplateValues& values);
// Renders the dry-run stack template into `path` in the same way.
core::Result<void> GenerateDryRunStackFile(const std::string& path, const StackTemplateValues& values);
// The probe stack text: one RabbitMQ service whose image comes from the built-in registry base.
std::string StackProbe();

}  // namespace mivra::docker
