// The Windows readiness screens' rules: what each blocker is, what its fix asks, who has to act, the
// commands quoted in its instruction text and the numbered manual steps. The fix and the restart are
// the program's; `WindowsScreens` only calls them and keeps the screen's running mark and failure.

import type { Ipc } from './ipc';
import { failure_as_problem } from './problem';
import type { Blocker, Problem } from './records';
import { Store } from './store';

export type Actor = 'user' | 'someone-else' | 'nobody';

export interface BlockerFix {
  button: string;
  asks: string;
}

export interface BlockerDescription {
  title: string;
  reason: string;
  fix: BlockerFix | null;
  actor: Actor;
}

const WSL_NEEDED =
  'Zephlin runs its services in Linux containers. On Windows, those need Windows Subsystem for Linux (WSL 2).';
const ONE_RESTART = 'Windows will ask for permission, then needs one restart.';

export const BLOCKERS: Record<Blocker, BlockerDescription> = {
  'wsl-absent': {
    title: 'Turn on Windows Subsystem for Linux',
    reason: `${WSL_NEEDED} It's a one-time setup.`,
    fix: { button: 'Set up Windows', asks: ONE_RESTART },
    actor: 'user',
  },
  'wsl-one': {
    title: 'Switch Windows Subsystem for Linux to version 2',
    reason: "WSL is installed but set to version 1. Zephlin's containers need version 2.",
    fix: { button: 'Switch to WSL 2', asks: 'This takes a few seconds.' },
    actor: 'user',
  },
  'wsl-no-kernel': {
    title: 'Finish installing Windows Subsystem for Linux',
    reason: 'WSL is turned on, but its Linux kernel is missing, so nothing can run in it yet.',
    fix: { button: 'Finish setting up WSL', asks: ONE_RESTART },
    actor: 'user',
  },
  'virtual-machine-platform-disabled': {
    title: 'Turn on Virtual Machine Platform',
    reason: 'WSL 2 needs this Windows feature, and it is turned off.',
    fix: { button: 'Set up Windows', asks: ONE_RESTART },
    actor: 'user',
  },
  'not-administrator': {
    title: 'An administrator needs to turn on WSL',
    reason: `${WSL_NEEDED} Turning it on needs administrator rights, which this account does not have.`,
    fix: {
      button: 'Set up Windows',
      asks: "Windows will ask for an administrator's name and password, then needs one restart.",
    },
    actor: 'someone-else',
  },
  'virtualization-disabled': {
    title: 'Turn on virtualization',
    reason:
      "WSL 2 runs a small virtual machine, and virtualization is turned off in this computer's firmware. Zephlin cannot change that setting.",
    fix: null,
    actor: 'nobody',
  },
  'nested-virtualization-unavailable': {
    title: 'Turn on nested virtualization',
    reason:
      'This Windows runs in a virtual machine, and its host does not pass virtualization through to it. WSL 2 needs it to run, and nothing inside this virtual machine can turn it on.',
    fix: null,
    actor: 'nobody',
  },
};

