# Build settings of the app update (empty: the code's own default).
zephlin_build_setting(ZEPHLIN_UPDATER_MAX_DOWNLOAD_BYTES "Largest installer the app update downloads, in bytes (default 536870912)")
