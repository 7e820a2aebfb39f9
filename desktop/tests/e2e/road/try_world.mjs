// The road's world for a person (`scripts/run.sh --world`): starts road_world for a person, then the
// road build of the program in a window with the world's environment and a home of its own inside
// the world's folder, and offers the road's moves as words typed in the terminal. When the program
// ends (Quit, or its process ends; a program that updated itself is followed to its new process)
// or the terminal sends Ctrl-C, the program is stopped first (its quit stops the stack), then the
// world: no container, process or folder of it is left.
//
//   node try_world.mjs PROGRAM ROAD_WORLD
//
// Its lines on standard output start with "[world]"; the program's own output is kept and its end
// printed when it fails. Node's own modules only, so it runs without the test packages.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { isAbsolute, join } from 'node:path';
import { createInterface } from 'node:readline';
import { processesNaming, processesOf } from './processes.mjs';

const [programFile, worldFile] = process.argv.slice(2);
if (!programFile || !worldFile) {
  process.stderr.write('usage: node try_world.mjs PROGRAM ROAD_WORLD\n');
  process.exit(2);
}
const here = new URL('.', import.meta.url).pathname;
const say = (text) => process.stdout.write(text.split('\n').map((line) => `[world] ${line}\n`).join(''));

const moves = [
  ['gone', 'the registry goes away: the install\'s downloads fail and it offers Retry (type it before they end)'],
  ['back', 'the registry comes back; choose Retry installation'],
  ['fail-update', 'the update to v0.3.2 at the next Start on v0.3.1 fails, and v0.3.1 is put back with its data'],
  ['update', 'v0.3.2 starts again: the next Start on v0.3.1 updates to it, keeping the database'],
  ['app-update', 'the program\'s own signed update 0.4.0 is offered: stop Zephlin (status window), then Update and restart'],
  ['quit', 'ends Zephlin and the world, as Ctrl-C does'],
];
const answers = {
  gone: ['cut', 'The registry is gone. Type back, then choose Retry installation.'],
  back: ['mend', 'The registry is back.'],
  'fail-update': ['serve v0.3.2 failing', 'v0.3.2 now fails at its start. Type it before Continue on the AI step, or stop ' +
    'Zephlin while it is on v0.3.1, then Start. Type update for a v0.3.2 that starts.'],
  update: ['serve v0.3.2', 'v0.3.2 starts again: the next Start of an installation on v0.3.1 updates to it.'],
  'app-update': ['offer-app 0.4.0', 'Zephlin 0.4.0 is offered. Stop Zephlin from the status window (tray: Status); ' +
    'the setup page then offers Update and restart.'],
};

