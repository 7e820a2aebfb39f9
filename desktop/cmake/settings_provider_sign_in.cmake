# The browser sign-ins to the model providers: the registered OAuth clients and the providers'
# hosts. Each belongs to the OAuth clients registered for the product and has no value here; a
# build without them refuses the sign-in with a sentence saying so. The environment variables of
# the same client names override the built-in clients at run time.
zephlin_build_setting(ZEPHLIN_GOOGLE_MODEL_OAUTH_CLIENT_ID "Google desktop OAuth client id")
zephlin_build_setting(ZEPHLIN_GOOGLE_MODEL_OAUTH_CLIENT_SECRET "Google desktop OAuth client secret")
zephlin_build_setting(ZEPHLIN_GOOGLE_MODEL_OAUTH_QUOTA_PROJECT "Google Cloud quota project for the model sign-in")
zephlin_build_setting(ZEPHLIN_GOOGLE_MODEL_OAUTH_ACCOUNTS_HOST "Host of Google's OAuth authorization endpoint")
zephlin_build_setting(ZEPHLIN_GOOGLE_MODEL_OAUTH_TOKEN_HOST "Host of Google's OAuth token endpoint")
zephlin_build_setting(ZEPHLIN_GOOGLE_MODEL_OAUTH_SCOPE_HOST "Host of Google's OAuth scope URIs")
zephlin_build_setting(ZEPHLIN_XAI_MODEL_OAUTH_CLIENT_ID "xAI OAuth client id (a UUID)")
zephlin_build_setting(ZEPHLIN_XAI_MODEL_OAUTH_AUTH_HOST "Host of xAI's device-code and token endpoints")
zephlin_build_setting(ZEPHLIN_XAI_MODEL_OAUTH_ACCOUNTS_HOST "Host of xAI's sign-in page (the only verification host accepted)")
# The plan sign-ins: the fixed start of the Claude tool's long-lived tokens, the host of the Claude
# sign-in page (the only one whose link is handed to the browser) and the host of ChatGPT's
# authorization page (the relay and the link search share it).
zephlin_build_setting(ZEPHLIN_CLAUDE_TOKEN_PREFIX "The ten-character start of the Claude tool's long-lived tokens")
zephlin_build_setting(ZEPHLIN_CLAUDE_AUTHORIZE_HOST "Host of the Claude plan's sign-in page")
zephlin_build_setting(ZEPHLIN_CHATGPT_AUTHORIZE_HOST "Host of ChatGPT's OAuth authorization page")
