// The built interface in the real program: the setup page renders and shows the sheet its flow
// picks from the commands this build answers. A screenshot of it is kept as a test artefact.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Program, privateEnvironment, waitUntil } from './harness.mjs';

const artefacts = process.env.ZEPHLIN_ARTEFACT_DIR;

test('the setup page shows the sheet the flow picks', async () => {
  const environment = privateEnvironment();
  delete environment.env.ZEPHLIN_COMMANDS_FOR_TESTING;
  const program = await Program.start(environment);
  try {
    // Without a Windows readiness check in this build the flow stops at its own failure sheet.
    const heading = await waitUntil(
      () => program.evaluate(`document.querySelector('h1')?.textContent || ''`),
      { what: 'the first sheet' },
    );
    assert.equal(heading, 'Zephlin could not check Windows setup');
    if (artefacts) {
      mkdirSync(artefacts, { recursive: true });
      // The sheet fades in; the picture is only for people, so a short pause is enough.
      await new Promise((resolve) => setTimeout(resolve, 800));
      const { data } = await program.client.Page.captureScreenshot({ format: 'png' });
      writeFileSync(join(artefacts, 'setup-page-first-sheet.png'), Buffer.from(data, 'base64'));
    }
  } finally {
    await program.stop();
  }
});
