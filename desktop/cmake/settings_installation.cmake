# Build settings of the installation subsystem (empty: the code's placeholder default).
zephlin_build_setting(ZEPHLIN_CODE_HOST_URL "Web address of the code host serving release archives and assets (https://..., no trailing /)")
# The release lookup.
zephlin_build_setting(ZEPHLIN_CODE_HOST_API_URL "REST API address of the code host (https://..., no trailing /)")
zephlin_build_setting(ZEPHLIN_RELEASE_REPOSITORY "The maker's release repository on the code host, owner/name")
