// The app-update banner above the setup flow.

import { useLayoutEffect, useMemo } from 'preact/hooks';
import { use_ipc } from '../components/ipc_context';
import { use_store } from '../components/use_store';
import { installation_runs, offered_version, update_button_label, UpdateBanner as BannerModel } from '../rules/update_offer';

export function UpdateBanner() {
  const ipc = use_ipc();
  const model = useMemo(() => new BannerModel(ipc), [ipc]);
  const state = use_store(model);
  useLayoutEffect(() => {
    model.start();
    return () => model.stop();
  }, [model]);

  const version = offered_version(state.offer, state.dismissed);
  if (version === null || state.offer === null) return null;
  const busy = installation_runs(state.offer, state.installing);
  return (
    <section class="update-banner" aria-labelledby="update-banner-heading">
      <h2 id="update-banner-heading">{`Zephlin ${version} is available`}</h2>
      <p>{`You are running ${state.offer.current}. Updating downloads the new version and restarts Zephlin.`}</p>
      <div class="row">
        <button type="button" class="primary" disabled={busy} onClick={() => model.install()}>
          {update_button_label(state.offer, state.installing)}
        </button>
        <button type="button" class="quiet" disabled={busy} onClick={() => model.dismiss()}>
          Not now
        </button>
      </div>
      {state.error !== null && (
        <p class="error" role="alert">
          {state.error}
        </p>
      )}
    </section>
  );
}
