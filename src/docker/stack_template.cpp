/*
 * Renders the compose files of the main and the dry-run stack from built-in text with {{ .NAME }}
 * placeholders. The configuration is first copied into a flat set of values; a template is parsed
 * once into pieces of literal text, each followed by a field, and executing it joins the pieces
 * with the values. Parsing also records how each placeholder stands in its YAML line, and this
 * decides whether a string is escaped, quoted or refused when rendered. The result is written
 * atomically, and only after the whole text has been rendered. The probe stack is plain
 * concatenation and does not pass through the template.
 */
#include "docker/stack_template.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/files.h"
#include "core/go_format.h"
#include "core/logger.h"

namespace mivra::docker {
namespace {

// A field of StackTemplateValues by its placeholder name.
struct Field {
  // The placeholder text after the dot. Error messages show this name and not the value, which may
  // be a password.
  std::string_view name;
  // The type of the member pointer selects the rendering in Execute: strings are checked and
  // escaped, numbers and booleans are written directly.
  std::variant<std::string StackTemplateValues::*, std::int64_t StackTemplateValues::*, bool StackTemplateValues::*>
      member;
};

// Builds the name and the member pointer from one token, so a placeholder cannot come to point at
// a differently named member.
#define MIVRA_STACK_FIELD(name) \
  Field { #name, &StackTemplateValues::name }
// Parsed pieces hold indexes into this table, computed in the same process, so the order of
// entries has no meaning. A new placeholder needs a member in StackTemplateValues, an entry here
// and an assignment in BindConfigToStackValues; without the entry, Parse rejects the template as
// having an unknown field.
const std::array kFields = {
    MIVRA_STACK_FIELD(VOL_CERTS_PATH),
    MIVRA_STACK_FIELD(VOL_MISC_PATH),
    MIVRA_STACK_FIELD(VOL_REDIS_PATH),
    MIVRA_STACK_FIELD(VOL_PUBLIC_PATH),
    MIVRA_STACK_FIELD(VOL_RABBITMQ_PATH),
    MIVRA_STACK_FIELD(VOL_INFLUXDB_PATH),
    MIVRA_STACK_FIELD(VOL_ISO_IMAGES_PATH),
    MIVRA_STACK_FIELD(VOL_POSTGRESQL_PATH),
    MIVRA_STACK_FIELD(NGINX_PORT),
    MIVRA_STACK_FIELD(NGINX_PORT_SECURE),
    MIVRA_STACK_FIELD(APP_SCHEME),
    MIVRA_STACK_FIELD(APP_HOST),
    MIVRA_STACK_FIELD(APP_KEY),
    MIVRA_STACK_FIELD(PASSPORT_PRIVATE_KEY),
    MIVRA_STACK_FIELD(PASSPORT_PUBLIC_KEY),
    MIVRA_STACK_FIELD(APP_DEBUG),
    MIVRA_STACK_FIELD(APPLICATION_ENVIRONMENT),
    MIVRA_STACK_FIELD(DEMO_MODE),
    MIVRA_STACK_FIELD(SERVICES_API_DEPLOY_REPLICAS),
    MIVRA_STACK_FIELD(SERVICES_NGINX_DEPLOY_REPLICAS),
    MIVRA_STACK_FIELD(FULL_VERSION),
    MIVRA_STACK_FIELD(BUILDNUMBER),
    MIVRA_STACK_FIELD(LETSENCRYPT_EMAIL),
    MIVRA_STACK_FIELD(LETSENCRYPT_DOMAIN),
    MIVRA_STACK_FIELD(LETSENCRYPT_SERVER_URL),
    MIVRA_STACK_FIELD(POSTGRESQL_DB),
    MIVRA_STACK_FIELD(POSTGRESQL_USER),
    MIVRA_STACK_FIELD(POSTGRESQL_PASSWORD),
    MIVRA_STACK_FIELD(AMQP_EXCHANGE),
    MIVRA_STACK_FIELD(AMQP_PORT),
    MIVRA_STACK_FIELD(AMQP_USER),
    MIVRA_STACK_FIELD(AMQP_PASSWORD),
    MIVRA_STACK_FIELD(REDIS_PASSWORD),
    MIVRA_STACK_FIELD(IMAGE_API),
    MIVRA_STACK_FIELD(IMAGE_WORKERS),
    MIVRA_STACK_FIELD(IMAGE_ECHO),
    MIVRA_STACK_FIELD(IMAGE_NGINX),
    MIVRA_STACK_FIELD(IMAGE_REDIS),
    MIVRA_STACK_FIELD(IMAGE_RABBITMQ),
    MIVRA_STACK_FIELD(IMAGE_POSTGRESQL),
    MIVRA_STACK_FIELD(IMAGE_INFLUXDB),
    MIVRA_STACK_FIELD(INDEX_JSON_URL),
};
#undef MIVRA_STACK_FIELD

// Punctuation that an unquoted value may hold besides letters and digits.
constexpr std::string_view kBareSymbols = "+-./=@_";
// Permission bits of a newly created stack file: it holds passwords, so only its owner, root, reads it.
constexpr mode_t kNewStackFileMode = 0600;

// The compose file version and the stack's one network.
constexpr std::string_view kHeader = R"(version: '3.7'

networks:
  app-network:

)";

// The passport key pair as secrets, then the start of the services.
constexpr std::string_view kSecretsAndServices = R"(secrets:
  passport_private_key:
    file: {{ .PASSPORT_PRIVATE_KEY }}
  passport_public_key:
    file: {{ .PASSPORT_PUBLIC_KEY }}

services:
)";

// The environment of api and workers.
constexpr std::string_view kApplicationEnvironment = R"(    environment:
      HOSTNAME: '{{ .APP_HOST }}'
      DB_DATABASE: '{{ .POSTGRESQL_DB }}'
      DB_HOST: postgresql
      DB_PASSWORD: '{{ .POSTGRESQL_PASSWORD }}'
      PGPASSWORD: '{{ .POSTGRESQL_PASSWORD }}'
      DB_PORT: 5432
      DB_USERNAME: '{{ .POSTGRESQL_USER }}'
      REDIS_HOST: cache
      REDIS_PORT: 6379
      REDIS_PASSWORD: '{{ .REDIS_PASSWORD }}'
      APP_NAME: 'mivra'
      APP_KEY: '{{ .APP_KEY }}'
      APP_ENV: 'production'
      APPLICATION_ENV: '{{ .APPLICATION_ENVIRONMENT }}'
      DEMO_MODE: '{{ .DEMO_MODE }}'
      APP_DEBUG: '{{ .APP_DEBUG }}'
      API_URL: '{{ .APP_HOST }}'
      APP_URL: '{{ .APP_SCHEME }}://{{ .APP_HOST }}:{{ .NGINX_PORT_SECURE }}'
      PASSPORT_PRIVATE_KEY: /run/secrets/passport_private_key
      PASSPORT_PUBLIC_KEY: /run/secrets/passport_public_key
      FULL_VERSION: '{{ .FULL_VERSION }}'
      BUILDNUMBER: '{{ .BUILDNUMBER }}'
      LOG_CHANNEL: 'stderr'
      LOG_LEVEL: 'error'
      DB_CONNECTION: 'pgsql'
      L5_SWAGGER_BASE_PATH: '/api/v1/'
      L5_SWAGGER_GENERATE_ALWAYS: 'false'
      QUEUE_CONNECTION: 'redis'
      BROADCAST_DRIVER: 'redis'
      AMQP_HOST_INTERNAL: 'rabbitmq'
      AMQP_PORT_INTERNAL: '5671'
      AMQP_PORT: '{{ .AMQP_PORT }}'
      AMQP_USER: '{{ .AMQP_USER }}'
      AMQP_PASSWORD: '{{ .AMQP_PASSWORD }}'
      AMQP_EXCHANGE: '{{ .AMQP_EXCHANGE }}'
      INDEX_JSON_URL: '{{ .INDEX_JSON_URL }}'
)";

