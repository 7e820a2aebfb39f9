// The AI connection step: choose a provider and a way to reach it, run its sign-in, validate what can
// be validated and hand one ChosenModel to the flow. Only the most recent sign-in attempt may change
// the form: every start, cancel, change of provider or tab and the step's end advance a generation
// counter, and an answer applies only while its generation is current and its provider still selected.
//
// A saved API key never reaches the page: the key field starts empty, the step says that the saved key
// will be used, and Continue sends the choice marked `saved` instead of a key.

import { valid_endpoint_address, saved_model_choice, type SavedValues } from './flow_rules';
import { listen_while, type Ipc } from './ipc';
import { failure_as_problem } from './problem';
import type { ChosenModel, Problem, ProviderOption } from './records';
import { is_setup_step } from './steps';
import { Store } from './store';

export interface Preset {
  base_url: string;
  model: string;
  key_page: string;
}

/** The OpenAI-compatible addresses of the providers that have a preset, settings of this build. */
export const PRESETS: Readonly<Record<string, Preset>> = {
  google: {
    base_url: 'https://generativelanguage.googleapis.com/v1beta/openai',
    model: 'gemini-3.8-flash',
    key_page: 'https://aistudio.google.com/apikey',
  },
  xai: {
    base_url: 'https://api.x.ai/v1',
    model: 'grok-4.7',
    key_page: 'https://console.x.ai/team/default/api-keys',
  },
};

export const INSTALL_FIRST =
  "Finish installing Zephlin's local software before signing in or starting. Return to Install and try again.";
export const AUTO_CONTINUE_MS = 1_000;
export const PROVIDERS_UNREAD = 'Zephlin could not list the AI providers.';

function preset_of_id(id: string | null): Preset | null {
  return id !== null && Object.prototype.hasOwnProperty.call(PRESETS, id) ? (PRESETS[id] as Preset) : null;
}

/** An address in its normal form without trailing slashes; a text that does not parse is empty. */
export function normal_address(text: string): string {
  try {
    return new URL(text.trim()).href.replace(/\/+$/u, '');
  } catch {
    return '';
  }
}

export function same_address(a: string, b: string): boolean {
  return normal_address(a) === normal_address(b);
}

/** The preset whose base URL an address names, else `openai-compatible`. */
export function preset_id_of_address(address: string): string {
  const normal = normal_address(address);
  if (normal !== '') {
    for (const [id, preset] of Object.entries(PRESETS)) {
      if (normal_address(preset.base_url) === normal) return id;
    }
  }
  return 'openai-compatible';
}

export interface ModelForm {
  providers: ProviderOption[];
  /** The provider rows are being read. */
  providers_loading: boolean;
  /** Why the provider rows could not be read; the step offers to read them again. */
  providers_problem: Problem | null;
  provider: string | null;
  login: string | null;
  api_key: string;
  base_url: string;
  container_base_url: string;
  model_name: string;
  use_saved_endpoint_key: boolean;
  use_saved: { provider: string; login: string } | null;
  tokens: Record<string, string>;
  sign_in_url: string | null;
  claude_code: string;
  working: boolean;
  progress_detail: string | null;
  problem: Problem | null;
  oauth_user_code: string | null;
  oauth_signed_in: string | null;
  auto_continue: string | null;
}

export function initial_form(): ModelForm {
  return {
    providers: [],
    providers_loading: false,
    providers_problem: null,
    provider: null,
    login: null,
    api_key: '',
    base_url: '',
    container_base_url: '',
    model_name: '',
    use_saved_endpoint_key: false,
    use_saved: null,
    tokens: {},
    sign_in_url: null,
    claude_code: '',
    working: false,
    progress_detail: null,
    problem: null,
    oauth_user_code: null,
    oauth_signed_in: null,
    auto_continue: null,
  };
}

function saved_value(saved: SavedValues, key: string): string | undefined {
  const value = Object.prototype.hasOwnProperty.call(saved.values, key) ? saved.values[key] : undefined;
  return typeof value === 'string' ? value : undefined;
}

function blank(text: string | undefined | null): boolean {
  return typeof text !== 'string' || text.trim() === '';
}

function flag(record: Record<string, boolean | null | undefined> | undefined, key: string): boolean | null {
  const value = record?.[key];
  return typeof value === 'boolean' ? value : null;
}

