import { describe, expect, test } from 'vitest';
import {
  auto_start_due,
  choose_screen,
  harness_of,
  install_key,
  is_complete_choice,
  model_chosen_event,
  saved_model_choice,
  valid_endpoint_address,
  viewed_step,
  type AutoStartInputs,
  type ScreenInputs,
} from '../../src/rules/flow_rules';
import type { ChosenModel, Launch, SavedModelState } from '../../src/rules/records';

describe('install keys', () => {
  test.each<[string, string, Parameters<typeof install_key>[1], string]>([
    ['trims the root', '  /home/ada/Zephlin ', { id: 'langgraph' }, '["/home/ada/Zephlin","langgraph",""]'],
    ['names langgraph for no harness', '/r', null, '["/r","langgraph",""]'],
    ['names langgraph for an empty id', '/r', { id: '' }, '["/r","langgraph",""]'],
    ['trims the agent address', '/r', { id: 'custom', agentUrl: ' http://127.0.0.1:9000 ' }, '["/r","custom","http://127.0.0.1:9000"]'],
    ['keeps quotes apart from the separators', 'C:\\a","b', { id: 'langgraph', agentUrl: null }, '["C:\\\\a\\",\\"b","langgraph",""]'],
  ])('%s', (_, root, harness, key) => {
    expect(install_key(root, harness)).toBe(key);
  });

  test.each<[string, Launch | null | undefined, ReturnType<typeof harness_of>]>([
    ['a saved harness', { harness: { id: 'crewai', agentUrl: 'http://x' } }, { id: 'crewai', agentUrl: 'http://x' }],
    ['a harness without an agent address', { harness: { id: 'crewai', agentUrl: null } }, { id: 'crewai' }],
    ['a null harness falls back to langgraph', { harness: null }, { id: 'langgraph' }],
    ['a record without harness', {} as Launch, { id: 'langgraph' }],
    ['no record', null, { id: 'langgraph' }],
  ])('%s', (_, record, harness) => {
    expect(harness_of(record)).toEqual(harness);
  });
});

describe('endpoint addresses', () => {
  test.each([
    ['https://api.example.test/v1', true],
    ['  http://127.0.0.1:11434/v1  ', true],
    ['ftp://files.example.test', false],
    ['api.example.test/v1', false],
    ['http://', false],
    ['http://bad%20host/', false],
    ['', false],
  ])('%j is valid: %s', (text, valid) => {
    expect(valid_endpoint_address(text)).toBe(valid);
  });
});

describe('a complete model choice', () => {
  const saved = (choice: Omit<ChosenModel, 'saved'>): ChosenModel => ({ ...choice, saved: true });
  test.each<[string, ChosenModel | null, boolean]>([
    ['none', null, false],
    ['any unsaved choice', { provider: 'anything', login: 'whatever' }, true],
    ['a saved Google sign-in with a model', saved({ provider: 'google', login: 'oauth', model: 'gemini' }), true],
    ['a saved Google sign-in without a model', saved({ provider: 'google', login: 'oauth', model: '  ' }), false],
    ['a saved xAI key login', saved({ provider: 'xai', login: 'api-key', model: 'grok' }), false],
    ['a saved endpoint', saved({ provider: 'openai-compatible', login: 'endpoint', baseUrl: 'http://h:1/v1', model: 'm' }), true],
    ['a saved endpoint with a bad address', saved({ provider: 'openai-compatible', login: 'endpoint', baseUrl: 'h:1', model: 'm' }), false],
    ['a saved endpoint without a model', saved({ provider: 'openai-compatible', login: 'endpoint', baseUrl: 'http://h:1/v1' }), false],
    ['a saved OpenAI plan', saved({ provider: 'openai', login: 'plan' }), true],
    ['a saved Anthropic key', saved({ provider: 'anthropic', login: 'api-key' }), true],
    ['a saved Anthropic oauth', saved({ provider: 'anthropic', login: 'oauth' }), false],
    ['a saved other provider', saved({ provider: 'mistral', login: 'api-key' }), false],
  ])('%s: %s', (_, choice, complete) => {
    expect(is_complete_choice(choice)).toBe(complete);
  });
});

describe('the saved model choice', () => {
  const state = (model: string | null, compatible: boolean | null = null): SavedModelState => ({
    modelApiKeys: { openai: null, anthropic: null, compatible },
    modelSessions: { openai: null, anthropic: null },
    model,
  });
  const values = { BOT_MODEL: 'm-1', OPENAI_BASE_URL: 'http://h:1/v1', OPENAI_CONTAINER_BASE_URL: 'http://c:1/v1' };
  test.each<[string, SavedModelState | null, Record<string, string>, ChosenModel | null]>([
    ['an OpenAI key', state('open-ai-api-key'), {}, { provider: 'openai', login: 'api-key', saved: true }],
    ['an Anthropic key', state('anthropic-api-key'), {}, { provider: 'anthropic', login: 'api-key', saved: true }],
    ['a Claude plan', state('claude-plan'), {}, { provider: 'anthropic', login: 'plan', saved: true }],
    ['a ChatGPT plan', state('chat-gpt-plan'), {}, { provider: 'openai', login: 'plan', saved: true }],
    ['a Google sign-in', state('google-oauth'), values, { provider: 'google', login: 'oauth', saved: true, model: 'm-1' }],
    ['an xAI sign-in without a model', state('xai-oauth'), {}, { provider: 'xai', login: 'oauth', saved: true }],
    ['an endpoint with a saved key', state('compatible-endpoint', true), values, {
      provider: 'openai-compatible', login: 'endpoint', baseUrl: 'http://h:1/v1', containerBaseUrl: 'http://c:1/v1', model: 'm-1', saved: true,
    }],
    ['an endpoint without a saved key', state('compatible-endpoint', false), values, {
      provider: 'openai-compatible', login: 'endpoint', baseUrl: 'http://h:1/v1', containerBaseUrl: 'http://c:1/v1', model: 'm-1',
    }],
    ['an unknown intent', state('carrier-pigeon'), values, null],
    ['no intent', state(null), values, null],
    ['no saved record', null, values, null],
  ])('%s', (_, saved, env, choice) => {
    expect(saved_model_choice({ values: env, saved })).toEqual(choice);
  });
});

