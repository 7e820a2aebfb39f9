// The road a new user walks, in the real window: the road build of the program against its world
// (road_world: this machine's Podman behind a private service, a local registry behind a slow
// proxy, the fake code host, the fake back-end tool, a fake telemetry intake), driven only by clicks and typing on its pages, from the
// welcome to a running Zephlin and back down: a release update that cannot download put back, one
// whose start fails put back, then one that keeps the data; then the program's own signed update. Each step waits for what the user would see, with a
// limit of its own; a screenshot of every step goes to ZEPHLIN_ARTEFACT_DIR, and a step that does
// not come names itself and the path of its screenshot.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { test } from 'node:test';
import CDP from 'chrome-remote-interface';
import { Program, privateEnvironment, waitUntil, watchQuitProgress } from '../harness.mjs';
import { processesOf } from './processes.mjs';

const here = new URL('.', import.meta.url).pathname;
const artefacts = process.env.ZEPHLIN_ARTEFACT_DIR ?? join(here, 'artefacts');
const worldProgram = process.env.ZEPHLIN_ROAD_WORLD;
if (!worldProgram) throw new Error('ZEPHLIN_ROAD_WORLD must name the road_world helper');

// Starts the world; it answers one JSON line, then takes commands until its input closes.
async function startWorld() {
  const child = spawn(worldProgram, [process.env.ZEPHLIN_PROGRAM, join(here, 'back-end-tool.json')], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = createInterface({ input: child.stdout });
  const pending = [];
  lines.on('line', (line) => pending.shift()?.(JSON.parse(line)));
  const next = () => new Promise((resolve) => pending.push(resolve));
  const ended = new Promise((resolve) => child.on('exit', resolve));
  const first = await Promise.race([next(), ended.then((code) => ({ error: `road_world ended (${code})` }))]);
  if (first.error) throw new Error(`the road's world did not start: ${first.error}`);
  return {
    ...first,
    async ask(command) {
      const answer = next();
      child.stdin.write(`${command}\n`);
      return answer;
    },
    // Closing its input tears the world down: engine emptied and stopped, servers closed.
    async close() {
      child.stdin.end();
      await ended;
    },
  };
}

// What the page says when a start's update could not move the installation to the new release.
const putBack = "Zephlin couldn't update to v0.3.2, so it's still on v0.3.1, with your data as it was.";

// Screenshots are numbered across the whole road, whichever window they show; an earlier run's
// are cleared first, so a failed step's picture never sits beside a later green run's.
rmSync(artefacts, { recursive: true, force: true });
let shots = 0;

// One window's page, as a user meets it: what it shows, and clicks and keys sent as input events.
class Road {
  // `client`: the DevTools connection to the page (the program's main page unless given).
  constructor(program, client = program.client) {
    this.program = program;
    this.client = client;
  }

  async evaluate(expression) {
    const { result, exceptionDetails } = await this.client.Runtime.evaluate({ expression, awaitPromise: true, returnByValue: true });
    if (exceptionDetails) throw new Error(`page error: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
    return result.value;
  }

  async screenshot(name) {
    mkdirSync(artefacts, { recursive: true });
    const path = join(artefacts, `${String(++shots).padStart(2, '0')}-${name}.png`);
    const { data } = await this.client.Page.captureScreenshot({ format: 'png' });
    writeFileSync(path, Buffer.from(data, 'base64'));
    return path;
  }

  // Waits until `check` (an expression in the page) holds, then keeps a screenshot of the step.
  async see(step, check, { timeout = 60_000, shot = true } = {}) {
    try {
      await waitUntil(() => this.evaluate(check), { timeout, interval: 100, what: step });
    } catch (error) {
      throw await this.failure(step, timeout, error);
    }
    if (shot) {
      // A screen fades in: the picture waits for its animations (they are for people, not the check).
      await waitUntil(() => this.evaluate(`document.getAnimations().every((a) => a.playState !== 'running')`),
        { timeout: 3_000, interval: 50, what: 'the animations' }).catch(() => {});
      await this.screenshot(step.replace(/\W+/g, '-'));
    }
  }

  // The error of a step that did not come (or, with no `timeout`, that failed at once): its name,
  // the path of a screenshot of this page, what the page said and the program's last output.
  async failure(step, timeout, error) {
    const path = await this.screenshot(`FAILED-${step.replace(/\W+/g, '-')}`).catch(() => '(no screenshot)');
    // Folded technical details are part of what the page said.
    const text = await this.evaluate(`(document.querySelectorAll('details').forEach((d) => { d.open = true; }), document.body.innerText)`)
      .catch(() => '(no page)');
    const how = timeout === null ? 'failed' : `did not come within ${timeout} ms`;
    return new Error(`the road's step "${step}" ${how}; screenshot: ${path}\n` +
      `--- the page said ---\n${text}\n--- ${error.message}\n--- program output ---\n${this.program.output.slice(-4000)}`);
  }

  heading(text) {
    return `[...document.querySelectorAll('h1, h2')].some((h) => h.textContent.trim() === ${JSON.stringify(text)})`;
  }
  showsText(text) {
    return `document.body.innerText.includes(${JSON.stringify(text)})`;
  }
  // The section headed by the element of that id.
  section(id) {
    return `document.getElementById(${JSON.stringify(id)})?.closest('section')`;
  }
  // The enabled button whose visible name is `name`, and whether there is one.
  buttonNamed(name) {
    return `[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === ${JSON.stringify(name)} && !b.disabled)`;
  }
  button(name) {
    return `!!${this.buttonNamed(name)}`;
  }
  // The field whose label (or accessible name) says `label`.
  fieldNamed(label) {
    return `[...document.querySelectorAll('input, textarea')].find((el) => el.labels?.[0]?.textContent.includes(${JSON.stringify(label)}) || el.getAttribute('aria-label') === ${JSON.stringify(label)})`;
  }

  // Clicks the middle of the element `finder` (an expression giving it) with real mouse events.
  async clickOn(what, finder) {
    const box = await this.evaluate(`(() => {
      const el = ${finder};
      if (!el) return null;
      el.scrollIntoView({ block: 'center' });
      const r = el.getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    })()`);
    assert.ok(box, `nothing to click: ${what}`);
    const { Input } = this.client;
    await Input.dispatchMouseEvent({ type: 'mouseMoved', x: box.x, y: box.y });
    await Input.dispatchMouseEvent({ type: 'mousePressed', x: box.x, y: box.y, button: 'left', clickCount: 1 });
    await Input.dispatchMouseEvent({ type: 'mouseReleased', x: box.x, y: box.y, button: 'left', clickCount: 1 });
  }
  async click(name) {
    await this.see(`"${name}" can be clicked`, this.button(name), { shot: false });
    await this.clickOn(`the button ${name}`, this.buttonNamed(name));
  }
  async clickLabel(text) {
    await this.clickOn(`the choice ${text}`, `[...document.querySelectorAll('label, [role=tab]')].find((el) => el.textContent.trim().includes(${JSON.stringify(text)}))`);
  }
  // Clicks the field named by its label, then types into it.
  async type(label, text) {
    await this.see(`the field ${label}`, `!!${this.fieldNamed(label)}`, { shot: false });
    await this.clickOn(`the field ${label}`, this.fieldNamed(label));
    await this.client.Input.insertText({ text });
  }
}

// The targets of the program's DevTools: its windows' pages.
async function pages(program) {
  const targets = await CDP.List({ host: '127.0.0.1', port: program.port });
  return targets.filter((t) => t.type === 'page');
}

// Attaches to the page of another window (or the same window's new page) whose address matches.
async function attach(program, what, matches, timeout = 30_000) {
  const target = await waitUntil(async () => (await pages(program)).find((t) => matches(t.url)),
    { timeout, interval: 200, what });
  const client = await CDP({ host: '127.0.0.1', port: program.port, target });
  await client.Page.enable();
  return client;
}

// Unreferenced, so a limit that was not needed does not keep the test process alive.
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms).unref());

