# Build settings of the installation subsystem (empty: the code's placeholder default).
zephlin_build_setting(ZEPHLIN_CODE_HOST_URL "Web address of the code host serving release archives and assets (https://..., no trailing /)")
