// The AI connection step: provider tiles, one tab per way to sign in, and the plan, browser, API key
// and endpoint forms. The rules live in ModelStep; this screen shows its state and forwards input.

import type { ComponentChildren } from 'preact';
import { useEffect, useId, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Card, InlineFailure, OutsideLink, ProblemBox, SectionHeader, StatusLine } from '../../components/pieces';
import { use_ipc } from '../../components/ipc_context';
import { ProviderMark } from '../../components/marks';
import {
  ModelStep,
  preset_of,
  row_of,
  saved_endpoint_key_applies,
  saved_key_counts,
  saved_sign_in_counts,
} from '../../rules/model_step';
import type { SavedValues } from '../../rules/flow_rules';
import type { ProviderOption } from '../../rules/records';
import { is_returning, shown_problem } from '../../rules/setup_flow';
import { BackendAlert, use_model } from './backend';
import type { ScreenProps } from './setup_view';

const TAB_NAMES: Record<string, string> = {
  plan: 'Sign in with my plan',
  oauth: 'Sign in',
  'api-key': 'Use an API key',
  endpoint: 'Use an API key',
};

/**
 * One tab per login, in the tabs pattern: only the chosen tab is in the tab order, the arrows (and
 * Home, End) choose the next one and take the focus there, and the form is the chosen tab's panel.
 */
function LoginTabs({ step, logins, children }: { step: ModelStep; logins: string[]; children: ComponentChildren }) {
  const base = useId();
  const chosen = step.state.login;
  const list = useRef<HTMLDivElement>(null);
  const focus_next = useRef(false);
  useLayoutEffect(() => {
    if (!focus_next.current) return;
    focus_next.current = false;
    list.current?.querySelector<HTMLButtonElement>('[aria-selected="true"]')?.focus();
  });
  const on_key = (event: KeyboardEvent, at: number) => {
    const moves: Record<string, number> = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: logins.length - 1 };
    const to = moves[event.key];
    if (to === undefined) return;
    event.preventDefault();
    focus_next.current = true;
    step.choose_login(logins[(to + logins.length) % logins.length] as string);
  };
  const tab_id = (login: string) => `${base}-tab-${login}`;
  return (
    <>
      <div class="tabs" role="tablist" ref={list}>
        {logins.map((login, at) => (
          <button
            key={login}
            id={tab_id(login)}
            type="button"
            role="tab"
            aria-selected={chosen === login}
            aria-controls={`${base}-panel`}
            tabIndex={chosen === login ? 0 : -1}
            class={chosen === login ? 'tab current' : 'tab'}
            onClick={() => step.choose_login(login)}
            onKeyDown={(event) => on_key(event, at)}
          >
            {TAB_NAMES[login] ?? login}
          </button>
        ))}
      </div>
      <div role="tabpanel" id={`${base}-panel`} aria-labelledby={chosen !== null ? tab_id(chosen) : undefined}>
        {children}
      </div>
    </>
  );
}

const text_of = (event: Event) => (event.target as HTMLInputElement).value;

/** Key and code fields: no spelling checks, no autocompletion. */
function Field(props: {
  label: string;
  value: string;
  on_input: (text: string) => void;
  secret?: boolean;
  placeholder?: string;
  plain?: boolean;
}) {
  return (
    <label class="field">
      <span>{props.label}</span>
      <input
        type={props.secret ? 'password' : 'text'}
        value={props.value}
        placeholder={props.placeholder}
        autocomplete="off"
        spellcheck={false}
        autocapitalize="off"
        onInput={(event) => props.on_input(text_of(event))}
      />
    </label>
  );
}

function OAuthForm({ step, row }: { step: ModelStep; row: ProviderOption }) {
  const f = step.state;
  const signed_in = f.oauth_signed_in === row.id;
  return (
    <div class="login-form">
      <p class="footnote">
        {row.id === 'google'
          ? 'Authorize Gemini API access using the configured Google Cloud project and its API quota.'
          : 'Authorize Zephlin to use models available to your xAI account.'}
      </p>
      {signed_in ? (
        <p class="lead">
          {f.auto_continue === row.id && <span class="signed-mark">✓ </span>}
          {`Signed in to ${row.name}.`}
        </p>
      ) : (
        f.sign_in_url !== null && (
          <div class="sign-in-waiting">
            <StatusLine text="Waiting for you to approve sign-in in your browser." />
            {f.oauth_user_code !== null && (
              <p>
                Verification code: <strong>{f.oauth_user_code}</strong>
              </p>
            )}
            <p>
              <OutsideLink href={f.sign_in_url}>Open sign-in page</OutsideLink>
            </p>
            <div class="row">
              <button type="button" class="quiet" onClick={() => step.cancel_oauth()}>
                Cancel sign-in
              </button>
            </div>
          </div>
        )
      )}
      {!f.working ? (
        <div class="row">
          <button type="button" class={signed_in ? 'quiet' : 'primary'} onClick={() => void step.oauth_sign_in()}>
            {`Sign in ${signed_in ? 'again ' : ''}with ${row.name}`}
          </button>
        </div>
      ) : (
        f.sign_in_url === null && <StatusLine text="Preparing sign-in…" />
      )}
      <Field label="Model name" value={f.model_name} on_input={(text) => step.set_model_name(text)} />
    </div>
  );
}

