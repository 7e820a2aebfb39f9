import { describe, expect, test } from 'vitest';
import type { Blocker } from '../../src/rules/records';
import { BLOCKERS, blocker_commands, manual_steps, WindowsScreens, type ManualStep } from '../../src/rules/windows';
import { FakeIpc, flush } from './fake_ipc';

const words = (step: ManualStep) => step.segments.map((segment) => segment.text).join('');

const DISM_WSL = 'dism.exe /online /enable-feature /featurename:Microsoft-Windows-Subsystem-Linux /all /norestart';
const DISM_VMP = 'dism.exe /online /enable-feature /featurename:VirtualMachinePlatform /all /norestart';

describe('blocker commands and manual steps', () => {
  test.each<[string, string, string[]]>([
    ['one command', 'Run `wsl --install` in an administrator PowerShell.', ['wsl --install']],
    ['three in order', `Run \`${DISM_WSL}\`, then \`${DISM_VMP}\`, then \`wsl --install\`.`, [DISM_WSL, DISM_VMP, 'wsl --install']],
    ['none', 'Turn on virtualization in the firmware.', []],
    ['an unclosed backtick is no command', 'Run `wsl --update and restart.', []],
    ['an empty pair is no command', 'Quote `` nothing, then `wsl --update`.', ['wsl --update']],
  ])('%s', (_, instruction, commands) => {
    expect(blocker_commands(instruction)).toEqual(commands);
  });

  test('someone else acts for not-administrator: three command lines and "from your own account"', () => {
    const steps = manual_steps('not-administrator', `Run \`${DISM_WSL}\`, \`${DISM_VMP}\` and \`wsl --install\`.`);
    expect(steps.map(words)).toEqual([
      'Ask an administrator to open PowerShell as an administrator: right-click the Start button and choose Terminal (Admin).',
      'Have them paste these commands and press Enter:',
      'Restart Windows, then open Zephlin again from your own account.',
    ]);
    expect(steps[1]?.commands).toEqual([DISM_WSL, DISM_VMP, 'wsl --install']);
    expect(steps[0]?.segments.find((segment) => segment.kind === 'bold')?.text).toBe('Terminal (Admin)');
  });

  test('an instruction without commands gives the user two steps', () => {
    const steps = manual_steps('wsl-one', 'Switch the default version to 2.');
    expect(steps.map(words)).toEqual([
      'Open PowerShell as an administrator: right-click the Start button and choose Terminal (Admin).',
      'Restart Windows, then open Zephlin again.',
    ]);
  });

  test.each<[Blocker, string[]]>([
    ['virtualization-disabled', [
      'Restart and open the firmware settings (UEFI or BIOS). The key is usually F2, F10, F12 or Delete while the computer starts.',
      'Turn on Intel VT-x (Intel Virtualization Technology) or AMD-V (SVM Mode), then save and restart.',
      'Start Zephlin again.',
    ]],
    ['nested-virtualization-unavailable', [
      'Shut down this virtual machine.',
      'In the virtual machine app on the host, turn on nested virtualization for it. In Hyper-V, run Set-VMProcessor -VMName <name> -ExposeVirtualizationExtensions $true; in VMware, Enable hypervisor applications; in Parallels, Enable nested virtualization. In the cloud, choose a size that supports it.',
      'Start the virtual machine, then open Zephlin again.',
    ]],
  ])('%s has no fix and its own firmware steps, whatever the instruction says', (blocker, expected) => {
    expect(BLOCKERS[blocker].fix).toBeNull();
    expect(BLOCKERS[blocker].actor).toBe('nobody');
    expect(manual_steps(blocker, 'Run `wsl --install`.').map(words)).toEqual(expected);
  });

  test('the shared WSL sentence opens the reasons of wsl-absent and not-administrator', () => {
    const shared = 'Zephlin runs its services in Linux containers. On Windows, those need Windows Subsystem for Linux (WSL 2). ';
    expect(BLOCKERS['wsl-absent'].reason).toBe(`${shared}It's a one-time setup.`);
    expect(BLOCKERS['not-administrator'].reason).toBe(
      `${shared}Turning it on needs administrator rights, which this account does not have.`,
    );
  });
});

describe('the fix and the restart', () => {
  function screens(answers: ConstructorParameters<typeof FakeIpc>[0]) {
    const ipc = new FakeIpc(answers);
    const seen: string[] = [];
    const model = new WindowsScreens(ipc, () => seen.push('restart screen'), () => seen.push('reload'));
    return { ipc, model, seen };
  }

  test.each<[string, unknown, string[]]>([
    ['restart-needed hands over to the restart screen', 'restart-needed', ['restart screen']],
    ['done reloads the page', 'done', ['reload']],
    ['any other answer reloads too', null, ['reload']],
  ])('%s', async (_, outcome, seen_after) => {
    const { ipc, model, seen } = screens({ windows_fix: { ok: outcome } });
    await model.fix('wsl-one');
    expect(ipc.calls('windows_fix')).toEqual([{ blocker: 'wsl-one' }]);
    expect(seen).toEqual(seen_after);
    expect(model.state).toEqual({ fixing: false, restarting: false, problem: null });
  });

  test('a failed fix shows its Problem and runs again afresh', async () => {
    const failure = { said: 'Zephlin could not turn on WSL.', detail: 'dism exit 740' };
    const { ipc, model, seen } = screens({ windows_fix: [{ hold: true }, { ok: 'done' }] });
    const running = model.fix('wsl-absent');
    expect(model.state.fixing).toBe(true);
    void model.fix('wsl-absent');
    expect(ipc.calls('windows_fix')).toHaveLength(1);
    ipc.settle('windows_fix', { fail: failure });
    await running;
    expect(model.state).toMatchObject({ fixing: false, problem: failure });
    await model.fix('wsl-absent');
    expect(model.state.problem).toBeNull();
    expect(seen).toEqual(['reload']);
  });

  test('a restart stays restarting on success and becomes usable again on failure', async () => {
    const ok = screens({ windows_restart: { ok: null } });
    await ok.model.restart();
    expect(ok.model.state.restarting).toBe(true);

    const failing = screens({ windows_restart: { fail: { said: 'Zephlin could not restart Windows.', detail: null } } });
    await failing.model.restart();
    await flush();
    expect(failing.model.state).toMatchObject({ restarting: false, problem: { said: 'Zephlin could not restart Windows.' } });
  });
});