// Shared by both stacks, so each volumes block has to define vol_postgresql. The image applies the
// POSTGRES_ variables only when it initialises an empty data directory: a later change of the
// configured password reaches the applications but not an existing database.
constexpr std::string_view kPostgresqlService = R"(  postgresql:
    image: '{{ .IMAGE_POSTGRESQL }}'
    logging:
      driver: journald
    networks:
      app-network:
        aliases:
          - postgresql
    volumes:
      - vol_postgresql:/var/lib/postgresql/data
    command: ["postgres", "-c", "max_connections=1000"]
    environment:
      POSTGRES_DB: '{{ .POSTGRESQL_DB }}'
      POSTGRES_USER: '{{ .POSTGRESQL_USER }}'
      POSTGRES_PASSWORD: '{{ .POSTGRESQL_PASSWORD }}'
)";

// The environment of rabbitmq: AMQP over TLS only, with the web server's certificate pair.
constexpr std::string_view kBrokerEnvironment = R"(    environment:
      RABBITMQ_DEFAULT_USER: '{{ .AMQP_USER }}'
      RABBITMQ_DEFAULT_PASS: '{{ .AMQP_PASSWORD }}'
      RABBITMQ_SSL_CERT_FILE: '/etc/rabbitmq/certs/cert.crt'
      RABBITMQ_SSL_CA_FILE: '/etc/rabbitmq/certs/cert.crt'
      RABBITMQ_SSL_KEY_FILE: '/etc/rabbitmq/certs/priv.key'
      RABBITMQ_SSL_FAIL_IF_NO_PEER_CERT: 'false'
      RABBITMQ_SSL_VERIFY: 'verify_none'
      RABBITMQ_CTL_ERL_ARGS: '-proto_dist inet_tls'
      RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS: '+S 1:1'
)";