export function row_of(form: ModelForm): ProviderOption | null {
  return form.providers.find((row) => row.id === form.provider) ?? null;
}

export function preset_of(form: ModelForm): Preset | null {
  return preset_of_id(form.provider);
}

/** A saved plan sign-in of `openai` or `anthropic` counts. */
export function saved_sign_in_counts(form: ModelForm, saved: SavedValues, provider: string): boolean {
  if (provider !== 'openai' && provider !== 'anthropic') return false;
  if (flag(saved.saved?.modelSessions, provider) === true) return true;
  return form.use_saved?.provider === provider && form.use_saved.login === 'plan';
}

/** A saved API key of `openai` or `anthropic` counts (the flow turns a saved key into its flag). */
export function saved_key_counts(form: ModelForm, saved: SavedValues, provider: string): boolean {
  if (provider !== 'openai' && provider !== 'anthropic') return false;
  if (flag(saved.saved?.modelApiKeys, provider) === true) return true;
  return form.use_saved?.provider === provider && form.use_saved.login === 'api-key';
}

export function saved_endpoint_key_applies(form: ModelForm, saved: SavedValues): boolean {
  const saved_base = saved_value(saved, 'OPENAI_BASE_URL');
  return (
    form.login === 'endpoint' &&
    form.use_saved_endpoint_key &&
    flag(saved.saved?.modelApiKeys, 'compatible') === true &&
    saved_base !== undefined &&
    form.base_url.trim() === saved_base.trim()
  );
}

export function can_continue(form: ModelForm, saved: SavedValues): boolean {
  const provider = form.provider;
  if (provider === null || form.login === null) return false;
  switch (form.login) {
    case 'oauth':
      return form.oauth_signed_in === provider && !blank(form.model_name);
    case 'plan':
      return !blank(form.tokens[provider]) || saved_sign_in_counts(form, saved, provider);
    case 'api-key':
      return !blank(form.api_key) || saved_key_counts(form, saved, provider);
    case 'endpoint':
      return (
        valid_endpoint_address(form.base_url) &&
        (blank(form.container_base_url) || valid_endpoint_address(form.container_base_url)) &&
        !blank(form.model_name) &&
        (preset_of(form) === null || !blank(form.api_key) || saved_endpoint_key_applies(form, saved))
      );
    default:
      return false;
  }
}

/** The choice handed to the flow, built from the trimmed texts. */
export function build_choice(form: ModelForm, saved: SavedValues): ChosenModel | null {
  const provider = form.provider;
  const login = form.login;
  if (provider === null || login === null) return null;
  const key = form.api_key.trim();
  const token = (form.tokens[provider] ?? '').trim();
  const base_url = form.base_url.trim();
  const container_base_url = form.container_base_url.trim();
  const model = form.model_name.trim();
  const choice: ChosenModel = { provider: login === 'endpoint' ? 'openai-compatible' : provider, login };
  if ((login === 'api-key' || login === 'endpoint') && key !== '') choice.apiKey = key;
  if (login === 'plan' && token !== '') choice.token = token;
  const reuses =
    login === 'oauth' ||
    (login === 'plan' && token === '' && saved_sign_in_counts(form, saved, provider)) ||
    (login === 'api-key' && key === '' && saved_key_counts(form, saved, provider)) ||
    (login === 'endpoint' && key === '' && saved_endpoint_key_applies(form, saved));
  if (reuses) choice.saved = true;
  if (login !== 'oauth' && base_url !== '') choice.baseUrl = base_url;
  if (login !== 'oauth' && container_base_url !== '') choice.containerBaseUrl = container_base_url;
  if (model !== '') choice.model = model;
  return choice;
}

export interface ModelInputs {
  root(): string;
  chosen(): ChosenModel | null;
  saved(): SavedValues;
  busy(): boolean;
  choose(choice: ChosenModel): void;
  install_required(problem: Problem, choice: ChosenModel): void;
  provider_changed(): void;
  /** Where failures that the user need not see are reported. */
  log?(text: string): void;
}

interface OAuthStart {
  attemptId: string;
  url: string;
  userCode: string | null;
}

export class ModelStep extends Store<ModelForm> {
  #generation = 0;
  #pending_oauth: string | null = null;
  #pending_chatgpt: number | null = null;
  #just_signed_in = false;
  #auto_timer: ReturnType<typeof setTimeout> | null = null;
  #stop_listening: (() => void) | null = null;
  #gone = false;

