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
    // Off Windows nothing blocks and no restart is owed, so once the saved setup is read the flow
    // shows its first sheet.
    const heading = await waitUntil(
      async () => {
        const text = await program.evaluate(`document.querySelector('h1')?.textContent || ''`);
        return text !== 'Getting Zephlin ready' && text;
      },
      { what: 'the first sheet' },
    );
    assert.equal(heading, 'Set up Zephlin');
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

test('options meant for the toolkit are ignored and the setup page opens', async () => {
  const environment = privateEnvironment();
  delete environment.env.ZEPHLIN_COMMANDS_FOR_TESTING;
  const program = await Program.start(environment, ['-platform', 'nosuch']);
  try {
    await waitUntil(() => program.evaluate(`document.querySelector('h1')?.textContent === 'Set up Zephlin'`), { what: 'the first sheet' });
    assert.equal(program.exited, false);
  } finally {
    await program.stop();
  }
});

test('with a saved dark look the setup page opens in its dark theme', async () => {
  const environment = privateEnvironment();
  delete environment.env.ZEPHLIN_COMMANDS_FOR_TESTING;
  const folder = join(environment.env.XDG_CONFIG_HOME, 'ai.quorvantis.zephlin.desktop');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'appearance.json'), '{"dark":true}');
  const program = await Program.start(environment);
  try {
    await waitUntil(() => program.evaluate(`document.querySelector('h1')?.textContent === 'Set up Zephlin'`), { what: 'the first sheet' });
    const look = await waitUntil(
      async () => {
        const value = await program.evaluate(`JSON.stringify({
          theme: document.documentElement.getAttribute('data-theme'),
          ground: getComputedStyle(document.documentElement).backgroundColor,
          card: getComputedStyle(document.querySelector('.card')).backgroundColor,
          ink: getComputedStyle(document.querySelector('h1')).color,
        })`);
        const parsed = JSON.parse(value);
        return parsed.theme === 'dark' && parsed;
      },
      { what: 'the dark theme on the page' },
    );
    // The dark palette: a dark page and card under light text.
    assert.deepEqual(look, { theme: 'dark', ground: 'rgb(18, 21, 28)', card: 'rgb(27, 31, 41)', ink: 'rgb(231, 234, 241)' });
    if (artefacts) {
      mkdirSync(artefacts, { recursive: true });
      await new Promise((resolve) => setTimeout(resolve, 800));
      const { data } = await program.client.Page.captureScreenshot({ format: 'png' });
      writeFileSync(join(artefacts, 'setup-page-dark.png'), Buffer.from(data, 'base64'));
    }
  } finally {
    await program.stop();
  }
});

// A screen of a given logical size for the offscreen platform.
function withScreen(environment, height) {
  const config = join(environment.dir, 'screen.json');
  writeFileSync(config, JSON.stringify({
    screens: [{ name: 'test', x: 0, y: 0, width: 1600, height, logicalDpi: 96, logicalBaseDpi: 96, dpr: 1 }],
  }));
  environment.env.QT_QPA_PLATFORM = `offscreen:configfile=${config}`;
  return environment;
}

test('the window main keeps 1000 by 800 on a tall screen and shrinks to fit a short one', async () => {
  const sizeOn = async (height) => {
    const program = await Program.start(withScreen(privateEnvironment(), height));
    try {
      // The fit runs once the window is up; wait for the size to settle.
      let last = '';
      return await waitUntil(async () => {
        const size = await program.evaluate('JSON.stringify([window.innerWidth, window.innerHeight])');
        const settled = size === last;
        last = size;
        return settled && JSON.parse(size);
      }, { interval: 200, what: 'the window size to settle' });
    } finally {
      await program.stop();
    }
  };
  assert.deepEqual(await sizeOn(1000), [1000, 800]);
  const [width, height] = await sizeOn(700);
  assert.equal(width, 1000);
  // At most the screen less the frame and the 48-pixel margin, and no smaller than that less a frame.
  assert.ok(height <= 700 - 48 && height >= 700 - 48 - 40, `height ${height}`);
});