function PlanForm({ step, row, saved: values }: { step: ModelStep; row: ProviderOption; saved: SavedValues }) {
  const f = step.state;
  const token = (f.tokens[row.id] ?? '').trim() !== '';
  const saved_counts = saved_sign_in_counts(f, values, row.id);
  const harness = row.id === 'anthropic' ? 'Claude Agent SDK' : 'LangGraph';
  if (token || (saved_counts && f.sign_in_url === null && !f.working)) {
    return (
      <div class="login-form">
        <p class="lead">
          {token && f.auto_continue === row.id && <span class="signed-mark">✓ </span>}
          {token ? `Signed in to ${row.name}.` : `A saved ${row.name} sign-in will be checked when you start.`} Your plan will be used.
        </p>
        {!token && (
          <div class="row">
            <button type="button" class="quiet" disabled={f.working} onClick={() => void step.plan_sign_in()}>
              {`Sign in again with ${row.name}`}
            </button>
          </div>
        )}
        <p class="footnote">{`Your Bot will use ${harness}. It’s the one that can use this plan.`}</p>
      </div>
    );
  }
  if (f.sign_in_url !== null) {
    const link = (
      <p>
        Didn't open? <OutsideLink href={f.sign_in_url}>Open the sign-in page</OutsideLink>
      </p>
    );
    if (row.id === 'anthropic') {
      return (
        <div class="login-form">
          <p class="lead">Approve the request in your browser, then paste the code it shows you.</p>
          {link}
          <Field label="Code from your browser" value={f.claude_code} on_input={(text) => step.set_claude_code(text)} />
          <div class="row">
            <button
              type="button"
              class="primary"
              disabled={f.working || f.claude_code.trim() === ''}
              onClick={() => void step.finish_claude()}
            >
              {f.working ? 'Checking…' : 'Finish signing in'}
            </button>
          </div>
          {f.working && <StatusLine text="Checking the code…" />}
        </div>
      );
    }
    return (
      <div class="login-form">
        <p class="lead">{`Approve the request in your browser. ${row.name} will finish this on its own.`}</p>
        {link}
        <StatusLine text="Waiting for you to approve it…" />
      </div>
    );
  }
  // No "use a saved sign-in" here: a sign-in the program saved already counts (above), and a
  // computer with nothing saved must not be offered one that does not exist.
  return (
    <div class="login-form">
      <p class="lead">{`Opens ${row.name} in your browser. Nothing is typed here and no key is stored.`}</p>
      <div class="row">
        <button type="button" class="primary" disabled={f.working} onClick={() => void step.plan_sign_in()}>
          {f.working ? 'Starting…' : `Sign in with ${row.name}`}
        </button>
      </div>
      {f.working && <StatusLine text={f.progress_detail || 'Preparing sign-in…'} />}
    </div>
  );
}

function ApiKeyForm({ step, row, saved }: { step: ModelStep; row: ProviderOption; saved: SavedValues }) {
  const f = step.state;
  const counts = saved_key_counts(f, saved, row.id);
  // As for sign-ins, only a key the program saved is used, and then without asking.
  return (
    <div class="login-form">
      {counts && f.api_key === '' && <p class="lead">{`A saved ${row.name} API key will be used.`}</p>}
      <Field label={`${row.name} API key`} value={f.api_key} on_input={(text) => step.set_api_key(text)} secret />
    </div>
  );
}

