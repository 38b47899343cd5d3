# Compiled defaults of the built-in endpoints and credentials. Each one can be
# replaced at run time by the environment variable MIVRA_<NAME>.

set(MIVRA_DEFAULT_EULA_URL "https://www.mivra.io/eula/" CACHE STRING "End-User License Agreement address")
set(MIVRA_DEFAULT_ACME_DIRECTORY "https://acme-v02.api.letsencrypt.org/directory" CACHE STRING "ACME v2 directory")
set(MIVRA_DEFAULT_PUBLIC_RESOLVER "8.8.8.8" CACHE STRING "Public DNS resolver asked about the hostname")
set(MIVRA_DEFAULT_SYSTEMD_ADDRESS "unix:path=/run/systemd/private" CACHE STRING "D-Bus address of the service manager")
set(MIVRA_DEFAULT_REGISTRY_HOST "210987654321.dkr.ecr.eu-central-1.amazonaws.com" CACHE STRING "Cloud image registry host")
set(MIVRA_DEFAULT_REGISTRY_ALIAS "registry.mivra.io" CACHE STRING "Host name whose CNAME names the registry host")
set(MIVRA_DEFAULT_REGISTRY_ACCESS_KEY_ID "" CACHE STRING "Access key id of the account that reads the registry")
set(MIVRA_DEFAULT_REGISTRY_SECRET_ACCESS_KEY "" CACHE STRING "Secret access key of the account that reads the registry")
set(MIVRA_DEFAULT_REGISTRY_TOKEN_ENDPOINT "https://api.ecr.{region}.amazonaws.com" CACHE STRING "Registry token service; {region} is replaced")
set(MIVRA_DEFAULT_UPDATE_INDEX_URL "https://updates.mivra.io/installer/index.json" CACHE STRING "Update index document")
set(MIVRA_DEFAULT_DOCKER_PACKAGE_SERVER "https://download.docker.com" CACHE STRING "Scheme and host of Docker's package download server")
set(MIVRA_DEFAULT_CEPHADM_URL "https://raw.githubusercontent.com/ceph/ceph/octopus/src/cephadm/cephadm" CACHE STRING "The cephadm script of Ceph's octopus release")
set(MIVRA_DEFAULT_CEPHADM_SHA256 "" CACHE STRING "SHA-256 digest (lower-case hex) the cephadm script must have; empty refuses every script")
set(MIVRA_DEFAULT_CEPH_RELEASE_KEY_URL "https://download.ceph.com/keys/release.asc" CACHE STRING "Ceph's release signing key")
set(MIVRA_DEFAULT_CEPH_MIRROR_REGISTRY "public.ecr.aws" CACHE STRING "Public registry holding the maker's mirror of the Ceph image")
set(MIVRA_DEFAULT_CEPH_IMAGE_REGISTRY "docker.io" CACHE STRING "Registry of the Ceph image cephadm deploys")
set(MIVRA_DEFAULT_ANALYTICS_URL "https://api2.amplitude.com/2/httpapi" CACHE STRING "Address usage analytics events are posted to")
set(MIVRA_DEFAULT_ANALYTICS_API_KEY "d41d8cd98f00b204e9800998ecf8427e" CACHE STRING "API key of the usage analytics; empty turns them off")
set(MIVRA_DEFAULT_CRASH_REPORT_DSN "https://0123456789abcdef0123456789abcdef@crash.mivra.io/2" CACHE STRING "Crash-report project address (DSN); empty turns crash reports off")

configure_file(${PROJECT_SOURCE_DIR}/src/core/settings_defaults.h.in
               ${PROJECT_BINARY_DIR}/generated/core/settings_defaults.h @ONLY)