  constructor(
    private readonly ipc: Ipc,
    private readonly inputs: ModelInputs,
  ) {
    super(initial_form());
  }

  #log(text: string): void {
    (this.inputs.log ?? ((line: string) => console.warn(line)))(text);
  }

  start(): void {
    const saved = this.inputs.saved();
    const initial = this.inputs.chosen() ?? saved_model_choice(saved);
    if (initial !== null) {
      const provider = initial.provider === 'openai-compatible' ? preset_id_of_address(initial.baseUrl ?? '') : initial.provider;
      this.set({
        use_saved: initial.saved === true ? { provider: initial.provider, login: initial.login } : null,
        provider,
        login: initial.login,
        api_key: initial.apiKey ?? '',
        base_url: initial.baseUrl ?? '',
        container_base_url: initial.containerBaseUrl ?? '',
        model_name: initial.model ?? '',
        use_saved_endpoint_key: initial.provider === 'openai-compatible' && initial.saved === true,
        tokens: initial.token !== undefined ? { [provider]: initial.token } : {},
        oauth_signed_in: initial.login === 'oauth' && initial.saved === true ? provider : null,
      });
    }
    this.#stop_listening = listen_while(this.ipc, 'setup:progress', (payload) => {
      if (!this.#gone && is_setup_step(payload)) this.set({ progress_detail: payload.detail ?? null });
    });
    this.load_providers();
  }

  /** Reads the provider rows; a failure is kept so the step can say so and offer to try again. */
  load_providers(): void {
    if (this.#gone || this.state.providers_loading) return;
    this.set({ providers_loading: true, providers_problem: null });
    this.ipc.invoke('providers').then(
      (rows) => {
        if (this.#gone) return;
        if (Array.isArray(rows)) this.set({ providers_loading: false, providers: rows.filter(is_provider_row) });
        else this.set({ providers_loading: false, providers_problem: { said: PROVIDERS_UNREAD, detail: null } });
      },
      (failure: unknown) => {
        if (this.#gone) return;
        const detail = failure_as_problem(failure).said;
        this.set({ providers_loading: false, providers_problem: { said: PROVIDERS_UNREAD, detail: detail !== '' ? detail : null } });
      },
    );
  }

  dispose(): void {
    if (this.#gone) return;
    this.#generation += 1;
    this.#stop_chatgpt();
    const attempt = this.#pending_oauth;
    this.#pending_oauth = null;
    if (attempt !== null) {
      this.ipc.invoke('cancel_model_oauth', { attemptId: attempt }).catch(() => {
        this.#log('Zephlin could not cancel the pending provider sign-in.');
      });
    }
    this.#clear_auto();
    this.#stop_listening?.();
    this.#gone = true;
  }

  // ---- choosing ---------------------------------------------------------------------------------

  #clear_auto(): void {
    if (this.#auto_timer !== null) clearTimeout(this.#auto_timer);
    this.#auto_timer = null;
  }

  /** What selecting a row and changing the provider share: any running sign-in is abandoned. */
  #abandon(): void {
    this.cancel_oauth();
    this.#stop_chatgpt();
    this.#generation += 1;
    this.#clear_auto();
    this.#just_signed_in = false;
  }

  select(id: string): void {
    if (this.#gone) return;
    this.#abandon();
    const row = this.state.providers.find((candidate) => candidate.id === id);
    const saved = this.inputs.saved();
    const preset = preset_of_id(id);
    const saved_base = saved_value(saved, 'OPENAI_BASE_URL');
    const matches = id === 'openai-compatible' || (preset !== null && preset_id_of_address(saved_base ?? '') === id);
    const with_saved = matches && saved_base !== undefined;
    this.set({
      provider: id,
      problem: null,
      sign_in_url: null,
      claude_code: '',
      working: false,
      progress_detail: null,
      oauth_user_code: null,
      auto_continue: null,
      login: row?.logins[0] ?? null,
      api_key: '',
      use_saved_endpoint_key: matches && flag(saved.saved?.modelApiKeys, 'compatible') === true,
      base_url: with_saved ? (saved_base as string) : (preset?.base_url ?? ''),
      container_base_url: with_saved ? (saved_value(saved, 'OPENAI_CONTAINER_BASE_URL') ?? '') : '',
      model_name: with_saved ? (saved_value(saved, 'BOT_MODEL') ?? preset?.model ?? '') : (preset?.model ?? ''),
    });
    this.inputs.provider_changed();
  }

  /** "Change" or Escape: back to the full list; the typed texts stay. */
  change_provider(): void {
    if (this.#gone) return;
    this.#abandon();
    this.set({
      provider: null,
      login: null,
      problem: null,
      sign_in_url: null,
      claude_code: '',
      working: false,
      progress_detail: null,
      oauth_user_code: null,
      auto_continue: null,
    });
    this.inputs.provider_changed();
  }

  /** Leaving a tab abandons the sign-in that runs on it. */
  choose_login(login: string): void {
    const s = this.state;
    if (login === s.login) return;
    if (s.login === 'oauth') this.cancel_oauth();
    this.#stop_chatgpt();
    this.#generation += 1;
    this.#clear_auto();
    this.set({ login, problem: null, sign_in_url: null, claude_code: '', working: false, progress_detail: null, auto_continue: null });
  }

  set_api_key(text: string): void {
    this.set({ api_key: text });
  }

  set_model_name(text: string): void {
    this.set({ model_name: text });
  }

  set_container_base_url(text: string): void {
    this.set({ container_base_url: text });
  }

  set_claude_code(text: string): void {
    this.set({ claude_code: text });
  }

  /** A new base URL drops a container address that only belonged to the saved endpoint. */
  set_base_url(text: string): void {
    const saved = this.inputs.saved();
    const saved_base = (saved_value(saved, 'OPENAI_BASE_URL') ?? '').trim();
    const saved_container = saved_value(saved, 'OPENAI_CONTAINER_BASE_URL');
    const drop =
      saved_container !== undefined &&
      this.state.container_base_url.trim() === saved_container.trim() &&
      text.trim() !== saved_base;
    this.set({ base_url: text, ...(drop ? { container_base_url: '' } : {}) });
  }

  continue_without_saved_key(): void {
    this.set({ use_saved_endpoint_key: false });
  }

  // ---- sign-ins ---------------------------------------------------------------------------------

  #attempt(): { current(): boolean; generation: number; provider: string | null } {
    const generation = ++this.#generation;
    const provider = this.state.provider;
    return {
      generation,
      provider,
      current: () => !this.#gone && this.#generation === generation && this.state.provider === provider,
    };
  }

  /** Claude or ChatGPT plan sign-in. */
  async plan_sign_in(): Promise<void> {
    const provider = this.state.provider;
    if (this.#gone || provider === null || this.state.working) return;
    const attempt = this.#attempt();
    const chatgpt = provider !== 'anthropic';
    this.set({ use_saved: null, working: true, problem: null, progress_detail: null });
    if (chatgpt) this.#pending_chatgpt = attempt.generation;
    try {
      const url = await this.ipc.invoke(chatgpt ? 'begin_chatgpt_sign_in' : 'begin_claude_sign_in', { root: this.inputs.root() });
      if (!attempt.current()) {
        // Abandoned while it started: the program may have set it up after the stop was sent, so it
        // is stopped again now, unless a newer ChatGPT sign-in has taken its place.
        if (chatgpt && (this.#pending_chatgpt === null || this.#pending_chatgpt === attempt.generation)) this.#send_chatgpt_stop();
        return;
      }
      this.set({ sign_in_url: typeof url === 'string' ? url : null });
      if (chatgpt) {
        const token = await this.ipc.invoke('finish_chatgpt_sign_in');
        if (attempt.current()) {
          this.#just_signed_in = true;
          this.set({ tokens: { ...this.state.tokens, [provider]: typeof token === 'string' ? token : '' }, sign_in_url: null });
        }
      }
    } catch (failure) {
      if (attempt.current()) {
        const problem = failure_as_problem(failure);
        if (problem.said === INSTALL_FIRST) {
          this.inputs.install_required(problem, { provider, login: 'plan' });
        } else {
          this.set({ problem, sign_in_url: null });
        }
      }
    } finally {
      if (this.#pending_chatgpt === attempt.generation) this.#pending_chatgpt = null;
      if (attempt.current()) this.set({ working: false, progress_detail: null });
    }
  }

  async finish_claude(): Promise<void> {
    const provider = this.state.provider;
    if (this.#gone || provider === null) return;
    const attempt = this.#attempt();
    this.set({ working: true, problem: null });
    try {
      const token = await this.ipc.invoke('finish_claude_sign_in', { code: this.state.claude_code });
      if (attempt.current()) {
        this.#just_signed_in = true;
        this.set({
          tokens: { ...this.state.tokens, [provider]: typeof token === 'string' ? token : '' },
          sign_in_url: null,
          claude_code: '',
        });
      }
    } catch (failure) {
      if (attempt.current()) this.set({ problem: failure_as_problem(failure), sign_in_url: null });
    } finally {
      if (attempt.current()) this.set({ working: false });
    }
  }

  /** Google or xAI sign-in in the browser. */
  async oauth_sign_in(): Promise<void> {
    const provider = this.state.provider;
    if (this.#gone || provider === null || this.state.working) return;
    const attempt = this.#attempt();
    this.set({ working: true, problem: null, oauth_signed_in: null });
    try {
      const start = (await this.ipc.invoke('begin_model_oauth', { root: this.inputs.root(), provider })) as OAuthStart;
      if (!attempt.current()) {
        this.ipc.invoke('cancel_model_oauth', { attemptId: start?.attemptId }).catch(() => {});
        return;
      }
      this.#pending_oauth = start.attemptId;
      this.set({ sign_in_url: start.url, oauth_user_code: start.userCode ?? null });
      try {
        await this.ipc.invoke('plugin:opener|open_url', { url: start.url });
      } catch (failure) {
        if (attempt.current()) this.set({ problem: failure_as_problem(failure) });
      }
      await this.ipc.invoke('finish_model_oauth', { attemptId: start.attemptId });
      if (attempt.current()) {
        this.#just_signed_in = true;
        this.set({ oauth_signed_in: provider, sign_in_url: null, oauth_user_code: null, problem: null });
      }
    } catch (failure) {
      if (attempt.current()) this.set({ problem: failure_as_problem(failure), sign_in_url: null, oauth_user_code: null });
    } finally {
      if (attempt.current()) {
        this.#pending_oauth = null;
        this.set({ working: false });
      }
    }
  }

  cancel_oauth(): void {
    this.#generation += 1;
    const attempt = this.#pending_oauth;
    this.#pending_oauth = null;
    this.set({ working: false, sign_in_url: null, oauth_user_code: null });
    if (attempt !== null) {
      this.ipc.invoke('cancel_model_oauth', { attemptId: attempt }).catch((failure: unknown) => {
        if (!this.#gone) this.set({ problem: failure_as_problem(failure) });
      });
    }
  }

  #stop_chatgpt(): void {
    if (this.#pending_chatgpt === null) return;
    this.#pending_chatgpt = null;
    this.#send_chatgpt_stop();
  }

  #send_chatgpt_stop(): void {
    this.ipc.invoke('cancel_chatgpt_sign_in').catch(() => this.#log('Zephlin could not stop the ChatGPT sign-in.'));
  }

  // ---- going on ---------------------------------------------------------------------------------

  can_continue(): boolean {
    return can_continue(this.state, this.inputs.saved());
  }

  continue(): void {
    if (this.#gone || this.inputs.busy()) return;
    const choice = build_choice(this.state, this.inputs.saved());
    if (choice === null || !this.can_continue()) return;
    this.#clear_auto();
    this.inputs.choose(choice);
  }

  protected override changed(): void {
    super.changed();
    const s = this.state;
    if (this.#gone || !this.#just_signed_in || s.working) return;
    this.#just_signed_in = false;
    if (s.provider === null || this.inputs.busy() || !this.can_continue()) return;
    const provider = s.provider;
    this.#clear_auto();
    this.#auto_timer = setTimeout(() => {
      this.#auto_timer = null;
      if (this.state.auto_continue === provider && this.state.provider === provider) this.continue();
    }, AUTO_CONTINUE_MS);
    this.set({ auto_continue: provider });
  }
}

function is_provider_row(value: unknown): value is ProviderOption {
  if (value === null || typeof value !== 'object') return false;
  const row = value as ProviderOption;
  return typeof row.id === 'string' && typeof row.name === 'string' && Array.isArray(row.logins);
}
