# The back end's command-line tool shipped beside the program in cli-bundle: the SHA-256 digests
# (64 lower-case hexadecimal characters) of its two files. Without them this build runs no tool.
zephlin_build_setting(ZEPHLIN_CLI_RUNTIME_SHA256 "SHA-256 of cli-bundle/runtime/node(.exe), the back-end tool's runtime")
zephlin_build_setting(ZEPHLIN_CLI_SCRIPT_SHA256 "SHA-256 of cli-bundle/cli/index.js, the back-end tool's script")