/** Every piece of the instruction between a pair of backticks, in order; empty pieces are no command. */
export function blocker_commands(instruction: string): string[] {
  const commands: string[] = [];
  for (const match of instruction.matchAll(/`([^`]*)`/g)) {
    const command = match[1] as string;
    if (command.trim() !== '') commands.push(command);
  }
  return commands;
}

/** A piece of a manual step: plain text, text in bold, or inline code. */
export interface Segment {
  text: string;
  kind: 'plain' | 'bold' | 'code';
}

export interface ManualStep {
  segments: Segment[];
  /** The command block that follows the step's words, when it has one. */
  commands?: string[];
}

const plain = (text: string): Segment => ({ text, kind: 'plain' });
const bold = (text: string): Segment => ({ text, kind: 'bold' });
const code = (text: string): Segment => ({ text, kind: 'code' });

export const FOOTNOTES: Partial<Record<Blocker, string>> = {
  'nested-virtualization-unavailable':
    'Windows on a Mac with Apple silicon cannot do this in any virtual machine app. Use a Windows PC, or an x64 cloud virtual machine whose size supports nested virtualization.',
  'virtualization-disabled': "In a virtual machine, turn on nested virtualization for it in the host's settings instead.",
};

/** The numbered steps a person follows to clear the blocker by hand. */
export function manual_steps(blocker: Blocker, instruction: string): ManualStep[] {
  if (blocker === 'nested-virtualization-unavailable') {
    return [
      { segments: [plain('Shut down this virtual machine.')] },
      {
        segments: [
          plain('In the virtual machine app on the host, turn on nested virtualization for it. In Hyper-V, run '),
          code('Set-VMProcessor -VMName <name> -ExposeVirtualizationExtensions $true'),
          plain('; in VMware, '),
          bold('Enable hypervisor applications'),
          plain('; in Parallels, '),
          bold('Enable nested virtualization'),
          plain('. In the cloud, choose a size that supports it.'),
        ],
      },
      { segments: [plain('Start the virtual machine, then open Zephlin again.')] },
    ];
  }
  if (blocker === 'virtualization-disabled') {
    return [
      {
        segments: [
          plain(
            'Restart and open the firmware settings (UEFI or BIOS). The key is usually F2, F10, F12 or Delete while the computer starts.',
          ),
        ],
      },
      {
        segments: [
          plain('Turn on '),
          bold('Intel VT-x'),
          plain(' (Intel Virtualization Technology) or '),
          bold('AMD-V'),
          plain(' (SVM Mode), then save and restart.'),
        ],
      },
      { segments: [plain('Start Zephlin again.')] },
    ];
  }
  const someone_else = BLOCKERS[blocker].actor === 'someone-else';
  const steps: ManualStep[] = [
    {
      segments: [
        plain(someone_else ? 'Ask an administrator to open PowerShell as an administrator: ' : 'Open PowerShell as an administrator: '),
        plain('right-click the Start button and choose '),
        bold('Terminal (Admin)'),
        plain('.'),
      ],
    },
  ];
  const commands = blocker_commands(instruction);
  if (commands.length > 0) {
    steps.push({
      segments: [plain(someone_else ? 'Have them paste these commands and press Enter:' : 'Paste these commands and press Enter:')],
      commands,
    });
  }
  steps.push({
    segments: [plain(`Restart Windows, then open Zephlin again${someone_else ? ' from your own account.' : '.'}`)],
  });
  return steps;
}

export const FIX_RUNNING = 'Setting up Windows. Approve the Windows prompt if it asks; this can take a few minutes.';

export interface WindowsScreenState {
  fixing: boolean;
  restarting: boolean;
  problem: Problem | null;
}

/**
 * The running marks and failures of the blocker and restart screens. A fix that needs a restart hands
 * over to the restart screen; any other answer reloads the page so the flow checks Windows afresh.
 */
export class WindowsScreens extends Store<WindowsScreenState> {
  constructor(
    private readonly ipc: Ipc,
    private readonly on_restart_needed: () => void,
    private readonly reload: () => void,
  ) {
    super({ fixing: false, restarting: false, problem: null });
  }

  async fix(blocker: Blocker): Promise<void> {
    if (this.state.fixing) return;
    this.set({ problem: null, fixing: true });
    try {
      const outcome = await this.ipc.invoke('windows_fix', { blocker });
      if (outcome === 'restart-needed') this.on_restart_needed();
      else this.reload();
    } catch (failure) {
      this.set({ problem: failure_as_problem(failure) });
    } finally {
      this.set({ fixing: false });
    }
  }

  /** On success the screen stays restarting while Windows goes down. */
  async restart(): Promise<void> {
    if (this.state.restarting) return;
    this.set({ problem: null, restarting: true });
    try {
      await this.ipc.invoke('windows_restart');
    } catch (failure) {
      this.set({ problem: failure_as_problem(failure), restarting: false });
    }
  }
}