// The names of the containers that are running.
async function running(world) {
  const answer = await world.ask('containers running');
  if (answer.error) throw new Error(answer.error);
  return answer.containers;
}

// A command to the world that must succeed: its answer.
async function ask(world, command) {
  const answer = await world.ask(command);
  if (answer.error) throw new Error(`the world's ${command.split(' ')[0]}: ${answer.error}`);
  return answer;
}

// A termination signal brings the program down as Quit does: exit 0, nothing left running.
async function terminate(program, world) {
  program.child.kill('SIGTERM');
  const signalled = await Promise.race([program.exitPromise, sleep(120_000).then(() => 'still running')]);
  assert.equal(signalled, 0, `SIGTERM did not end the program with 0:\n${program.output.slice(-4000)}`);
  assert.deepEqual(await running(world), [], 'SIGTERM left containers running');
  await program.stop({ keep: true });
}

// What the setup page shows as a notice (an alert with words in it), or null.
const shownNotice = `(location.protocol === 'zephlin:' && [...document.querySelectorAll('[role=alert]')]
  .map((el) => el.textContent.trim()).find((text) => text !== '')) || null`;

// Waits until the main window (`road`, its setup page) shows the product's app (the test release's
// page) in its own page, and keeps its picture. A start takes a few minutes at most, an update with
// its backup longer. With `noNotice`, a notice on the setup page on the way there fails the step
// at once.
async function showsTheApp(road, step, limit = 240_000, { noNotice = false } = {}) {
  const app = `location.origin.startsWith('http://127.0.0.1:') && document.title === 'Zephlin test app'`;
  if (noNotice) {
    let seen;
    try {
      seen = await waitUntil(() => road.evaluate(`(${app}) ? 'the app' : ${shownNotice}`), { timeout: limit, interval: 100, what: step });
    } catch (error) {
      throw await road.failure(step, limit, error);
    }
    if (seen !== 'the app') throw await road.failure(step, null, new Error(`the setup page showed a notice: ${seen}`));
  }
  await road.see(step, app, { timeout: limit });
}

