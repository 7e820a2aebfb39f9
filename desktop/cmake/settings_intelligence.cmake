# Build settings of the release lookup (empty: the code's placeholder defaults).
zephlin_build_setting(ZEPHLIN_CODE_HOST_API_URL "REST API address of the code host (https://..., no trailing /)")
zephlin_build_setting(ZEPHLIN_RELEASE_REPOSITORY "The maker's release repository on the code host, owner/name")