// Each volume is a bind mount of a host directory. The local driver does not create that
// directory, so it must exist before the services start. Docker also keeps the options of a volume
// that already exists, so a changed path takes effect only after the old volume has been removed.
constexpr std::string_view kMainVolumes = R"(volumes:
  vol_iso_images:
    driver: local
    driver_opts:
      type: 'none'
      o: 'bind'
      device: '{{ .VOL_ISO_IMAGES_PATH }}'
  vol_misc:
    driver: local
    driver_opts:
      type: 'none'
      o: 'bind'
      device: '{{ .VOL_MISC_PATH }}'
  vol_certs:
    driver: local
    driver_opts:
      type: 'none'
      o: 'bind'
      device: '{{ .VOL_CERTS_PATH }}'
  vol_redis:
    driver: local
    driver_opts:
      type: 'none'
      o: 'bind'
      device: '{{ .VOL_REDIS_PATH }}'
  vol_rabbitmq:
    driver: local
    driver_opts:
      type: 'none'
      o: 'bind'
      device: '{{ .VOL_RABBITMQ_PATH }}'
  vol_influxdb:
    driver: local
    driver_opts:
      type: 'none'
      o: 'bind'
      device: '{{ .VOL_INFLUXDB_PATH }}'
  vol_postgresql:
    driver: local
    driver_opts:
      type: 'none'
      o: 'bind'
      device: '{{ .VOL_POSTGRESQL_PATH }}'
  vol_public:
    driver: local
    driver_opts:
      type: 'none'
      o: 'bind'
      device: '{{ .VOL_PUBLIC_PATH }}'

)";

// Ends without an environment key, because kApplicationEnvironment has to follow directly and
// continues this service at the same indentation. With start-first a new task runs before its old
// one stops, so two versions may work on the same database and volumes for a while during an
// update. Swarm ignores depends_on, so the list does not fix a start order.
constexpr std::string_view kMainApi = R"(  api:
    image: '{{ .IMAGE_API }}'
    deploy:
      replicas: {{ .SERVICES_API_DEPLOY_REPLICAS }}
      update_config:
        parallelism: 1
        delay: 20s
        order: start-first
    logging:
      driver: journald
    networks:
      app-network:
        aliases:
          - api
    volumes:
      - vol_iso_images:/var/www/backend/storage/app/iso_images
      - vol_public:/var/www/backend/storage/app/public
      - vol_misc:/var/www/backend/storage/app/misc
    depends_on:
      - postgresql
      - rabbitmq
    secrets:
      - passport_private_key
      - passport_public_key
)";