describe('the model_chosen event', () => {
  test.each<[ChosenModel, unknown]>([
    [{ provider: 'openai', login: 'plan' }, { kind: 'model_chosen', provider: 'openai', credential_path: 'subscription', custom_base_url: false }],
    [{ provider: 'anthropic', login: 'api-key', baseUrl: ' ' }, { kind: 'model_chosen', provider: 'anthropic', credential_path: 'api_key', custom_base_url: false }],
    [{ provider: 'xai', login: 'oauth' }, { kind: 'model_chosen', provider: 'xai', credential_path: 'oauth', custom_base_url: false }],
    [{ provider: 'openai-compatible', login: 'endpoint', baseUrl: 'http://h/v1' }, { kind: 'model_chosen', provider: 'compatible', credential_path: 'none', custom_base_url: true }],
    [{ provider: 'openai-compatible', login: 'endpoint', apiKey: 'k', baseUrl: 'http://h/v1' }, { kind: 'model_chosen', provider: 'compatible', credential_path: 'api_key', custom_base_url: true }],
    [{ provider: 'openai-compatible', login: 'endpoint', saved: true }, { kind: 'model_chosen', provider: 'compatible', credential_path: 'api_key', custom_base_url: false }],
    [{ provider: 'google', login: 'api-key' }, null],
  ])('%j', (choice, event) => {
    expect(model_chosen_event(choice)).toEqual(event);
  });
});

describe('which screen shows, first match wins', () => {
  const base: ScreenInputs = {
    quit: null,
    windows_problem: null,
    restart_pending: false,
    blocker: null,
    loading: false,
    running: false,
    step: 'welcome',
  };
  test.each<[string, Partial<ScreenInputs>, string]>([
    ['quit progress over everything', { quit: { seq: 1, steps: [] }, windows_problem: { said: 'x' }, loading: true }, 'shutdown'],
    ['a Windows-check problem over a restart', { windows_problem: { said: 'x' }, restart_pending: true }, 'windows-problem'],
    ['a restart over a blocker', { restart_pending: true, blocker: 'wsl-one' }, 'restart'],
    ['a blocker over loading', { blocker: 'wsl-one', loading: true }, 'blocker'],
    ['loading over the step', { loading: true, step: 'model' }, 'loading'],
    ['the step', { step: 'account' }, 'account'],
    ['the connect step', { step: 'connect' }, 'connect'],
    ['running shows the connect screens at any step', { step: 'model', running: true }, 'connect'],
  ])('%s', (_, over, screen) => {
    expect(choose_screen({ ...base, ...over })).toBe(screen);
  });

  test.each<[string, Partial<ScreenInputs>, string | null]>([
    ['the current step', { step: 'install' }, 'install'],
    ['none while loading', { loading: true }, null],
    ['none with a Windows problem', { windows_problem: { said: 'x' } }, null],
    ['none with a blocker', { blocker: 'wsl-absent' }, null],
    ['none while running', { running: true, step: 'connect' }, null],
    ['the step behind the restart screen', { restart_pending: true, step: 'welcome' }, 'welcome'],
  ])('viewed: %s', (_, over, step) => {
    expect(viewed_step({ ...base, ...over })).toBe(step);
  });
});

describe('auto-start', () => {
  const ready: AutoStartInputs = {
    loading: false,
    running: false,
    step: 'connect',
    chosen_model: { provider: 'openai', login: 'plan', saved: true },
    start_after_reinstall: false,
    stopped_by_user: false,
    returning: true,
    reconnecting: false,
    auto_start_allowed: true,
    had_last_failure: false,
  };
  test.each<[string, Partial<AutoStartInputs>, boolean]>([
    ['a returning view that may start', {}, true],
    ['still loading', { loading: true }, false],
    ['already running', { running: true }, false],
    ['another step', { step: 'model' }, false],
    ['an incomplete choice', { chosen_model: null }, false],
    ['stopped by the user', { stopped_by_user: true }, false],
    ['stopped by the user, but a reinstall asks to start', { stopped_by_user: true, start_after_reinstall: true }, true],
    ['returning while reconnecting', { reconnecting: true }, false],
    ['returning without permission', { auto_start_allowed: false }, false],
    ['a new view with no last failure', { returning: false, auto_start_allowed: false }, true],
    ['a new view after a last failure', { returning: false, had_last_failure: true }, false],
  ])('%s: %s', (_, over, due) => {
    expect(auto_start_due({ ...ready, ...over })).toBe(due);
  });
});
