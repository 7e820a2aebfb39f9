# Build settings of the app update (empty: the code's own default).
zephlin_build_setting(ZEPHLIN_UPDATER_MAX_DOWNLOAD_BYTES "Largest installer the app update downloads, in bytes (default 536870912)")
# The maker's update feed and signing key. With both given the manifest configures the updater;
# without them this build checks for no updates and cannot update itself. The addresses are a
# CMake list; the code receives them separated by spaces.
set(ZEPHLIN_UPDATER_ENDPOINTS "" CACHE STRING
    "Update manifest addresses in order, a CMake list (https://.../latest.json;https://...)")
if(NOT "${ZEPHLIN_UPDATER_ENDPOINTS}" STREQUAL "")
  list(JOIN ZEPHLIN_UPDATER_ENDPOINTS " " zephlin_updater_endpoints)
  zephlin_setting_definition("ZEPHLIN_UPDATER_ENDPOINTS=\"${zephlin_updater_endpoints}\"")
endif()
zephlin_build_setting(ZEPHLIN_UPDATER_PUBKEY "The updater's minisign public key: standard base64 of the two-line key file")
# Lets the feed and the installer come over plain http. Only for a test build whose feed is on
# loopback; a shipped build never sets it.
option(ZEPHLIN_UPDATER_INSECURE_TRANSPORT "Let the update feed and installer come over plain http (loopback test builds only)" OFF)
if(ZEPHLIN_UPDATER_INSECURE_TRANSPORT)
  zephlin_setting_definition("ZEPHLIN_UPDATER_INSECURE_TRANSPORT=1")
endif()