function EndpointForm({ step, row, saved }: { step: ModelStep; row: ProviderOption; saved: SavedValues }) {
  const f = step.state;
  const preset = preset_of(f);
  const applies = saved_endpoint_key_applies(f, saved);
  return (
    <div class="login-form">
      {applies && f.api_key === '' && (
        <>
          <p class="lead">A saved API key for this endpoint will be used.</p>
          {preset === null && (
            <div class="row">
              <button type="button" class="quiet" onClick={() => step.continue_without_saved_key()}>
                Continue without the saved key
              </button>
            </div>
          )}
        </>
      )}
      {preset === null && (
        <>
          <Field
            label="Base URL"
            value={f.base_url}
            placeholder="https://api.example.com/v1"
            on_input={(text) => step.set_base_url(text)}
          />
          <details class="advanced">
            <summary>Advanced compatible endpoint options</summary>
            <Field
              label="Container Base URL, if different"
              value={f.container_base_url}
              placeholder="http://model-server:11434/v1"
              on_input={(text) => step.set_container_base_url(text)}
            />
            <p class="footnote">
              Leave this empty unless containers need a different address for a locally hosted model. Remote endpoints usually use the
              same Base URL.
            </p>
          </details>
        </>
      )}
      <Field
        label="Model name"
        value={f.model_name}
        placeholder="the name the endpoint knows it by"
        on_input={(text) => step.set_model_name(text)}
      />
      <Field
        label={preset !== null ? `${row.name} API key` : 'API key, if the endpoint needs one'}
        value={f.api_key}
        on_input={(text) => step.set_api_key(text)}
        secret
      />
      {preset !== null && (
        <p class="footnote">
          <OutsideLink href={preset.key_page}>{`Get a ${row.name} API key`}</OutsideLink>
        </p>
      )}
    </div>
  );
}

// Escape inside a field is the field's own; a radio tile or a checkbox takes no text.
const NOT_TEXT_INPUTS = new Set(['radio', 'checkbox', 'button', 'submit', 'reset']);

function is_text_entry(target: EventTarget | null): boolean {
  const element = target as HTMLElement | null;
  if (element === null) return false;
  if (element.tagName === 'TEXTAREA') return true;
  return element.tagName === 'INPUT' && !NOT_TEXT_INPUTS.has((element as HTMLInputElement).type);
}