// Mounts the same volumes and secrets as api and also needs kApplicationEnvironment right after
// it. The replica count is fixed at 1 here, not taken from the configuration.
constexpr std::string_view kMainWorkers = R"(  workers:
    image: '{{ .IMAGE_WORKERS }}'
    deploy:
      replicas: 1
      update_config:
        parallelism: 1
        delay: 20s
        order: start-first
    logging:
      driver: journald
    networks:
      app-network:
        aliases:
          - workers
    volumes:
      - vol_iso_images:/var/www/backend/storage/app/iso_images
      - vol_public:/var/www/backend/storage/app/public
      - vol_misc:/var/www/backend/storage/app/misc
    depends_on:
      - postgresql
      - rabbitmq
    secrets:
      - passport_private_key
      - passport_public_key
)";

// These three services carry their own environment, so no environment block may be appended to
// them. The fields show the different placements: the ports stand unquoted beside other text,
// LETSENCRYPT_EMAIL is a whole value that gets quotes only when it needs them, and the host in
// PROD_VNC_PROXY_URL stands inside an already quoted string.
constexpr std::string_view kMainNginxToCache = R"(  nginx:
    image: '{{ .IMAGE_NGINX }}'
    deploy:
      replicas: {{ .SERVICES_NGINX_DEPLOY_REPLICAS }}
      update_config:
        parallelism: 1
        delay: 20s
        order: start-first
    ports:
      - {{ .NGINX_PORT }}:80
      - {{ .NGINX_PORT_SECURE }}:443
    logging:
      driver: journald
    networks:
      app-network:
        aliases:
          - nginx
    volumes:
      - vol_certs:/etc/nginx/certs
      - vol_public:/var/www/frontend/build/public
    depends_on:
      - api
    environment:
      APP_NAME: 'mivra'
      PROD_FULL_VERSION: '{{ .FULL_VERSION }}'
      PROD_API_SCHEME: '{{ .APP_SCHEME }}'
      PROD_API_HOST: '{{ .APP_HOST }}'
      PROD_API_PORT: '{{ .NGINX_PORT_SECURE }}'
      PROD_ECHO_HOST: '{{ .APP_HOST }}'
      PROD_ECHO_PORT: '{{ .NGINX_PORT_SECURE }}'
      PROD_VNC_PROXY_URL: 'wss://{{ .APP_HOST }}:{{ .NGINX_PORT_SECURE }}/vnc?url='
      LETSENCRYPT_EMAIL: {{ .LETSENCRYPT_EMAIL }}
      LETSENCRYPT_DOMAIN: '{{ .LETSENCRYPT_DOMAIN }}'
      LETSENCRYPT_SERVER_URL: '{{ .LETSENCRYPT_SERVER_URL }}'
  influxdb:
    image: '{{ .IMAGE_INFLUXDB }}'
    logging:
      driver: journald
    networks:
      app-network:
        aliases:
          - influxdb
    volumes:
      - vol_influxdb:/var/lib/influxdb
    depends_on:
      - api
      - nginx
    environment:
      INFLUXDB_DB: metrics
  echo:
    image: '{{ .IMAGE_ECHO }}'
    logging:
      driver: journald
    networks:
      app-network:
        aliases:
          - echo
    depends_on:
      - nginx
      - cache
      - api
    environment:
      ECHO_REDIS_HOST: cache
      ECHO_REDIS_PORT: 6379
      ECHO_REDIS_PASSWORD: '{{ .REDIS_PASSWORD }}'
      ECHO_DEV_MODE: 'false'
      ECHO_AUTH_HOST: nginx
      ECHO_AUTH_PORT: 443
)";

// The Redis password stands unquoted inside a command line, so bareString checks it: a password
// with a space or a colon makes the whole generation fail, although the quoted uses of it
// elsewhere would accept it. The broker comes last and without an environment, since
// kBrokerEnvironment has to follow. Its configured port is the published one; inside the network
// it is 5671.
constexpr std::string_view kMainCacheAndBroker = R"(  cache:
    image: '{{ .IMAGE_REDIS }}'
    logging:
      driver: journald
    networks:
      app-network:
        aliases:
          - cache
    volumes:
      - vol_redis:/data
    command: redis-server --requirepass {{ .REDIS_PASSWORD }}
  rabbitmq:
    image: '{{ .IMAGE_RABBITMQ }}'
    ports:
      - {{ .AMQP_PORT }}:5671
    logging:
      driver: journald
    networks:
      app-network:
        aliases:
          - rabbitmq
    volumes:
      - vol_rabbitmq:/var/lib/rabbitmq
      - vol_certs:/etc/rabbitmq/certs
)";