// Starts the world (in a session of its own: Ctrl-C is this script's to handle, in order); it
// answers one JSON line, then one line for each command.
function startWorld() {
  const child = spawn(worldFile, [programFile, join(here, 'back-end-tool.json'), '--person'], {
    stdio: ['pipe', 'pipe', 'inherit'],
    detached: true,
  });
  const pending = [];
  createInterface({ input: child.stdout }).on('line', (line) => pending.shift()?.(JSON.parse(line)));
  const ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
  const next = () => new Promise((resolve) => pending.push(resolve));
  return {
    first: Promise.race([next(), ended.then((code) => ({ error: `road_world ended (${code})` }))]),
    ask(command) {
      const answer = next();
      child.stdin.write(`${command}\n`);
      return answer;
    },
    // Closing its input tears it down: the engine emptied and stopped, servers closed, folder deleted.
    close() {
      child.stdin.end();
      return ended;
    },
  };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The program's environment: the world's, a home of its own in the world's folder (removed with it),
// and the display of this terminal.
function programEnvironment(world) {
  const home = join(world.folder, 'person');
  const runtime = join(home, 'runtime');
  mkdirSync(runtime, { recursive: true, mode: 0o700 });
  const env = { ...process.env, ...world.env };
  // A key of the apps broker in this terminal's environment would skip the apps step.
  for (const name of ['COMPOSIO_API_KEY', 'ARCADE_API_KEY', 'ZEPHLIN_BROKER_PROVIDER']) delete env[name];
  // The display's own files are found through the home and runtime folders being replaced.
  if (!env.XAUTHORITY && process.env.HOME && existsSync(join(process.env.HOME, '.Xauthority')))
    env.XAUTHORITY = join(process.env.HOME, '.Xauthority');
  if (env.WAYLAND_DISPLAY && !isAbsolute(env.WAYLAND_DISPLAY) && process.env.XDG_RUNTIME_DIR)
    env.WAYLAND_DISPLAY = join(process.env.XDG_RUNTIME_DIR, env.WAYLAND_DISPLAY);
  Object.assign(env, {
    HOME: home,
    XDG_RUNTIME_DIR: runtime,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local', 'share'),
    XDG_CACHE_HOME: join(home, '.cache'),
  });
  // The web engine's sandbox cannot run as root.
  if (process.getuid?.() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
  return env;
}

say('Starting the world: a private Podman service, a local registry, a code host, the back-end tool...');
const world = startWorld();
const first = await world.first;
if (first.error) {
  process.stderr.write(`[world] the world did not start: ${first.error}\n`);
  await world.close();
  process.exit(1);
}

let output = '';
const keep = (data) => {
  output = (output + data).slice(-16_000);
};
const program = spawn(first.program, [], { env: programEnvironment(first), stdio: ['ignore', 'pipe', 'pipe'], detached: true });
program.stdout.on('data', keep);
program.stderr.on('data', keep);
const programEnded = new Promise((resolve) => program.on('exit', (code, signal) => resolve(code ?? signal)));

say(`Zephlin started (process ${program.pid}) against a world on this computer, in ${first.folder}:
every outside service is a local stand-in. This machine's Podman runs behind a private service with a
compose stand-in; a local registry holds v0.3.1's images; a fake code host serves v0.3.1 (the latest)
and v0.3.2 (the release this program runs, so the first Start updates to it) and the program's update
feed; a fake back-end tool signs in with the code ROAD-1234; a fake intake takes the telemetry.
Every step succeeds until you type a move:`);
for (const [word, what] of moves) say(`  ${word.padEnd(12)}${what}`);
say('Quit Zephlin from its tray, or press Ctrl-C here: the world is torn down with it.');

let ending = null;
const programEndedText = 'Zephlin ended: tearing the world down.';
// Stops the program (and one its own update started), then the world; exits with the program's code.
function end(why, code = 0) {
  if (ending) {
    if (why !== programEndedText) say('Still ending: Zephlin first, then the world.');
    return ending;
  }
  say(why);
  ending = (async () => {
    // A termination signal takes the program's quit: the stack stopped, then exit. The limit is a
    // safety net far above a quit's few seconds.
    const signalled = new Set();
    for (let waited = 0; ; waited += 500) {
      const left = processesOf(first.program);
      if (left.length === 0) break;
      for (const pid of left) {
        const signal = waited >= 180_000 ? 'SIGKILL' : signalled.has(pid) ? null : 'SIGTERM';
        signalled.add(pid);
        try {
          if (signal) process.kill(pid, signal);
        } catch {}
      }
      await sleep(500);
    }
    await world.close();
    // A program that did not take its quit (its display gone with Ctrl-C under xvfb-run) can leave
    // engine commands behind, which end once they find the world's service gone.
    for (let waited = 0; waited < 90_000 && processesNaming(first.folder).length > 0; waited += 500) {
      if (waited === 5_000) {
        const left = processesNaming(first.folder);
        let name = '';
        try {
          name = ` (${readFileSync(`/proc/${left[0]}/cmdline`, 'latin1').split('\0').slice(0, 4).join(' ')} ...)`;
        } catch {}
        say(`Waiting for ${left.length} command(s) the program left behind to end${name}.`);
      }
      if (waited >= 60_000) {
        for (const pid of processesNaming(first.folder)) {
          try {
            process.kill(pid, 'SIGKILL');
          } catch {}
        }
      }
      await sleep(500);
    }
    say('The world is torn down: no container, process or folder of it is left.');
    process.exit(code);
  })();
  return ending;
}

for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(signal, () => end(`${signal === 'SIGINT' ? 'Ctrl-C' : signal}: ending Zephlin, then the world.`));

// The program ended: its own update may have started it again from its new file; that one is
// followed until it ends too.
programEnded.then(async (code) => {
  await sleep(1000);
  if (processesOf(first.program).length > 0) {
    say('Zephlin handed over to its updated program; following it.');
    while (processesOf(first.program).length > 0) await sleep(500);
  }
  // Once the world is ending, an end of the program is expected (under xvfb-run, Ctrl-C also ends
  // the display), so its output is no news.
  if (code !== 0 && !ending) process.stderr.write(`[world] Zephlin ended with ${code}; its last output:\n${output}\n`);
  end(programEndedText, code === 0 ? 0 : 1);
});

createInterface({ input: process.stdin }).on('line', async (line) => {
  const word = line.trim();
  if (!word || ending) return;
  if (word === 'quit') return end('Ending Zephlin, then the world.');
  const move = answers[word];
  if (!move) {
    say(`"${word}" is not a move; the moves are ${moves.map(([name]) => name).join(', ')}.`);
    return;
  }
  const answer = await world.ask(move[0]);
  say(answer.error ? `The world could not do that: ${answer.error}` : move[1]);
});
