// The JSON records the program sends to the page: command answers, failures and event payloads.
// They are typed as the program writes them; anything the page derives lives in the rule modules.

export type ProblemConnection = 'model' | 'intelligence' | 'installation';

export interface Problem {
  said: string;
  detail?: string | null;
  connection?: ProblemConnection;
  database_reset?: string;
  leftover_reset?: string[];
  leftover_containers?: string[];
}

export interface PullingImage {
  name: string;
  bytes: number;
  size?: number;
  /** The pull goes without the stall limit until it shows its copying: only the engine can end it. */
  awaitingEngine?: boolean;
}

export interface DownloadProgress {
  done: number;
  total: number;
  bytes: number;
  bytesPerSecond?: number;
  pulling: PullingImage[];
}

export interface SetupStep {
  step: string;
  ok: boolean;
  detail: string;
  running: boolean;
  downloadBytes?: number;
  downloads?: DownloadProgress;
}

/** A step as the page holds it: the program never sends `since`; the page records it itself. */
export interface UiStep extends SetupStep {
  since?: number;
  /** The step waits for the user (a sign-in, the license agreement): neither done nor failed. */
  waiting?: boolean;
}

export interface QuitProgress {
  seq: number;
  steps: SetupStep[];
}

export interface UpdateProgress {
  downloaded: number;
  total: number | null;
  restarting: boolean;
}

export interface UpdateOffer {
  version: string | null;
  current: string;
  installing: UpdateProgress | null;
}

export interface ProcessMemory {
  name: string;
  memoryBytes: number | null;
}

export interface DesktopStatus {
  zephlinRunning: boolean;
  zephlinHeld: boolean;
  processes: ProcessMemory[];
  containers: ProcessMemory[];
  intelligenceStack: string | null;
  intelligenceContainers: ProcessMemory[];
  engine: string | null;
  root: string;
  appPort: number | null;
  version: string;
  build: string;
}

export interface HarnessChoice {
  id: string;
  agentUrl?: string | null;
}

export interface ChosenModel {
  provider: string;
  login: string;
  apiKey?: string;
  baseUrl?: string;
  containerBaseUrl?: string;
  model?: string;
  token?: string;
  saved?: boolean;
}

export type Blocker =
  | 'wsl-absent'
  | 'wsl-one'
  | 'wsl-no-kernel'
  | 'virtual-machine-platform-disabled'
  | 'virtualization-disabled'
  | 'nested-virtualization-unavailable'
  | 'not-administrator';

export interface SavedModelState {
  modelApiKeys: { openai: boolean | null; anthropic: boolean | null; compatible: boolean | null };
  modelSessions: {
    openai: boolean | null;
    anthropic: boolean | null;
    google?: boolean;
    xai?: boolean;
  };
  model: string | null;
}

/** `harness` is written as null when the record names none. */
export interface Launch {
  harness: HarnessChoice | null;
}

export interface LocalEvalSummary {
  stack: string;
  ownership: string;
  phase: string;
  connected: boolean;
}

export interface SavedSetup {
  values: Record<string, string>;
  saved: SavedModelState;
  launch?: Launch;
  installation?: Launch;
  autoStart?: boolean;
  localEval?: LocalEvalSummary;
  /** Only when the saved AI connection is there but cannot be read. */
  savedProblem?: Problem;
}

export type StackReadiness = 'ready' | 'starting' | 'stopped' | 'degraded' | 'unknown';
export type LocalEvalOutcome = 'completed' | 'blocked' | 'failed';

export interface LocalStack {
  id: string;
  installedRelease?: string | null;
  urls: { api: string; gateway: string };
}

export interface LocalEvalResult {
  outcome: LocalEvalOutcome;
  stack: LocalStack | null;
  reason: string | null;
  readiness: StackReadiness;
  updateTo: string | null;
}

export interface ConnectAnswer {
  outcome: LocalEvalOutcome;
  reason: string | null;
  stack: LocalStack | null;
  conflicted: boolean;
}

export interface Terms {
  status: 'signed-out' | 'required' | 'not-required' | 'unavailable' | 'engine-not-ready';
  accepted?: boolean;
  organizationName: string;
  url: string;
  version: string;
}

export interface SignInPage {
  userCode: string;
  url: string;
}

export interface UpgradeDue {
  from: string;
  to: string;
}

export interface UpgradeOutcome {
  from: string;
  to: string;
  moved: boolean;
  notice: Problem | null;
}

export interface ProviderOption {
  id: string;
  name: string;
  summary: string;
  logins: string[];
  mark: string | null;
  caution: { says: string; reads_more_at: string } | null;
}