// Only the two volumes that dry-run services mount. Their paths come from the same value fields as
// in the main stack, so the caller's values decide which host directories a dry run works on.
constexpr std::string_view kDryRunVolumes = R"(volumes:
  vol_certs:
    driver: local
    driver_opts:
      type: 'none'
      o: 'bind'
      device: '{{ .VOL_CERTS_PATH }}'
  vol_postgresql:
    driver: local
    driver_opts:
      type: 'none'
      o: 'bind'
      device: '{{ .VOL_POSTGRESQL_PATH }}'

)";

// Unlike the main api it mounts no volumes, has a fixed single replica and waits only one second
// between updates. It takes the same environment block, which has to come directly after it.
constexpr std::string_view kDryRunApi = R"(  api:
    image: '{{ .IMAGE_API }}'
    deploy:
      replicas: 1
      update_config:
        parallelism: 1
        delay: 1s
        order: start-first
    logging:
      driver: journald
    networks:
      app-network:
        aliases:
          - api
    depends_on:
      - postgresql
    secrets:
      - passport_private_key
      - passport_public_key
)";

// No named volume holds the data of influxdb and cache here, so a dry run leaves the directories
// of the main stack's volumes for them untouched. The broker still mounts the certificates,
// because its environment names files in that directory. It stands last so that kBrokerEnvironment
// can follow.
constexpr std::string_view kDryRunInfluxdbToBroker = R"(  influxdb:
    image: '{{ .IMAGE_INFLUXDB }}'
    logging:
      driver: journald
    networks:
      app-network:
        aliases:
          - influxdb
    environment:
      INFLUXDB_DB: metrics
  cache:
    image: '{{ .IMAGE_REDIS }}'
    logging:
      driver: journald
    networks:
      app-network:
        aliases:
          - cache
    command: redis-server --requirepass {{ .REDIS_PASSWORD }}
  rabbitmq:
    image: '{{ .IMAGE_RABBITMQ }}'
    logging:
      driver: journald
    networks:
      app-network:
        aliases:
          - rabbitmq
    volumes:
      - vol_certs:/etc/rabbitmq/certs
)";

// Stops inside an open single quote; the repository base and then kProbeAfterBase complete the
// image name. With the base "repo" the line reads image: 'repo/rabbitmq:3.8.0-management-alpine'.
constexpr std::string_view kProbeBeforeBase = R"(services:
  rabbitmq:
    image: ')";

// Publishes 5671 whatever port is configured, and gives the broker neither certificates nor
// credentials.
constexpr std::string_view kProbeAfterBase = R"(/rabbitmq:3.8.0-management-alpine'
    ports:
      - 5671:5671
    logging:
      driver: journald
    networks:
      app-network:
        aliases:
          - rabbitmq
)";

// Adds no separators, so a block has to end with its own line break unless the next one continues
// the line. The views need to live only during the call, as the result owns its text.
std::string concat(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (std::string_view part : parts) text.append(part);
  return text;
}

// The main stack: eight services.
std::string stackTemplate() {
  // The environment block appears twice because it belongs to the service just before it, first
  // api and then workers. Moving a block can silently give an environment to another service.
  return concat({kHeader, kMainVolumes, kSecretsAndServices, kMainApi, kApplicationEnvironment, kMainWorkers,
                 kApplicationEnvironment, kMainNginxToCache, kPostgresqlService, kMainCacheAndBroker,
                 kBrokerEnvironment});
}

// The dry-run stack: five services, no published port.
std::string stackDryRunTemplate() {
  return concat({kHeader, kDryRunVolumes, kSecretsAndServices, kDryRunApi, kApplicationEnvironment, kPostgresqlService,
                 kDryRunInfluxdbToBroker, kBrokerEnvironment});
}

// Parses a built-in template; a failure ends the process.
StackTemplate parseBuiltIn(const std::string& text, std::string_view failure_format) {
  // The name "stack" appears in parse errors together with the line, as in "template: stack:12:
  // unclosed action".
  auto parsed = StackTemplate::Parse("stack", text);
  if (!parsed) logger::Get().Fatalf(failure_format, parsed.error().Message());
  return *std::move(parsed);
}

