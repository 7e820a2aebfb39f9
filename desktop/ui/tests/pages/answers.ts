// Scripted answers the setup page tests share: a back end that is ready at once, a saved setup, the
// provider rows, in the program's own JSON forms.

import type { Script } from './harness';

export const ROOT = '/home/ada/Zephlin';

export const STACK = {
  id: 'local-1',
  installedRelease: '1.2.0',
  urls: { api: 'http://127.0.0.1:8100', gateway: 'ws://127.0.0.1:8101' },
  observed: null,
};

export function result(over: Record<string, unknown> = {}) {
  return { outcome: 'completed', stack: STACK, reason: null, readiness: 'ready', updateTo: null, ...over };
}

/** The back-end calls of a back end that sets up, connects and answers ready at once. */
export function backend_ready(): Script {
  return {
    set_up_local_eval: { ok: result() },
    connect_local_eval: { ok: { outcome: 'completed', reason: null, stack: STACK, conflicted: false } },
    run_local_eval: { ok: result() },
    cancel_local_eval: { ok: null },
    upgrade_due: { ok: null },
    start_stack: { ok: null },
    show_zephlin: { ok: null },
  };
}

export function saved_setup(over: Record<string, unknown> = {}) {
  return {
    values: {},
    saved: {
      modelApiKeys: { openai: null, anthropic: null, compatible: null },
      modelSessions: { openai: null, anthropic: true },
      model: 'claude-plan',
    },
    launch: { harness: { id: 'langgraph', agentUrl: null } },
    installation: { harness: { id: 'langgraph', agentUrl: null } },
    autoStart: true,
    localEval: { stack: 'local-1', ownership: 'created', phase: 'provider-validated', connected: true },
    ...over,
  };
}

export const PROVIDERS = [
  { id: 'anthropic', name: 'Claude', summary: 'Anthropic’s models', logins: ['plan', 'api-key'], mark: 'claude', caution: null },
  {
    id: 'openai',
    name: 'OpenAI',
    summary: 'GPT models',
    logins: ['plan', 'api-key'],
    mark: 'openai',
    caution: { says: 'Plan use may count against your limits.', reads_more_at: 'https://quorvantis.ai/help/plans' },
  },
  { id: 'google', name: 'Google', summary: 'Gemini models', logins: ['oauth', 'endpoint'], mark: 'google', caution: null },
  { id: 'openai-compatible', name: 'Any compatible endpoint', summary: 'Your own model server', logins: ['endpoint'], mark: null, caution: null },
];

/** The program's own provider catalog, as `providers` answers it. */
export const CATALOG = [
  {
    id: 'openai',
    name: 'OpenAI',
    summary: 'Sign in with ChatGPT Plus, Pro, Team or Enterprise.',
    logins: ['plan', 'api-key'],
    mark: 'openai',
    caution: null,
  },
  {
    id: 'anthropic',
    name: 'Anthropic',
    summary: 'Sign in with a Claude Pro, Max, Team or Enterprise plan.',
    logins: ['plan', 'api-key'],
    mark: 'anthropic',
    caution: {
      says: 'A Claude plan carries a separate monthly pool of Agent SDK credits. When that pool is empty, Bots stop until it renews or you add API credits.',
      reads_more_at: 'https://support.anthropic.com/en/articles/11145838-using-claude-code-with-your-pro-or-max-plan',
    },
  },
  {
    id: 'google',
    name: 'Google Gemini',
    summary: 'Use a Google AI Studio key or sign in for Gemini API access.',
    logins: ['endpoint', 'oauth'],
    mark: null,
    caution: null,
  },
  { id: 'xai', name: 'xAI', summary: 'Use an xAI API key or sign in to your xAI account.', logins: ['endpoint', 'oauth'], mark: null, caution: null },
  {
    id: 'openai-compatible',
    name: 'Any OpenAI-compatible endpoint',
    summary: 'Azure, Bedrock, Mistral, DeepSeek, Ollama, vLLM or your own.',
    logins: ['endpoint'],
    mark: null,
    caution: null,
  },
];

/** The account step of a fresh road when the agreement is not required: it ends at once. */
export function account_without_agreement(): Script {
  return {
    local_eval_terms: { ok: { status: 'not-required', accepted: false, organizationName: 'Ada Labs', url: 'https://quorvantis.ai/eula', version: 'v7' } },
    connect_quorvantis_apps: { ok: null },
  };
}
