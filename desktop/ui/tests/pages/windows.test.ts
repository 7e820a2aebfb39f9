// The Windows readiness screens in a real browser: each blocker's screen, the fix, the restart flow and
// the page reload after a fix that needs no restart.

import { expect, test } from 'vitest';
import { fresh_setup, page_fixture } from './harness';

const fixture = page_fixture();

const DISM_WSL = 'dism.exe /online /enable-feature /featurename:Microsoft-Windows-Subsystem-Linux /all /norestart';
const DISM_VMP = 'dism.exe /online /enable-feature /featurename:VirtualMachinePlatform /all /norestart';

const blocked = (blocker: string, instruction: string) =>
  fresh_setup({ windows_blocker: { ok: blocker }, windows_blocker_instruction: { ok: instruction } });

test('each blocker screen explains, offers its fix where there is one and lists the manual steps', async () => {
  const session = await fixture.open(blocked('not-administrator', `Run \`${DISM_WSL}\`, \`${DISM_VMP}\`, then \`wsl --install\`.`));
  const { page } = session;
  await session.context.grantPermissions(['clipboard-read', 'clipboard-write']);

  await page.getByRole('heading', { name: 'An administrator needs to turn on WSL' }).waitFor();
  expect(await page.getByRole('button', { name: 'Set up Windows' }).isEnabled()).toBe(true);
  const manual = page.locator('details.manual');
  expect(await manual.evaluate((el) => (el as HTMLDetailsElement).open)).toBe(false);
  await page.getByText('Or run the commands yourself').click();
  const steps = manual.locator('.manual-steps > li');
  expect(await steps.count()).toBe(3);
  expect(await steps.nth(1).locator('code .command').allTextContents()).toEqual([DISM_WSL, DISM_VMP, 'wsl --install']);
  expect(await steps.nth(1).textContent()).toContain('Have them paste these commands and press Enter:');
  expect(await steps.nth(2).textContent()).toBe('Restart Windows, then open Zephlin again from your own account.');
  await page.getByRole('button', { name: 'Copy' }).click();
  await page.getByRole('button', { name: 'Copied' }).waitFor();
  expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(`${DISM_WSL}\n${DISM_VMP}\nwsl --install`);
  await page.getByRole('button', { name: 'Copy' }).waitFor();

  // The firmware case: no button, no disclosure, its own steps and footnote.
  await session.rescript(blocked('virtualization-disabled', 'Turn on virtualization in the firmware settings.'));
  await page.reload();
  await page.getByRole('heading', { name: 'Turn on virtualization' }).waitFor();
  expect(await page.getByRole('button').count()).toBe(0);
  expect(await page.locator('details').count()).toBe(0);
  expect(await page.locator('.manual-steps > li').allTextContents()).toEqual([
    'Restart and open the firmware settings (UEFI or BIOS). The key is usually F2, F10, F12 or Delete while the computer starts.',
    'Turn on Intel VT-x (Intel Virtualization Technology) or AMD-V (SVM Mode), then save and restart.',
    'Start Zephlin again.',
  ]);
  await page.getByText("In a virtual machine, turn on nested virtualization for it in the host's settings instead.").waitFor();

  // An instruction without commands gives a list of two.
  await session.rescript(blocked('wsl-one', 'Set the default version to 2.'));
  await page.reload();
  await page.getByRole('heading', { name: 'Switch Windows Subsystem for Linux to version 2' }).waitFor();
  expect(await page.locator('.manual-steps > li').count()).toBe(2);
  expect(await page.getByRole('button', { name: 'Switch to WSL 2' }).count()).toBe(1);
  expect(session.errors).toEqual([]);
});

test('every blocker has its title, its fix button or none, and the disclosure only with a fix', async () => {
  const session = await fixture.open(blocked('wsl-absent', 'Run `wsl --install`.'));
  const { page } = session;
  const screens: Array<[string, string, string | null]> = [
    ['wsl-absent', 'Turn on Windows Subsystem for Linux', 'Set up Windows'],
    ['wsl-one', 'Switch Windows Subsystem for Linux to version 2', 'Switch to WSL 2'],
    ['wsl-no-kernel', 'Finish installing Windows Subsystem for Linux', 'Finish setting up WSL'],
    ['virtual-machine-platform-disabled', 'Turn on Virtual Machine Platform', 'Set up Windows'],
    ['not-administrator', 'An administrator needs to turn on WSL', 'Set up Windows'],
    ['virtualization-disabled', 'Turn on virtualization', null],
    ['nested-virtualization-unavailable', 'Turn on nested virtualization', null],
  ];
  for (const [blocker, title, fix] of screens) {
    await session.rescript(blocked(blocker, 'Run `wsl --update`.'));
    await page.reload();
    await page.getByRole('heading', { name: title, exact: true }).waitFor();
    expect(await page.getByText('Before Zephlin can start').count()).toBe(1);
    expect(await page.getByRole('button').allTextContents()).toEqual(fix === null ? [] : [fix]);
    expect(await page.getByText('Or run the commands yourself').count()).toBe(fix === null ? 0 : 1);
  }
  expect((await session.calls('windows_blocker_instruction')).map((call) => call.args)).toEqual([
    { blocker: 'nested-virtualization-unavailable' },
  ]);
  expect(session.errors).toEqual([]);
});