// Parsed at the first call and kept until the program ends; initialisation of a local static is
// thread-safe, so concurrent first callers get one template. Parsing this late also avoids any
// dependence on the order in which globals are initialised.
const StackTemplate& mainTemplate() {
  static const StackTemplate parsed = parseBuiltIn(stackTemplate(), "failed to parse stack template: %s");
  return parsed;
}

// Has its own static, so a fault in this text shows only when a dry-run file is first asked for.
const StackTemplate& dryRunTemplate() {
  static const StackTemplate parsed = parseBuiltIn(stackDryRunTemplate(), "failed to parse dry run stack template: %s");
  return parsed;
}

// Limits an action to a plain field name. Pipelines, function calls and nested fields contain
// other characters and are rejected by Parse as unsupported.
bool isNameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Characters with a meaning in YAML or to the stack loader, such as the colon, #, $, quotes and
// blanks, are left out, so a bare value cannot start a comment, a mapping or a substitution.
bool isBareCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         kBareSymbols.find(c) != std::string_view::npos;
}

// A line break is not trimmed, so an action spread over two lines fails the later name check.
std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A string inside a single-quoted scalar: ' doubled for YAML, $ doubled against the stack loader's
// variable substitution. A tab reads back as itself there; a line break would be folded.
core::Result<std::string> quotedString(std::string_view name, std::string_view value) {
  std::string text;
  text.reserve(value.size());
  for (const char c : value) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters;
    // the cast keeps UTF-8 text acceptable.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
      return std::unexpected(core::Errorf("invalid %s for the stack file: it holds a control character", name));
    }
    // The first push doubles the character and the next line writes it as usual: it's becomes
    // it''s and a$b becomes a$$b.
    if (c == '\'' || c == '$') text.push_back(c);
    text.push_back(c);
  }
  return text;
}

// Whether a string written without quotes reads back as the same single word.
bool isPlainWord(std::string_view value) {
  // A leading - could be read as a list item or a command option, and YAML reserves @ at the start
  // of a plain scalar. An empty value passes, because all_of holds for an empty range.
  return std::ranges::all_of(value, isBareCharacter) && !value.starts_with('-') && !value.starts_with('@');
}

// A string that is a whole value: a plain word as it is, anything else single-quoted.
core::Result<std::string> wholeValueString(std::string_view name, std::string_view value) {
  // A secret file at /opt/key.pem is written unchanged, while /opt/my key.pem becomes '/opt/my
  // key.pem'.
  if (isPlainWord(value)) return std::string(value);
  auto quoted = quotedString(name, value);
  if (!quoted) return quoted;
  return "'" + *quoted + "'";
}

// A string written without quotes next to other text, which must read back as the same single word.
core::Result<std::string> bareString(std::string_view name, std::string_view value) {
  // The value is refused and not quoted, because quotes in the middle of an unquoted scalar would
  // become part of the value itself.
  if (!isPlainWord(value)) {
    return std::unexpected(
        core::Errorf("invalid %s for the stack file: written unquoted, it may hold only letters, digits and %q "
                     "and may not begin with %q or %q",
                     name, kBareSymbols, "-", "@"));
  }
  return std::string(value);
}

core::Result<void> generate(const StackTemplate& parsed, const std::string& path, const StackTemplateValues& values) {
  // Rendering comes first, so a refused value returns before the write and leaves an existing
  // stack file as it was.
  auto text = parsed.Execute(values);
  if (!text) return std::unexpected(text.error());
  // An existing stack file keeps its mode.
  return core::WriteFileAtomic(path, kNewStackFileMode, *text);
}

}  // namespace

