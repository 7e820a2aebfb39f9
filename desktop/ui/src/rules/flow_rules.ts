// The setup flow's pure rules: install keys, the saved model choice, when a choice is complete, which
// screen shows, which step counts as viewed and when the flow starts Zephlin by itself.

import type { Blocker, ChosenModel, HarnessChoice, Launch, Problem, QuitProgress, SavedModelState, UiStep } from './records';

export type Step = 'welcome' | 'account' | 'install' | 'model' | 'connect';

export const DEFAULT_HARNESS_ID = 'langgraph';

export function default_harness(): HarnessChoice {
  return { id: DEFAULT_HARNESS_ID };
}

/**
 * The harness a saved record names. A record may carry `harness: null` (or nothing usable), so it
 * falls back to the default harness instead of reading a field of null.
 */
export function harness_of(record: Launch | null | undefined): HarnessChoice {
  const harness = record?.harness;
  if (harness === null || harness === undefined || typeof harness !== 'object') return default_harness();
  if (typeof harness.id !== 'string' || harness.id === '') return default_harness();
  return typeof harness.agentUrl === 'string' ? { id: harness.id, agentUrl: harness.agentUrl } : { id: harness.id };
}

/** The JSON array text of the trimmed root, the harness id and its trimmed agent address. */
export function install_key(root: string, harness: HarnessChoice | null | undefined): string {
  const id = harness?.id ? harness.id : DEFAULT_HARNESS_ID;
  const agent = typeof harness?.agentUrl === 'string' ? harness.agentUrl.trim() : '';
  return JSON.stringify([root.trim(), id, agent]);
}

export type InstallStatus = 'preparing' | 'complete' | 'failed';

export interface InstallRecord {
  key: string;
  status: InstallStatus;
}

export function installation_complete(record: InstallRecord | null, current_key: string): boolean {
  return record !== null && record.key === current_key && record.status === 'complete';
}

/** An absolute http(s) address with a host whose decoded name holds no white space. */
export function valid_endpoint_address(text: string): boolean {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return false;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return false;
  if (url.hostname === '') return false;
  let host: string;
  try {
    host = decodeURIComponent(url.hostname);
  } catch {
    return false;
  }
  return !/\s/u.test(host);
}

function has_text(value: string | undefined): boolean {
  return typeof value === 'string' && value.trim() !== '';
}

/** Whether a choice can be started with as it is. */
export function is_complete_choice(choice: ChosenModel | null): boolean {
  if (choice === null) return false;
  if (choice.saved !== true) return true;
  switch (choice.provider) {
    case 'google':
    case 'xai':
      return choice.login === 'oauth' && has_text(choice.model);
    case 'openai-compatible':
      return choice.login === 'endpoint' && valid_endpoint_address(choice.baseUrl ?? '') && has_text(choice.model);
    case 'openai':
    case 'anthropic':
      return choice.login === 'plan' || choice.login === 'api-key';
    default:
      return false;
  }
}

/** The installation's saved settings and which model credentials it keeps. */
export interface SavedValues {
  values: Record<string, string>;
  saved: SavedModelState | null;
}

export const NO_SAVED_VALUES: SavedValues = { values: {}, saved: null };

/** The saved settings that hold API keys, by the provider whose key they are. */
const SAVED_KEY_SETTINGS: ReadonlyArray<[string, 'openai' | 'anthropic']> = [
  ['OPENAI_API_KEY', 'openai'],
  ['ANTHROPIC_API_KEY', 'anthropic'],
];

/**
 * The saved values as the page keeps them: a saved API key is dropped as soon as it arrives, so no
 * screen can show it; that a key was saved stays known through the provider's saved-key flag.
 */
export function without_saved_keys(saved_values: SavedValues): SavedValues {
  const values = { ...saved_values.values };
  let saved = saved_values.saved;
  for (const [name, provider] of SAVED_KEY_SETTINGS) {
    if (!Object.prototype.hasOwnProperty.call(values, name)) continue;
    const key = values[name];
    delete values[name];
    if (typeof key === 'string' && key.trim() !== '' && saved !== null && saved.modelApiKeys?.[provider] !== false) {
      saved = { ...saved, modelApiKeys: { ...saved.modelApiKeys, [provider]: true } };
    }
  }
  return { values, saved };
}

function value_of(values: Record<string, string>, key: string): string | undefined {
  const value = Object.prototype.hasOwnProperty.call(values, key) ? values[key] : undefined;
  return typeof value === 'string' ? value : undefined;
}

function without_absent(choice: ChosenModel): ChosenModel {
  return Object.fromEntries(Object.entries(choice).filter(([, value]) => value !== undefined)) as unknown as ChosenModel;
}

