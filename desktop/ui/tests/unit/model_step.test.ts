import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { without_saved_keys, type SavedValues } from '../../src/rules/flow_rules';
import { build_choice, can_continue, initial_form, ModelStep, PRESETS, type ModelForm } from '../../src/rules/model_step';
import type { ChosenModel, Problem, ProviderOption, SavedModelState } from '../../src/rules/records';
import { FakeIpc, flush, type Answer } from './fake_ipc';

const ROWS: ProviderOption[] = [
  { id: 'anthropic', name: 'Claude', summary: 'Anthropic models', logins: ['plan', 'api-key'], mark: 'claude', caution: null },
  { id: 'openai', name: 'OpenAI', summary: 'GPT models', logins: ['plan', 'api-key'], mark: 'openai', caution: null },
  { id: 'google', name: 'Google', summary: 'Gemini', logins: ['oauth', 'endpoint'], mark: 'google', caution: null },
  { id: 'xai', name: 'xAI', summary: 'Grok', logins: ['oauth', 'endpoint'], mark: 'xai', caution: null },
  { id: 'openai-compatible', name: 'Any OpenAI-compatible endpoint', summary: 'Your own server', logins: ['endpoint'], mark: null, caution: null },
];

function saved_state(over: Partial<SavedModelState> = {}): SavedModelState {
  return {
    modelApiKeys: { openai: null, anthropic: null, compatible: null },
    modelSessions: { openai: null, anthropic: null },
    model: null,
    ...over,
  };
}

interface Setup {
  commands?: Record<string, Answer | Answer[]>;
  chosen?: ChosenModel | null;
  saved?: SavedValues;
  busy?: boolean;
}