// Copies without checking; unsuitable strings are found only when Execute renders them, and only
// if the chosen template uses them. A field left out here would be rendered with its default and
// without an error.
StackTemplateValues BindConfigToStackValues(const config::Config& conf, std::string full_version,
                                            std::string build_number) {
  StackTemplateValues v;
  v.VOL_CERTS_PATH = conf.Storage.CertFiles;
  v.VOL_MISC_PATH = conf.Storage.MiscFiles;
  v.VOL_REDIS_PATH = conf.Storage.RedisFiles;
  v.VOL_PUBLIC_PATH = conf.Storage.PublicFiles;
  v.VOL_RABBITMQ_PATH = conf.Storage.RabbitMqFiles;
  v.VOL_INFLUXDB_PATH = conf.Storage.InfluxDbFiles;
  v.VOL_ISO_IMAGES_PATH = conf.Storage.IsoImagesFiles;
  v.VOL_POSTGRESQL_PATH = conf.Storage.PostgreSqlFiles;
  v.NGINX_PORT = conf.Web.UiPortHttp;
  v.NGINX_PORT_SECURE = conf.Web.UiPortHttps;
  v.APP_SCHEME = conf.Web.HttpScheme;
  v.APP_HOST = conf.App.Host;
  v.APP_KEY = conf.App.Key;
  v.PASSPORT_PRIVATE_KEY = conf.App.PassportKeyPair.PrivateKeyFilePath;
  v.PASSPORT_PUBLIC_KEY = conf.App.PassportKeyPair.PublicKeyFilePath;
  v.APP_DEBUG = conf.App.Debug;
  v.APPLICATION_ENVIRONMENT = conf.App.Environment;
  v.DEMO_MODE = conf.App.DemoMode;
  v.SERVICES_API_DEPLOY_REPLICAS = conf.Docker.StackServiceApiDeployReplicas;
  v.SERVICES_NGINX_DEPLOY_REPLICAS = conf.Docker.StackServiceNginxDeployReplicas;
  v.FULL_VERSION = std::move(full_version);
  v.BUILDNUMBER = std::move(build_number);
  // The first administrator's address is used. The test for an empty list is needed because
  // front() on an empty vector is undefined.
  v.LETSENCRYPT_EMAIL = conf.Admins.empty() ? std::string() : conf.Admins.front().Email;
  v.LETSENCRYPT_DOMAIN = conf.App.Host;
  v.LETSENCRYPT_SERVER_URL = conf.Web.HttpsSettings.LetsEncryptServerURL;
  v.POSTGRESQL_DB = conf.Db.Name;
  v.POSTGRESQL_USER = conf.Db.User;
  v.POSTGRESQL_PASSWORD = conf.Db.Password;
  v.AMQP_EXCHANGE = conf.Ampq.AmpqExchange;
  v.AMQP_PORT = conf.Ampq.AmpqPort;
  v.AMQP_USER = conf.Ampq.AmpqUser;
  v.AMQP_PASSWORD = conf.Ampq.AmpqPassword;
  v.REDIS_PASSWORD = conf.Redis.RedisPassword;
  v.IMAGE_API = conf.Docker.ImageApi;
  v.IMAGE_WORKERS = conf.Docker.ImageWorkers;
  v.IMAGE_ECHO = conf.Docker.ImageEcho;
  v.IMAGE_NGINX = conf.Docker.ImageNginx;
  v.IMAGE_REDIS = conf.Docker.ImageRedis;
  v.IMAGE_RABBITMQ = conf.Docker.ImageRabbitMq;
  v.IMAGE_POSTGRESQL = conf.Docker.ImagePostgreSql;
  v.IMAGE_INFLUXDB = conf.Docker.ImageInfluxDb;
  v.INDEX_JSON_URL = conf.UpdateService.CheckUrl;
  return v;
}