// Chooses a tray item through the program's tray hook (no tray can be clicked offscreen), from a page
// of the program's own. A Quit may end the program before the call is answered.
async function chooseTrayItem(program, item) {
  const own = await attach(program, 'a page of the program', (url) => url.startsWith('zephlin://localhost/'));
  try {
    await new Road(program, own).evaluate(`window.__ZEPHLIN_IPC__.invoke('menu_for_testing', { item: '${item}' }).then(() => true)`);
  } catch (error) {
    if (item !== 'quit') throw error;
  } finally {
    await own.close().catch(() => {});
  }
}

// Whether the status window's App section offers Stop (the stack is running).
function stopButton(status) {
  return `!![...(${status.section('status-app')}?.querySelectorAll('button') ?? [])].find((b) => b.textContent.trim() === 'Stop' && !b.disabled)`;
}

// Opens the status window from the tray; its picture is taken once its sections are read, its
// build line the one this program was built with (`build`, the world's answer).
async function openStatus(program, build) {
  await chooseTrayItem(program, 'status');
  const client = await attach(program, 'the status window', (url) => url.startsWith('zephlin://localhost/') && url.includes('status'));
  const status = new Road(program, client);
  await status.see('status window', `${status.heading('Status')} && !!${status.section('status-app')}` +
    ` && !!${status.section('status-engine')} && ${status.showsText(build)}`);
  return status;
}

// Whether the status window shows a stop taking the stack down: its busy line, with the stack's
// containers still listed.
function stopping(status) {
  return `${status.showsText('Stopping Zephlin…')} && ['Database', 'Background jobs', 'Bot computer']` +
    `.every((name) => ${status.section('status-app')}?.innerText.includes(name))`;
}

// The key the user typed reached the server: it is in its container's environment.
async function serverHasKey(world, key) {
  const { env } = await ask(world, 'env server');
  assert.equal(env.OPENAI_API_KEY, key, 'the typed API key is not in the server\'s environment');
}