async function model_step({ commands = {}, chosen = null, saved = { values: {}, saved: null }, busy = false }: Setup = {}) {
  const ipc = new FakeIpc({
    providers: { ok: ROWS },
    cancel_chatgpt_sign_in: { ok: null },
    cancel_model_oauth: { ok: null },
    'plugin:opener|open_url': { ok: null },
    ...commands,
  });
  const chosen_log: ChosenModel[] = [];
  const install_log: Array<[Problem, ChosenModel]> = [];
  const logged: string[] = [];
  let changes = 0;
  const step = new ModelStep(ipc, {
    root: () => 'C:\\Zephlin',
    chosen: () => chosen,
    saved: () => saved,
    busy: () => busy,
    choose: (choice) => chosen_log.push(choice),
    install_required: (problem, choice) => install_log.push([problem, choice]),
    provider_changed: () => (changes += 1),
    log: (line) => logged.push(line),
  });
  step.start();
  await flush();
  return { ipc, step, chosen_log, install_log, logged, changes: () => changes };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('starting from a saved choice', () => {
  test('a saved endpoint at the Google preset address selects Google with the endpoint login and the saved model', async () => {
    const saved: SavedValues = {
      values: { OPENAI_BASE_URL: `${PRESETS.google?.base_url}/`, BOT_MODEL: 'gemini-pro-x' },
      saved: saved_state({ model: 'compatible-endpoint', modelApiKeys: { openai: null, anthropic: null, compatible: true } }),
    };
    const { step } = await model_step({ saved });
    expect(step.state).toMatchObject({ provider: 'google', login: 'endpoint', model_name: 'gemini-pro-x', api_key: '' });
    expect(step.can_continue()).toBe(true);
    expect(build_choice(step.state, saved)).toEqual({
      provider: 'openai-compatible',
      login: 'endpoint',
      saved: true,
      baseUrl: `${PRESETS.google?.base_url}/`,
      model: 'gemini-pro-x',
    });
  });

  test('a saved key is never put into the form; the choice carries saved instead of the key', async () => {
    const saved = without_saved_keys({
      values: { OPENAI_API_KEY: 'sk-saved-secret', ANTHROPIC_API_KEY: 'sk-ant-secret', BOT_MODEL: 'm' },
      saved: saved_state(),
    });
    expect(saved.values).toEqual({ BOT_MODEL: 'm' });
    const { step } = await model_step({ saved });
    for (const provider of ['openai', 'anthropic']) {
      step.select(provider);
      step.choose_login('api-key');
      expect(step.state.api_key).toBe('');
      expect(JSON.stringify(step.state)).not.toContain('secret');
      expect(step.can_continue()).toBe(true);
      expect(build_choice(step.state, saved)).toEqual({ provider, login: 'api-key', saved: true });
    }
  });

  test('a saved OpenAI key flag without the key lets Continue send the saved choice', async () => {
    const saved: SavedValues = { values: {}, saved: saved_state({ modelApiKeys: { openai: true, anthropic: null, compatible: null } }) };
    const { step, chosen_log } = await model_step({ saved });
    step.select('openai');
    step.choose_login('api-key');
    step.continue();
    expect(chosen_log).toEqual([{ provider: 'openai', login: 'api-key', saved: true }]);
  });
});

test.each<[string, string, boolean | null, boolean | null]>([
  ['a saved key sets its flag', 'sk-1', null, true],
  ['a blank key sets nothing', '  ', null, null],
  ['a flag of false stays false', 'sk-1', false, false],
])('without_saved_keys: %s', (_, key, flag_before, flag_after) => {
  const kept = without_saved_keys({
    values: { OPENAI_API_KEY: key },
    saved: saved_state({ modelApiKeys: { openai: flag_before, anthropic: null, compatible: null } }),
  });
  expect(kept.values).toEqual({});
  expect(kept.saved?.modelApiKeys.openai).toBe(flag_after);
});

describe('what Continue needs', () => {
  const saved: SavedValues = {
    values: { OPENAI_BASE_URL: 'https://models.example.net/v1' },
    saved: saved_state({ modelApiKeys: { openai: null, anthropic: null, compatible: true } }),
  };
  const form = (over: Partial<ModelForm>): ModelForm => ({ ...initial_form(), providers: ROWS, ...over });
  test.each<[string, Partial<ModelForm>, boolean]>([
    ['an endpoint with an invalid container address', { provider: 'openai-compatible', login: 'endpoint', base_url: 'https://a.example/v1', model_name: 'm', container_base_url: 'not an address' }, false],
    ['an endpoint with an empty container address', { provider: 'openai-compatible', login: 'endpoint', base_url: 'https://a.example/v1', model_name: 'm', container_base_url: '  ' }, true],
    ['an endpoint without a model', { provider: 'openai-compatible', login: 'endpoint', base_url: 'https://a.example/v1', model_name: ' ' }, false],
    ['an endpoint whose host holds a blank', { provider: 'openai-compatible', login: 'endpoint', base_url: 'https://a%20b.example/v1', model_name: 'm' }, false],
    ['a preset endpoint without a key', { provider: 'xai', login: 'endpoint', base_url: PRESETS.xai?.base_url, model_name: 'grok-4.7' }, false],
    ['a preset endpoint with a key', { provider: 'xai', login: 'endpoint', base_url: PRESETS.xai?.base_url, model_name: 'grok-4.7', api_key: 'xai-1' }, true],
    ['the saved endpoint key at the saved address', { provider: 'xai', login: 'endpoint', base_url: ' https://models.example.net/v1 ', model_name: 'm', use_saved_endpoint_key: true }, true],
    ['the saved endpoint key at another address', { provider: 'xai', login: 'endpoint', base_url: 'https://other.example/v1', model_name: 'm', use_saved_endpoint_key: true }, false],
    ['a browser sign-in not signed in', { provider: 'google', login: 'oauth', model_name: 'gemini' }, false],
    ['a browser sign-in without a model', { provider: 'google', login: 'oauth', oauth_signed_in: 'google', model_name: '' }, false],
    ['a browser sign-in', { provider: 'google', login: 'oauth', oauth_signed_in: 'google', model_name: 'gemini' }, true],
    ['a plan without a token', { provider: 'anthropic', login: 'plan' }, false],
    ['a plan with the saved sign-in chosen', { provider: 'anthropic', login: 'plan', use_saved: { provider: 'anthropic', login: 'plan' } }, true],
    ['no login', { provider: 'anthropic', login: null, api_key: 'k' }, false],
  ])('%s', (_, over, expected) => {
    expect(can_continue(form(over), saved)).toBe(expected);
  });
});

describe('sign-ins', () => {
  test('a ChatGPT sign-in that finishes continues by itself a second later with the token', async () => {
    const { step, chosen_log, ipc } = await model_step({
      commands: { begin_chatgpt_sign_in: { ok: 'https://auth.openai.example/sign-in' }, finish_chatgpt_sign_in: { ok: 'tok-1' } },
    });
    step.select('openai');
    await step.plan_sign_in();
    expect(ipc.calls('begin_chatgpt_sign_in')).toEqual([{ root: 'C:\\Zephlin' }]);
    expect(step.state).toMatchObject({ working: false, sign_in_url: null, auto_continue: 'openai', tokens: { openai: 'tok-1' } });
    await vi.advanceTimersByTimeAsync(999);
    expect(chosen_log).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(chosen_log).toEqual([{ provider: 'openai', login: 'plan', token: 'tok-1' }]);
  });

  test('choosing another provider within that second cancels the auto-continue', async () => {
    const { step, chosen_log } = await model_step({
      commands: { begin_chatgpt_sign_in: { ok: 'https://auth.example/x' }, finish_chatgpt_sign_in: { ok: 'tok-1' } },
    });
    step.select('openai');
    await step.plan_sign_in();
    await vi.advanceTimersByTimeAsync(500);
    step.select('anthropic');
    await vi.advanceTimersByTimeAsync(2_000);
    expect(chosen_log).toEqual([]);
    expect(step.state.auto_continue).toBeNull();
  });

  test('a ChatGPT sign-in abandoned while it starts is stopped again when its late answer arrives', async () => {
    const { step, ipc, chosen_log } = await model_step({
      commands: { begin_chatgpt_sign_in: { hold: true }, finish_chatgpt_sign_in: { ok: 'tok' } },
    });
    step.select('openai');
    const running = step.plan_sign_in();
    step.select('anthropic');
    expect(ipc.calls('cancel_chatgpt_sign_in')).toHaveLength(1);
    ipc.settle('begin_chatgpt_sign_in', { ok: 'https://auth.example/late' });
    await running;
    expect(ipc.calls('cancel_chatgpt_sign_in')).toHaveLength(2);
    expect(ipc.calls('finish_chatgpt_sign_in')).toEqual([]);
    expect(step.state).toMatchObject({ provider: 'anthropic', sign_in_url: null, working: false });
    expect(chosen_log).toEqual([]);
  });

  test('a late answer does not stop a newer ChatGPT sign-in', async () => {
    const { step, ipc } = await model_step({
      commands: { begin_chatgpt_sign_in: { hold: true }, finish_chatgpt_sign_in: { hold: true } },
    });
    step.select('openai');
    const first = step.plan_sign_in();
    step.select('openai');
    void step.plan_sign_in();
    expect(ipc.calls('cancel_chatgpt_sign_in')).toHaveLength(1);
    ipc.settle('begin_chatgpt_sign_in', { ok: 'https://auth.example/first' });
    await first;
    expect(ipc.calls('cancel_chatgpt_sign_in')).toHaveLength(1);
  });

  test('a Claude sign-in offers the link, then the pasted code finishes it', async () => {
    const { step, ipc, chosen_log } = await model_step({
      commands: { begin_claude_sign_in: { ok: 'https://claude.example/authorize' }, finish_claude_sign_in: { ok: 'claude-token' } },
    });
    step.select('anthropic');
    await step.plan_sign_in();
    expect(step.state).toMatchObject({ sign_in_url: 'https://claude.example/authorize', working: false });
    expect(ipc.calls('plugin:opener|open_url')).toEqual([]);
    step.set_claude_code(' code#123 ');
    await step.finish_claude();
    expect(ipc.calls('finish_claude_sign_in')).toEqual([{ code: ' code#123 ' }]);
    expect(step.state).toMatchObject({ sign_in_url: null, claude_code: '', tokens: { anthropic: 'claude-token' } });
    await vi.advanceTimersByTimeAsync(1_000);
    expect(chosen_log).toEqual([{ provider: 'anthropic', login: 'plan', token: 'claude-token' }]);
  });

  test('a sign-in that asks to finish installing first sends the user to Install', async () => {
    const first = {
      said: "Finish installing Zephlin's local software before signing in or starting. Return to Install and try again.",
      detail: null,
    };
    const { step, install_log } = await model_step({ commands: { begin_claude_sign_in: { fail: first } } });
    step.select('anthropic');
    await step.plan_sign_in();
    expect(install_log).toEqual([[first, { provider: 'anthropic', login: 'plan' }]]);
    expect(step.state.problem).toBeNull();
  });

  test('a failed plan sign-in keeps its Problem and the buttons usable', async () => {
    const { step } = await model_step({ commands: { begin_claude_sign_in: { fail: { said: 'Zephlin could not start the sign-in.', detail: 'x' } } } });
    step.select('anthropic');
    await step.plan_sign_in();
    expect(step.state).toMatchObject({ working: false, sign_in_url: null, problem: { said: 'Zephlin could not start the sign-in.' } });
  });

  test('a browser sign-in opens its page through the opener and signs in', async () => {
    const { step, ipc, chosen_log } = await model_step({
      commands: {
        begin_model_oauth: { ok: { attemptId: 'oa-1', url: 'https://accounts.example/o', userCode: 'ABCD-EFGH' } },
        finish_model_oauth: { ok: null },
      },
    });
    step.select('google');
    expect(step.state).toMatchObject({ login: 'oauth', model_name: 'gemini-3.8-flash' });
    await step.oauth_sign_in();
    expect(ipc.calls('begin_model_oauth')).toEqual([{ root: 'C:\\Zephlin', provider: 'google' }]);
    expect(ipc.calls('plugin:opener|open_url')).toEqual([{ url: 'https://accounts.example/o' }]);
    expect(ipc.calls('finish_model_oauth')).toEqual([{ attemptId: 'oa-1' }]);
    expect(step.state).toMatchObject({ oauth_signed_in: 'google', sign_in_url: null, oauth_user_code: null, working: false });
    await vi.advanceTimersByTimeAsync(1_000);
    expect(chosen_log).toEqual([{ provider: 'google', login: 'oauth', saved: true, model: 'gemini-3.8-flash' }]);
  });

  test('a browser sign-in abandoned before it began is cancelled with its attempt', async () => {
    const { step, ipc } = await model_step({ commands: { begin_model_oauth: { hold: true } } });
    step.select('xai');
    const running = step.oauth_sign_in();
    step.choose_login('endpoint');
    ipc.settle('begin_model_oauth', { ok: { attemptId: 'oa-late', url: 'https://x.example', userCode: null } });
    await running;
    expect(ipc.calls('cancel_model_oauth')).toEqual([{ attemptId: 'oa-late' }]);
    expect(ipc.calls('plugin:opener|open_url')).toEqual([]);
    expect(step.state).toMatchObject({ login: 'endpoint', working: false, sign_in_url: null });
  });

  test('Cancel sign-in cancels the pending attempt; leaving the step logs a cancel that failed', async () => {
    const { step, ipc, logged } = await model_step({
      commands: {
        begin_model_oauth: { ok: { attemptId: 'oa-2', url: 'https://x.example', userCode: null } },
        finish_model_oauth: { hold: true },
        cancel_model_oauth: [{ ok: null }, { fail: 'gone' }],
      },
    });
    step.select('xai');
    void step.oauth_sign_in();
    await flush();
    step.cancel_oauth();
    expect(ipc.calls('cancel_model_oauth')).toEqual([{ attemptId: 'oa-2' }]);
    expect(step.state).toMatchObject({ working: false, sign_in_url: null });
    ipc.settle('finish_model_oauth', { ok: null });
    await flush();
    expect(step.state.oauth_signed_in).toBeNull();

    void step.oauth_sign_in();
    await flush();
    step.dispose();
    await flush();
    expect(ipc.calls('cancel_model_oauth')).toHaveLength(2);
    expect(logged).toEqual(['Zephlin could not cancel the pending provider sign-in.']);
  });
});

describe('choosing and changing', () => {
  test('selecting a row resets the form for it and tells the flow; Change keeps the typed texts', async () => {
    const { step, changes } = await model_step();
    step.select('openai-compatible');
    expect(step.state).toMatchObject({ provider: 'openai-compatible', login: 'endpoint', base_url: '', model_name: '' });
    step.set_base_url('https://llm.example/v1');
    step.set_model_name('llama');
    step.change_provider();
    expect(step.state).toMatchObject({ provider: null, login: null, base_url: 'https://llm.example/v1', model_name: 'llama' });
    expect(changes()).toBe(2);
  });

  test('a new base URL drops the saved container address only when it still is the saved one', async () => {
    const saved: SavedValues = {
      values: { OPENAI_BASE_URL: 'https://llm.example/v1', OPENAI_CONTAINER_BASE_URL: 'http://llm:11434/v1', BOT_MODEL: 'llama' },
      saved: saved_state({ model: 'compatible-endpoint' }),
    };
    const { step } = await model_step({ saved });
    expect(step.state).toMatchObject({ provider: 'openai-compatible', container_base_url: 'http://llm:11434/v1' });
    step.set_base_url('https://llm.example/v1 ');
    expect(step.state.container_base_url).toBe('http://llm:11434/v1');
    step.set_base_url('https://other.example/v1');
    expect(step.state.container_base_url).toBe('');
  });
});
