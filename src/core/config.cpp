/*
 * Builds the product's Config by laying the compile-time build macros over the struct's defaults.
 */
#include "core/config.h"

#include "build_settings.h"

namespace nestora {

Config Config::product() {
  Config c;
  // These six members have no default initializer; one not assigned here stays empty.
  c.version = NESTORA_BUILD_VERSION;
  c.identifier = NESTORA_BUILD_APP_IDENTIFIER;
  c.web_client_url = NESTORA_BUILD_WEB_CLIENT_URL;
  c.saas_url = NESTORA_BUILD_SAAS_URL;
  c.release_manifest_url = NESTORA_BUILD_RELEASE_MANIFEST_URL;
  c.update_pubkey = NESTORA_BUILD_UPDATE_PUBKEY;
  return c;
}

}  // namespace nestora