test('from a fresh computer to a running Zephlin and back down', async () => {
  const world = await startWorld();
  const environment = privateEnvironment();
  // A key of the apps broker in the test's own environment would skip the apps step the road shows.
  for (const name of ['COMPOSIO_API_KEY', 'ARCADE_API_KEY', 'ZEPHLIN_BROKER_PROVIDER']) delete environment.env[name];
  Object.assign(environment.env, world.env);
  const { line: build } = await ask(world, 'build');
  const typedKey = 'sk-road-typed';
  let program;
  try {
    program = await Program.start(environment, [], world.program);
    const road = new Road(program);

    await road.see('welcome', road.heading('Set up Zephlin'));
    await road.click('Install');

    // The account, while the installation runs behind it.
    await road.see('account', road.heading('Sign in to Quorvantis') + ' && ' + road.button('Sign in to Quorvantis'));
    await road.click('Sign in to Quorvantis');
    await road.see('signing in', road.showsText('ROAD-1234'));
    await road.see('agreement', road.heading('Accept the license agreement'));
    await road.click('Accept');

    // The installation is still pulling behind the account, from a registry that crawls. The
    // registry goes away: the install screen says the installation failed and offers Retry. It
    // comes back and lets the bytes go; Retry pulls the images, which end one by one, and once
    // every row is done the AI step follows.
    const itemProgress = `document.querySelector('progress[aria-label="Item download progress"]')`;
    await road.see('installing', `${road.heading('Installing Zephlin')} && !!${itemProgress}`, { timeout: 240_000 });
    await ask(world, 'cut');
    await road.see('the registry gone', road.heading('Zephlin did not install') + ' && ' + road.button('Retry installation') +
      ` && ${road.showsText("Zephlin couldn't download the software it needs.")}`, { timeout: 300_000 });
    await ask(world, 'mend');
    await ask(world, 'release');
    await road.click('Retry installation');
    const done = new Set();
    try {
      await waitUntil(async () => {
        const value = await road.evaluate(`${itemProgress}?.value ?? null`);
        if (value !== null) done.add(value);
        return road.evaluate(road.heading('Connect your AI'));
      }, { timeout: 240_000, interval: 100, what: 'the AI step' });
    } catch (error) {
      throw await road.failure('AI connection', 240_000, error);
    }
    assert.ok(done.size >= 2, `the item progress did not move: ${[...done].join(', ')}`);
    await road.see('AI connection', road.heading('Connect your AI'));
    await road.clickLabel('OpenAI');
    await road.clickLabel('Use an API key');
    await road.type('OpenAI API key', typedKey);
    // The status window from the tray, opened now: once the main window shows the product's app,
    // no page of the program's own is left there to reach the tray hook from.
    const status = await openStatus(program, build);
    await road.click('Continue');

    // The start: this program is on 0.3.2 and the code host has published only v0.3.1, so the
    // start's update to 0.3.2 cannot download it; the installation stays on v0.3.1, started, and
    // the page says so. Show Zephlin then shows the product's app in the same window.
    await road.see('the update put back', road.showsText(putBack) + ' && ' + road.button('Show Zephlin'), { timeout: 480_000 });
    await road.click('Show Zephlin');
    await showsTheApp(road, 'the product app');
    await serverHasKey(world, typedKey);
    await ask(world, "sql CREATE TABLE road_notes (text text); INSERT INTO road_notes VALUES ('written on v0.3.1')");

    // The status window follows: the stack's containers and memory; Stop from it.
    await status.see('status: running', `/Running · \\d+ [KM]B/.test(${status.section('status-app')}?.innerText)` +
      ` && ['Database', 'Background jobs', 'Bot computer'].every((name) => ${status.section('status-app')}.innerText.includes(name))`,
    { timeout: 60_000 });
    await status.clickOn('Stop in the App section',
      `[...${status.section('status-app')}.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Stop')`);
    await status.see('status: stopping', stopping(status), { timeout: 30_000 });
    await status.see('status: stopped', `${status.section('status-app')}?.innerText.includes('Stopped')`, { timeout: 120_000 });

    // Back on the setup page, which says so once the stop is over. The code host publishes a
    // v0.3.2 whose start fails: Start tries the update, which goes back to v0.3.1 with the row,
    // says so, and shows the app of v0.3.1.
    await road.see('stopped', road.heading('Zephlin is stopped') + ' && ' + road.button('Start Zephlin'), { timeout: 60_000 });
    assert.deepEqual(await running(world), [], 'the stop left containers running');
    await ask(world, 'publish v0.3.2 failing');
    const { archive: archivesBefore } = await ask(world, 'fetched v0.3.2');
    const { starts: startsBefore } = await ask(world, 'starts');
    await road.click('Start Zephlin');
    await road.see('the failed update put back', road.showsText(putBack) + ' && ' + road.button('Show Zephlin'), { timeout: 600_000 });
    // The update fetched v0.3.2 and ran its server's image (the migration that fails), and only
    // then was the server of v0.3.1 started again.
    assert.ok((await ask(world, 'fetched v0.3.2')).archive > archivesBefore, 'the failed update did not fetch v0.3.2');
    const startsOfLeg = (await ask(world, 'starts')).starts.slice(startsBefore.length);
    const ranNew = startsOfLeg.findIndex(({ image }) => /\/zephlin-test\/server:v0\.3\.2$/.test(image));
    const putBackServer = startsOfLeg.findLastIndex(({ image, name }) => /\/zephlin-test\/server:v0\.3\.1$/.test(image) && /-server-/.test(name));
    assert.ok(ranNew >= 0 && ranNew < putBackServer,
      `the server's v0.3.2 did not run before v0.3.1 was put back: ${JSON.stringify(startsOfLeg)}`);
    await road.click('Show Zephlin');
    await showsTheApp(road, 'the app put back');
    // v0.3.1's images came from the registry, through its proxy.
    assert.match((await ask(world, 'image server')).image, /\/zephlin-test\/server:v0\.3\.1$/, 'the server is not back on v0.3.1');
    assert.equal((await ask(world, 'sql SELECT text FROM road_notes')).out, 'written on v0.3.1\n', 'the update put back lost the row');

    // Stop from the status window once more; a v0.3.2 that starts is published, and Start again
    // updates on its way to the app, the database keeping the row.
    await status.see('status: running again', stopButton(status), { timeout: 60_000, shot: false });
    await status.clickOn('Stop in the App section',
      `[...${status.section('status-app')}.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Stop')`);
    await status.see('status: stopped again', `${status.section('status-app')}?.innerText.includes('Stopped')`, { timeout: 120_000 });
    await road.see('stopped again', road.heading('Zephlin is stopped') + ' && ' + road.button('Start Zephlin'), { timeout: 60_000 });
    assert.deepEqual(await running(world), [], 'the second stop left containers running');
    await ask(world, 'publish v0.3.2');
    await road.click('Start Zephlin');
    // The update's own lines (the program's version may say 0.3.2 anywhere).
    await road.see('the update', String.raw`/Updating Zephlin from v0\.3\.1 to v0\.3\.2|Zephlin v0\.3\.2\./.test(document.body.innerText)`,
      { timeout: 240_000 });
    await showsTheApp(road, 'the updated app', 480_000);
    assert.equal((await ask(world, 'image server')).image, 'localhost/zephlin-test/server:v0.3.2', 'the server is not on v0.3.2');
    await serverHasKey(world, typedKey);
    assert.equal((await ask(world, 'sql SELECT text FROM road_notes')).out, 'written on v0.3.1\n', 'the update lost the row');

    // Quit from the tray: the main window shows the shutdown view with its progress, then the
    // program ends with 0 and leaves nothing running.
    const progress = await watchQuitProgress(status);
    const quitting = chooseTrayItem(program, 'quit');
    await road.see('the shutdown', `${road.heading('Shutting down Zephlin')} && ` +
      `!!document.querySelector('ol[aria-label="Shutdown progress"]')?.innerText.includes('Stopping Zephlin')`, { timeout: 30_000 });
    await quitting;
    const code = await Promise.race([program.exitPromise, sleep(120_000).then(() => 'still running')]);
    assert.equal(code, 0, `the quit did not end the program with 0:\n${program.output.slice(-4000)}`);
    assert.equal(progress[0]?.steps?.[0]?.step, 'stop-zephlin', `the quit showed no progress: ${JSON.stringify(progress)}`);
    assert.deepEqual(await running(world), [], 'the quit left containers running');
    await status.client.close().catch(() => {});
    await program.stop({ keep: true });

    // The next launch starts the saved setup and shows the app, with no notice held back on the
    // setup page; a termination signal then brings it down as Quit does.
    program = await Program.start(environment, [], world.program);
    await showsTheApp(new Road(program), 'the next launch', 240_000, { noNotice: true });
    await terminate(program, world);

    // The program's own update: the feed offers a signed 0.4.0. The launch starts the saved setup;
    // stopped from the status window, the setup page offers the update, and taking it replaces the
    // program's file with the signed bytes and starts the program again, once.
    const { mark } = await ask(world, 'offer-app 0.4.0');
    program = await Program.start(environment, [], world.program);
    const offerRoad = new Road(program);
    const launchStatus = await openStatus(program, build);
    await showsTheApp(offerRoad, 'the launch with an offer');
    await launchStatus.see('status: running on the launch', stopButton(launchStatus), { timeout: 60_000, shot: false });
    await launchStatus.clickOn('Stop in the App section',
      `[...${launchStatus.section('status-app')}.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Stop')`);
    await offerRoad.see('the update offered', offerRoad.heading('Zephlin is stopped') + ' && ' +
      offerRoad.heading('Zephlin 0.4.0 is available') + ' && ' + offerRoad.button('Update and restart'), { timeout: 120_000 });
    await launchStatus.client.close().catch(() => {});
    await offerRoad.click('Update and restart');
    const handedOver = await Promise.race([program.exitPromise, sleep(180_000).then(() => 'still running')]);
    assert.equal(handedOver, 0, `the update did not end the program with 0:\n${program.output.slice(-4000)}`);
    const handedOverAt = program.output.length;
    assert.ok(readFileSync(world.program, 'latin1').endsWith(mark), 'the program file is not the signed installer');
    // The program started again from the new file, once. It starts while the old process still
    // holds the DevTools port, so it has none: what it does is seen in its output (it writes to the
    // same pipes) and in the engine.
    const restarted = await waitUntil(async () => {
      const found = processesOf(world.program);
      return found.length > 0 && found;
    }, { timeout: 60_000, interval: 200, what: 'the restarted program' });
    assert.equal(restarted.length, 1, `the program started ${restarted.length} times`);
    try {
      await waitUntil(() => program.output.slice(handedOverAt).includes('[show] navigating to the owned Zephlin app'),
        { timeout: 480_000, interval: 200, what: 'the restarted program to start the saved setup and show the app' })
        .catch((error) => {
          throw new Error(`${error.message}\n--- program output ---\n${program.output.slice(handedOverAt).slice(-6000)}`);
        });
      assert.match((await ask(world, 'image server')).image, /\/zephlin-test\/server:v0\.3\.2$/, 'the restarted program did not start v0.3.2');
      assert.deepEqual(processesOf(world.program), restarted, 'the program started again more than once');
    } finally {
      // Not a child of this test: ended by its process id, as a termination signal would.
      process.kill(restarted[0], 'SIGTERM');
      await waitUntil(() => processesOf(world.program).length === 0, { timeout: 120_000, interval: 200, what: 'the restarted program to end' });
    }
    assert.deepEqual(await running(world), [], 'the restarted program left containers running');
    await program.stop({ keep: true });
  } finally {
    await program?.stop();
    await world.close();
  }
});