test('a fix that needs a restart leads to the restart screen, whose failure can be retried', async () => {
  const session = await fixture.open({
    ...blocked('wsl-absent', 'Run `wsl --install`.'),
    windows_fix: { hold: true },
    windows_restart: [{ fail: { said: 'Zephlin could not restart Windows.', detail: 'shutdown.exe exit 1190' } }, { hold: true }],
  });
  const { page } = session;
  await page.getByRole('heading', { name: 'Turn on Windows Subsystem for Linux' }).waitFor();
  await page.getByText('Windows will ask for permission, then needs one restart.').waitFor();
  await page.getByRole('button', { name: 'Set up Windows' }).click();
  await page.getByText('Setting up Windows. Approve the Windows prompt if it asks; this can take a few minutes.').waitFor();
  expect(await page.getByRole('button', { name: 'Set up Windows' }).isDisabled()).toBe(true);
  expect(await session.calls('windows_fix')).toEqual([expect.objectContaining({ args: { blocker: 'wsl-absent' } })]);
  await session.release('windows_fix', { ok: 'restart-needed' });

  await page.getByRole('heading', { name: 'Restart Windows to finish' }).waitFor();
  await page.getByRole('button', { name: 'Restart now' }).click();
  const box = page.getByRole('alert').filter({ hasText: 'That didn’t finish' });
  await box.getByText('Zephlin could not restart Windows.').waitFor();
  expect(await page.getByRole('button', { name: 'Restart now' }).isEnabled()).toBe(true);
  await page.getByRole('button', { name: 'Restart now' }).click();
  await page.getByText('Restarting Windows…').waitFor();
  expect(await box.count()).toBe(0);
  expect(await page.getByRole('button', { name: 'Restart now' }).isDisabled()).toBe(true);
});

test('a fix that is done reloads the page, and with the blocker gone the welcome follows', async () => {
  const session = await fixture.open({ ...blocked('wsl-one', 'Run `wsl --set-default-version 2`.'), windows_fix: { ok: 'done' } });
  const { page } = session;
  await page.getByRole('heading', { name: 'Switch Windows Subsystem for Linux to version 2' }).waitFor();
  await session.rescript(fresh_setup());
  const reloaded = page.waitForEvent('load');
  await page.getByRole('button', { name: 'Switch to WSL 2' }).click();
  await reloaded;
  await page.getByRole('heading', { name: 'Set up Zephlin' }).waitFor();
  expect(session.errors).toEqual([]);
});

test('long command lines wrap inside the window instead of being cut', async () => {
  const session = await fixture.open(blocked('not-administrator', `Run \`${DISM_WSL}\`, \`${DISM_VMP}\`, then \`wsl --install\`.`));
  const { page } = session;
  await page.setViewportSize({ width: 520, height: 800 });
  await page.getByText('Or run the commands yourself').click();
  const block = page.locator('.command-block pre');
  await block.waitFor();
  const fits = await block.evaluate((pre) => {
    const card = (pre.closest('.card') as HTMLElement).getBoundingClientRect();
    const lines = [...pre.querySelectorAll('.command')].map((line) => line.getBoundingClientRect());
    return {
      scrolls: pre.scrollWidth > pre.clientWidth,
      inside: lines.every((line) => line.left >= card.left && line.right <= card.right),
      lines: lines.length,
    };
  });
  expect(fits).toEqual({ scrolls: false, inside: true, lines: 3 });
});

test('a Windows check that fails offers Try again, which checks again and goes on when it answers', async () => {
  const session = await fixture.open(
    fresh_setup({ windows_blocker: { fail: { said: 'Zephlin could not ask Windows about WSL.', detail: 'wsl.exe exit 1' } } }),
  );
  const { page } = session;
  await page.getByRole('heading', { name: 'Zephlin could not check Windows setup' }).waitFor();
  await page.getByRole('alert').filter({ hasText: 'Zephlin could not ask Windows about WSL.' }).waitFor();
  // Still failing: the same screen again, with its way on.
  let reloaded = page.waitForEvent('load');
  await page.getByRole('button', { name: 'Try again' }).press('Enter');
  await reloaded;
  await page.getByRole('button', { name: 'Try again' }).waitFor();
  expect(await session.calls('windows_blocker')).toHaveLength(1);
  // Windows answers now: the check ends clear and the welcome follows.
  await session.rescript(fresh_setup());
  reloaded = page.waitForEvent('load');
  await page.getByRole('button', { name: 'Try again' }).click();
  await reloaded;
  await page.getByRole('heading', { name: 'Set up Zephlin' }).waitFor();
  expect(await session.calls('windows_blocker')).toHaveLength(1);
  expect(session.errors).toEqual([]);
});