/** The model choice an installation saved, or null when it saved none the page knows. */
export function saved_model_choice(saved_values: SavedValues): ChosenModel | null {
  const { values, saved } = saved_values;
  switch (saved?.model) {
    case 'open-ai-api-key':
      return { provider: 'openai', login: 'api-key', saved: true };
    case 'anthropic-api-key':
      return { provider: 'anthropic', login: 'api-key', saved: true };
    case 'claude-plan':
      return { provider: 'anthropic', login: 'plan', saved: true };
    case 'chat-gpt-plan':
      return { provider: 'openai', login: 'plan', saved: true };
    case 'google-oauth':
      return without_absent({ provider: 'google', login: 'oauth', saved: true, model: value_of(values, 'BOT_MODEL') });
    case 'xai-oauth':
      return without_absent({ provider: 'xai', login: 'oauth', saved: true, model: value_of(values, 'BOT_MODEL') });
    case 'compatible-endpoint':
      return without_absent({
        provider: 'openai-compatible',
        login: 'endpoint',
        baseUrl: value_of(values, 'OPENAI_BASE_URL'),
        containerBaseUrl: value_of(values, 'OPENAI_CONTAINER_BASE_URL'),
        model: value_of(values, 'BOT_MODEL'),
        saved: saved.modelApiKeys?.compatible === true ? true : undefined,
      });
    default:
      return null;
  }
}

/** The telemetry event of a choice, or null for a combination that records none. */
export function model_chosen_event(choice: ChosenModel): Record<string, unknown> | null {
  const custom_base_url = has_text(choice.baseUrl);
  const base = { kind: 'model_chosen' };
  if ((choice.provider === 'openai' || choice.provider === 'anthropic') && (choice.login === 'plan' || choice.login === 'api-key')) {
    return { ...base, provider: choice.provider, credential_path: choice.login === 'plan' ? 'subscription' : 'api_key', custom_base_url };
  }
  if ((choice.provider === 'google' || choice.provider === 'xai') && choice.login === 'oauth') {
    return { ...base, provider: choice.provider, credential_path: 'oauth', custom_base_url };
  }
  if (choice.provider === 'openai-compatible' && choice.login === 'endpoint') {
    const keyed = has_text(choice.apiKey) || choice.saved === true;
    return { ...base, provider: 'compatible', credential_path: keyed ? 'api_key' : 'none', custom_base_url };
  }
  return null;
}

/** The engine step has finished when an `engine` item is done and fine. */
export function engine_step_finished(progress: readonly UiStep[]): boolean {
  return progress.some((item) => item.step === 'engine' && item.ok && !item.running);
}

export type Screen =
  | 'shutdown'
  | 'windows-problem'
  | 'restart'
  | 'blocker'
  | 'loading'
  | 'welcome'
  | 'install'
  | 'account'
  | 'model'
  | 'connect';

export interface ScreenInputs {
  quit: QuitProgress | null;
  windows_problem: Problem | null;
  restart_pending: boolean;
  blocker: Blocker | null;
  loading: boolean;
  running: boolean;
  step: Step;
}

/** The first match wins. */
export function choose_screen(s: ScreenInputs): Screen {
  if (s.quit !== null) return 'shutdown';
  if (s.windows_problem !== null) return 'windows-problem';
  if (s.restart_pending) return 'restart';
  if (s.blocker !== null) return 'blocker';
  if (s.loading) return 'loading';
  if (!s.running && s.step !== 'connect') return s.step;
  return 'connect';
}

/** The step the user sees, for telemetry: none while a screen other than a step's is up. */
export function viewed_step(s: Omit<ScreenInputs, 'quit' | 'restart_pending'>): Step | null {
  if (s.loading || s.windows_problem !== null || s.blocker !== null || s.running) return null;
  return s.step;
}

export interface AutoStartInputs {
  loading: boolean;
  running: boolean;
  step: Step;
  chosen_model: ChosenModel | null;
  start_after_reinstall: boolean;
  stopped_by_user: boolean;
  returning: boolean;
  reconnecting: boolean;
  auto_start_allowed: boolean;
  had_last_failure: boolean;
}

export function auto_start_due(s: AutoStartInputs): boolean {
  if (s.loading || s.running || s.step !== 'connect' || !is_complete_choice(s.chosen_model)) return false;
  if (s.start_after_reinstall) return true;
  if (s.stopped_by_user) return false;
  return s.returning ? !s.reconnecting && s.auto_start_allowed : !s.had_last_failure;
}

export const SECTIONS = ['Account', 'Install', 'AI', 'Start'] as const;
export type Section = (typeof SECTIONS)[number];
