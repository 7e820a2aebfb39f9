// The AI step in its least form: go on with the chosen or saved model, or give a provider and its API
// key. Plan and browser sign-ins, endpoints and the saved-credential offers come with the full screen.

import { useEffect, useState } from 'preact/hooks';
import { Card, ProblemBox, SectionHeader } from '../../components/pieces';
import { use_ipc } from '../../components/ipc_context';
import { is_complete_choice, saved_model_choice } from '../../rules/flow_rules';
import type { ProviderOption } from '../../rules/records';
import { is_returning, shown_problem } from '../../rules/setup_flow';
import type { ScreenProps } from './setup_view';

export function ModelScreen({ flow }: ScreenProps) {
  const ipc = use_ipc();
  const s = flow.state;
  const returning = is_returning(s);
  const problem = shown_problem(s);
  const ready_choice = s.chosen_model ?? saved_model_choice(s.saved_values);
  const [providers, set_providers] = useState<ProviderOption[]>([]);
  const [provider, set_provider] = useState('');
  const [key, set_key] = useState('');

  useEffect(() => {
    let live = true;
    ipc.invoke('providers').then(
      (rows) => {
        if (live && Array.isArray(rows)) set_providers(rows.filter((row: ProviderOption) => row.logins?.includes('api-key')));
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [ipc]);

  const keyed = provider !== '' && key.trim() !== '';
  return (
    <Card>
      {!returning && <SectionHeader at="AI" />}
      <h1>{returning ? 'Refresh your AI connection' : 'Connect your AI'}</h1>
      <p class="lead">Choose the AI your Bots use. Sign in with a plan you already have, or use an API key.</p>
      {providers.length > 0 && (
        <fieldset class="providers">
          <legend class="visually-hidden">Model provider</legend>
          {providers.map((row) => (
            <label key={row.id} class="provider">
              <input
                type="radio"
                name="provider"
                value={row.id}
                checked={provider === row.id}
                onChange={() => {
                  set_provider(row.id);
                  flow.provider_changed();
                }}
              />
              <span class="provider-name">{row.name}</span>
              <span class="provider-summary">{row.summary}</span>
            </label>
          ))}
        </fieldset>
      )}
      {provider !== '' && (
        <label class="field">
          <span>{`${providers.find((row) => row.id === provider)?.name ?? provider} API key`}</span>
          <input
            type="password"
            autocomplete="off"
            spellcheck={false}
            value={key}
            onInput={(event) => set_key((event.target as HTMLInputElement).value)}
          />
        </label>
      )}
      {problem !== null && <ProblemBox problem={problem} />}
      <div class="row">
        {returning && (
          <button type="button" class="quiet" disabled={s.busy} onClick={() => flow.back_to_connect()}>
            Back
          </button>
        )}
        <button
          type="button"
          class="primary"
          disabled={s.busy || (!keyed && !is_complete_choice(ready_choice))}
          onClick={() => {
            if (keyed) flow.choose_model({ provider, login: 'api-key', apiKey: key.trim() });
            else if (ready_choice !== null) flow.choose_model(ready_choice);
          }}
        >
          Continue
        </button>
      </div>
    </Card>
  );
}