export function ModelScreen({ flow }: ScreenProps) {
  const ipc = use_ipc();
  const step = use_model(
    () =>
      new ModelStep(ipc, {
        root: () => flow.state.root.trim(),
        chosen: () => flow.state.chosen_model,
        saved: () => flow.state.saved_values,
        busy: () => flow.state.busy,
        choose: (choice) => flow.choose_model(choice),
        install_required: (problem, choice) => flow.install_required(problem, choice),
        provider_changed: () => flow.provider_changed(),
      }),
    (model) => model.start(),
    (model) => model.dispose(),
  );
  const s = flow.state;
  const f = step.state;
  const returning = is_returning(s);
  const problem = shown_problem(s);
  const row = row_of(f);
  const saved = s.saved_values;

  // The provider list by keyboard: while every provider shows, the arrows move a highlight (the
  // checked radio) and the focus between them without choosing; Space, Enter or Continue choose
  // the highlighted one, which collapses the list. Change brings the list back with the focus on the
  // provider that was chosen. A pointer chooses at once.
  const [highlight, set_highlight] = useState<string | null>(null);
  const list = useRef<HTMLFieldSetElement>(null);
  const focus_next = useRef<string | null>(null);
  // Moved with the render itself, so the next key already lands where the focus went.
  useLayoutEffect(() => {
    const id = focus_next.current;
    if (id === null) return;
    const radio = [...(list.current?.querySelectorAll<HTMLInputElement>('input[type="radio"]') ?? [])].find((r) => r.value === id);
    if (radio === undefined) return;
    focus_next.current = null;
    radio.focus();
  });
  const choose = (id: string) => {
    set_highlight(id);
    focus_next.current = id;
    if (step.state.provider !== id) step.select(id);
  };
  const change = () => {
    const previous = step.state.provider;
    step.change_provider();
    set_highlight(previous);
    focus_next.current = previous;
  };
  const move = (from: string, by: number) => {
    const rows = step.state.providers;
    const at = rows.findIndex((row) => row.id === from);
    const next = rows[(at + by + rows.length) % rows.length];
    if (next === undefined) return;
    set_highlight(next.id);
    focus_next.current = next.id;
  };
  const on_tile_key = (event: KeyboardEvent, id: string) => {
    if (step.state.provider !== null) {
      // One tile only: the arrows have nowhere to go.
      if (event.key.startsWith('Arrow')) event.preventDefault();
      return;
    }
    if (event.key === 'ArrowDown' || event.key === 'ArrowRight') {
      event.preventDefault();
      move(id, 1);
    } else if (event.key === 'ArrowUp' || event.key === 'ArrowLeft') {
      event.preventDefault();
      move(id, -1);
    } else if (event.key === ' ' || event.key === 'Enter') {
      event.preventDefault();
      choose(id);
    }
  };

  useEffect(() => {
    const on_key = (event: KeyboardEvent) => {
      if (event.key !== 'Escape' || step.state.provider === null || is_text_entry(document.activeElement)) return;
      change();
    };
    document.addEventListener('keydown', on_key);
    return () => document.removeEventListener('keydown', on_key);
  }, [step]);

  const expanded = f.provider === null;
  const tiles = expanded ? f.providers : f.providers.filter((candidate) => candidate.id === f.provider);
  const reachable = expanded ? (tiles.find((tile) => tile.id === highlight) ?? tiles[0])?.id : f.provider;
  // With the whole list showing, Continue chooses the highlighted provider.
  const continue_chooses = expanded && highlight !== null && tiles.some((tile) => tile.id === highlight);
  const form = row !== null && (
    <>
      {f.login === 'oauth' && <OAuthForm step={step} row={row} />}
      {f.login === 'plan' && <PlanForm step={step} row={row} saved={saved} />}
      {f.login === 'api-key' && <ApiKeyForm step={step} row={row} saved={saved} />}
      {f.login === 'endpoint' && <EndpointForm step={step} row={row} saved={saved} />}
    </>
  );
  const can_go_on = !s.busy && (continue_chooses || (f.provider !== null && f.login !== null && step.can_continue()));
  return (
    <Card>
      {!returning && <SectionHeader at="AI" />}
      <h1>{returning ? 'Refresh your AI connection' : 'Connect your AI'}</h1>
      <p class="lead">Choose the AI your Bots use. Sign in with a plan you already have, or use an API key.</p>
      <BackendAlert flow={flow} />
      {s.saved_problem !== null && <InlineFailure problem={s.saved_problem} />}
      {f.providers_loading && <StatusLine text="Getting the AI providers…" />}
      {f.providers_problem !== null && (
        <>
          <InlineFailure problem={f.providers_problem} />
          <div class="row">
            <button type="button" onClick={() => step.load_providers()}>
              Try again
            </button>
          </div>
        </>
      )}
      <fieldset class="providers" ref={list}>
        <legend class="visually-hidden">Model provider</legend>
        {tiles.map((tile) => (
          <label key={tile.id} class="provider">
            <input
              type="radio"
              name="provider"
              value={tile.id}
              checked={expanded ? highlight === tile.id : f.provider === tile.id}
              tabIndex={tile.id === reachable ? 0 : -1}
              onKeyDown={(event) => on_tile_key(event, tile.id)}
              onChange={() => choose(tile.id)}
              // In the list the highlighted tile is already checked, so a pointer on it changes nothing:
              // its click chooses.
              onClick={() => {
                if (expanded && highlight === tile.id) choose(tile.id);
              }}
            />
            <span class="tile-ring" aria-hidden="true" />
            <ProviderMark row={tile} />
            <span class="provider-text">
              <span class="provider-name">{tile.name}</span>
              <span class="provider-summary">{tile.summary}</span>
            </span>
          </label>
        ))}
      </fieldset>
      {f.provider !== null && (
        <p>
          <a
            href="#"
            class="change-link"
            aria-label="Choose a different provider"
            onClick={(event) => {
              event.preventDefault();
              change();
            }}
          >
            Change
          </a>
        </p>
      )}
      {row !== null && (
        <>
          {row.logins.length > 1 ? <LoginTabs step={step} logins={row.logins}>{form}</LoginTabs> : form}
          {f.problem !== null && <InlineFailure problem={f.problem} />}
          {row.caution !== null && (
            <p class="caution">
              {row.caution.says} <OutsideLink href={row.caution.reads_more_at}>What this means</OutsideLink>
            </p>
          )}
        </>
      )}
      {problem !== null && <ProblemBox problem={problem} />}
      <div class="row">
        {returning && (
          <button type="button" class="quiet" disabled={s.busy} onClick={() => flow.back_to_connect()}>
            Back
          </button>
        )}
        {/* Secondary until it can be used, so the form's own sign-in or save stays the one primary. */}
        <button type="button" class={can_go_on ? 'primary' : 'quiet'} disabled={!can_go_on} onClick={() => (continue_chooses ? choose(highlight) : step.continue())}>
          Continue
        </button>
      </div>
    </Card>
  );
}
