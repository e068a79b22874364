// The CompanionSnapshotStore: each page's copy of the core's recording snapshot. It polls the core
// every second, applies the core's push events in between, refuses backwards updates by revision,
// keeps the confirmed phrases of the live transcript, and sends recording commands one at a time.
import { createStore, failureText } from "../lib/store";
import { withTimeout } from "../lib/with_timeout";

export interface TranscriptSegment {
  sequence: number;
  text: string;
  finalized: boolean;
}
export interface TranscriptView {
  operationId: string | null;
  revision: number;
  segments: TranscriptSegment[];
  finalized: boolean;
}
export interface CompanionSnapshot {
  revision?: number;
  phase: string;
  elapsed: number;
  operationId: string | null;
  ready: boolean;
  recordingReady: boolean;
  setupMessage: string | null;
  needsPermissions: boolean;
  systemAudio: boolean;
  captureError: string | null;
  outputError: string | null;
  clipboardReady: boolean;
  transcript: string;
  transcriptView: TranscriptView | null;
  previewError: boolean;
  activeMicrophone: string | null;
  dictationCommandMode: boolean;
  canUseRaw: boolean;
  settings: Record<string, unknown>;
  [key: string]: unknown;
}

// A ready snapshot with no visit and nothing to show: the base of the walkthrough's practice.
export function idleSnapshot(settings: Record<string, unknown>): CompanionSnapshot {
  return {
    phase: "idle",
    elapsed: 0,
    operationId: null,
    ready: true,
    recordingReady: true,
    setupMessage: null,
    needsPermissions: false,
    systemAudio: false,
    captureError: null,
    outputError: null,
    clipboardReady: false,
    transcript: "",
    transcriptView: null,
    previewError: false,
    activeMicrophone: null,
    dictationCommandMode: false,
    canUseRaw: false,
    settings,
  };
}

export interface CompanionState {
  snapshot: CompanionSnapshot | null;
  error: string | null;
  pending: boolean;
}

const ACTIVE_PHASES = new Set(["starting", "recording", "paused", "transcribing", "generating"]);

export function isVisitActive(snapshot: CompanionSnapshot | null): boolean {
  return Boolean(snapshot && (snapshot.operationId || ACTIVE_PHASES.has(snapshot.phase)));
}

export function joinedTranscript(view: TranscriptView): string {
  return view.segments
    .map((s) => s.text)
    .filter((t) => t !== "")
    .join(" ");
}

const isWhole = (n: unknown) => typeof n === "number" && Number.isInteger(n) && n >= 0;

function validView(v: unknown): v is TranscriptView {
  if (!v || typeof v !== "object") return false;
  const view = v as TranscriptView;
  if (!isWhole(view.revision) || !Array.isArray(view.segments) || typeof view.finalized !== "boolean") return false;
  if (view.operationId !== null && typeof view.operationId !== "string") return false;
  const seen = new Set<number>();
  for (const s of view.segments) {
    if (!s || !isWhole(s.sequence) || typeof s.text !== "string" || typeof s.finalized !== "boolean") return false;
    if (seen.has(s.sequence)) return false;
    seen.add(s.sequence);
  }
  return true;
}

// The view to hold after `incoming` arrived while `held` was held.
export function mergeViews(held: TranscriptView | null, incoming: unknown): TranscriptView | null {
  if (!validView(incoming)) return held;
  if (!held) return incoming;
  if (incoming.revision < held.revision) return held;
  if (incoming.revision === held.revision) {
    return incoming.operationId === null && incoming.segments.length === 0 ? incoming : held;
  }
  const same = incoming.operationId === held.operationId;
  if (same) {
    if (held.finalized) return held;
    if (!incoming.finalized) {
      const lost = held.segments.some(
        (h) => h.finalized && !incoming.segments.some((s) => s.finalized && s.sequence === h.sequence && s.text === h.text),
      );
      if (lost) return held;
    }
  }
  const segments = [...incoming.segments]
    .sort((a, b) => a.sequence - b.sequence)
    .map((s) => {
      if (!same) return s;
      const old = held.segments.find((h) => h.sequence === s.sequence && h.text === s.text && h.finalized === s.finalized);
      return old ?? s;
    });
  return { ...incoming, segments };
}