// Walks the text once, collecting literal text up to each placeholder and closing a piece there.
// For example, "a {{ .APP_HOST }} b" gives the piece "a " with the field APP_HOST and a last piece
// " b" without a field.
core::Result<StackTemplate> StackTemplate::Parse(std::string_view name, std::string_view text) {
  StackTemplate parsed;
  std::string literal;
  std::size_t position = 0;
  while (true) {
    const std::size_t open = text.find("{{", position);
    if (open == std::string_view::npos) {
      literal.append(text.substr(position));
      // The text after the last placeholder, possibly empty, always forms a final piece. Its
      // placement has no effect, since Execute skips a piece without a field before looking at it.
      parsed.pieces_.push_back({std::move(literal), std::nullopt, Placement::InWord});
      return parsed;
    }
    literal.append(text.substr(position, open - position));
    const std::string_view before = text.substr(0, open);
    const auto line = std::ranges::count(before, '\n') + 1;
    // Searching starts behind the opening braces, so {{}} yields an empty action, which the name
    // check below rejects.
    const std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      return std::unexpected(core::Errorf("template: %s:%d: unclosed action", name, line));
    }
    const std::string_view action = trimBlanks(text.substr(open + 2, close - open - 2));
    // An action without the leading dot becomes an empty name and so takes the same error path as
    // an empty action.
    const std::string_view field_name = action.starts_with('.') ? action.substr(1) : std::string_view();
    if (field_name.empty() || !std::ranges::all_of(field_name, isNameCharacter)) {
      return std::unexpected(core::Errorf("template: %s:%d: unsupported action %q", name, line, action));
    }
    // Unknown names are caught here, so Execute can use the stored index without a check.
    const auto field = std::ranges::find(kFields, field_name, &Field::name);
    if (field == kFields.end()) {
      return std::unexpected(core::Errorf("template: %s:%d: unknown field %q", name, line, field_name));
    }
    // Quotes are never escaped in the template text, so an odd count on the line so far means the field
    // stands inside a single-quoted scalar.
    const std::size_t line_start = before.rfind('\n') + 1;  // npos + 1 is 0
    const std::string_view line_so_far = before.substr(line_start);
    const std::string_view after = text.substr(close + 2);
    // The strictest placement is the default: unless one of the tests below shows that quoting
    // works, an unsuitable string is refused.
    Placement placement = Placement::InWord;
    // For HOSTNAME: '{{ .APP_HOST }}' the line so far holds one quote, which means Quoted. For
    // file: {{ .PASSPORT_PRIVATE_KEY }} it holds none, ends with a colon and a space, and nothing
    // follows on the line, which means WholeValue. In - {{ .NGINX_PORT }}:80 neither holds, so
    // InWord remains.
    if (std::ranges::count(line_so_far, '\'') % 2 == 1) {
      placement = Placement::Quoted;
    } else if (line_so_far.ends_with(": ") && (after.empty() || after.starts_with('\n'))) {
      placement = Placement::WholeValue;
    }
    parsed.pieces_.push_back({std::move(literal), static_cast<std::size_t>(field - kFields.begin()), placement});
    // A moved-from string has an unspecified content, so it is cleared before the next literal is
    // appended.
    literal.clear();
    position = close + 2;
  }
}

// Reads only the pieces and the given values, so one parsed template can serve several calls, even
// at the same time. The first refused value ends it, and no partial text is returned.
core::Result<std::string> StackTemplate::Execute(const StackTemplateValues& values) const {
  std::string text;
  for (const Piece& piece : pieces_) {
    text.append(piece.literal);
    if (!piece.field) continue;
    const Field& field = kFields[*piece.field];
    const auto rendered = std::visit(
        [&](auto member) -> core::Result<std::string> {
          const auto& value = values.*member;
          using Value = std::decay_t<decltype(value)>;
          // The type is known at compile time for each member kind. Booleans and numbers ignore
          // the placement, since true, false and digits need no escaping in any of the three.
          if constexpr (std::is_same_v<Value, bool>) {
            return value ? "true" : "false";
          } else if constexpr (std::is_same_v<Value, std::int64_t>) {
            return std::to_string(value);
          } else {
            switch (piece.placement) {
              case Placement::Quoted:
                return quotedString(field.name, value);
              case Placement::WholeValue:
                return wholeValueString(field.name, value);
              case Placement::InWord:
                // InWord leaves the switch for the bareString call below, which also gives the
                // lambda a return on every path.
                break;
            }
            return bareString(field.name, value);
          }
        },
        field.member);
    if (!rendered) return std::unexpected(rendered.error());
    text.append(*rendered);
  }
  return text;
}

core::Result<void> GenerateStackFile(const std::string& path, const StackTemplateValues& values) {
  return generate(mainTemplate(), path, values);
}

// Takes the same values as the main stack but checks only those its template names: an unsuitable
// IMAGE_WORKERS, for instance, passes here and fails in GenerateStackFile.
core::Result<void> GenerateDryRunStackFile(const std::string& path, const StackTemplateValues& values) {
  return generate(dryRunTemplate(), path, values);
}

// The repository base goes between the quotes unescaped, so it must not contain a single quote or
// a dollar sign.
std::string StackProbe() { return concat({kHeader, kProbeBeforeBase, config::BuiltInRepoBase(), kProbeAfterBase}); }

}  // namespace mivra::docker