export interface CompanionDeps {
  invoke: <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
  listen: <T>(event: string, handler: (payload: T) => void) => Promise<() => void>;
  // Called when a snapshot's settings differ from the settings mirror.
  settingsChanged(settings: Record<string, unknown>): void;
  currentSettings(): Record<string, unknown> | null;
}

export function createCompanionStore(deps: CompanionDeps) {
  const store = createStore<CompanionState>({ snapshot: null, error: null, pending: false });

  function applySnapshot(next: CompanionSnapshot | null | undefined) {
    if (!next || !next.settings) return;
    const held = store.get().snapshot;
    if (held && (next.revision ?? 0) < (held.revision ?? 0)) return;
    let snapshot = next;
    if (next.transcriptView) {
      const merged = mergeViews(held?.transcriptView ?? null, next.transcriptView);
      snapshot = { ...next, transcriptView: merged, transcript: merged ? joinedTranscript(merged) : next.transcript };
    }
    store.set({ snapshot });
    if (JSON.stringify(snapshot.settings) !== JSON.stringify(deps.currentSettings())) deps.settingsChanged(snapshot.settings);
  }

  function applyView(view: unknown) {
    const snapshot = store.get().snapshot;
    if (!snapshot) return;
    const held = snapshot.transcriptView;
    const incoming = view as TranscriptView | null;
    if (incoming && typeof incoming === "object") {
      if (incoming.operationId && held && held.operationId === null) return;
      if (incoming.operationId !== snapshot.operationId && incoming.operationId !== (held?.operationId ?? null)) return;
    }
    const merged = mergeViews(held, view);
    if (merged === held) return;
    store.set({ snapshot: { ...snapshot, transcriptView: merged, transcript: merged ? joinedTranscript(merged) : "" } });
  }

  async function refresh() {
    applySnapshot(
      await withTimeout(
        deps.invoke<CompanionSnapshot>("get_companion_snapshot"),
        5000,
        "Recording status is taking too long. Please retry.",
      ),
    );
  }

  let polls = 0;
  return {
    store,
    applySnapshot,
    applyView,
    refresh,
    // Starts polling; answers the function that stops it.
    startPolling(): () => void {
      let active = true;
      let running = false;
      const unlisten: (() => void)[] = [];
      const keep = (p: Promise<() => void>) =>
        p.then((u) => (active ? unlisten.push(u) : u())).catch(() => undefined);
      keep(deps.listen<CompanionSnapshot>("companion-changed", applySnapshot));
      keep(deps.listen<TranscriptView>("companion-transcript", applyView));
      const tick = () => {
        if (running || !active) return;
        running = true;
        refresh()
          .catch(() => undefined)
          .finally(() => (running = false));
      };
      tick();
      const timer = setInterval(tick, 1000);
      polls++;
      return () => {
        active = false;
        clearInterval(timer);
        unlisten.splice(0).forEach((u) => u());
        polls--;
      };
    },
    async send(command: string, args: Record<string, unknown> = {}): Promise<boolean> {
      if (store.get().pending) return false;
      let name = command;
      if (command === "pause_visit" || command === "finish_recording") {
        args = { ...args, operationId: store.get().snapshot?.operationId ?? null };
        if (command === "finish_recording") name = "finish_visit";
      }
      store.set({ pending: true, error: null });
      try {
        await withTimeout(
          deps.invoke(name, args),
          15000,
          "The recording control did not respond. Check the current status and retry.",
        );
        await refresh();
        return true;
      } catch (failure) {
        store.set({ error: typeof failure === "string" ? failure : `Error: ${failureText(failure, "failed")}` });
        return false;
      } finally {
        store.set({ pending: false });
      }
    },
    clearError() {
      store.set({ error: null });
    },
  };
}

export type CompanionStore = ReturnType<typeof createCompanionStore>;
