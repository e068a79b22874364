// The live dictation paste queue: in real-time streaming mode the core sends each finished piece of
// a dictation as a "transcript-chunk"; the queue puts the pieces in spoken order and pastes them one
// after another through the core, 100 ms apart. As soon as anything goes wrong it stops pasting and,
// when the session ends, puts the whole transcript on the clipboard instead, so the field never
// ends with a silent gap or a repeated piece.
import { contextOnly, OperationCancelledError, parseOperationContext, type PageOperationContext } from "../notes/pipeline";

export const PASTE_DELAY_MS = 100;
export const MAX_QUEUE_SIZE = 50;
// Told to the user when a piece could not be typed while its dictation was still current.
export const GAP_FALLBACK_MESSAGE =
  "Part of your dictation could not be typed into your field. The whole transcript is on the clipboard.";

export interface TranscriptChunk {
  id: string;
  sessionId: string;
  sequence: number;
  text: string;
  isPartial: boolean;
}

export interface CompletionPayload {
  sessionId: string;
  mode?: string;
  transcript?: string;
  expectedParts?: number;
  completedParts?: number;
  streamingComplete?: boolean;
}

interface Item {
  chunk: TranscriptChunk;
  context: PageOperationContext;
  epoch: number;
}

export interface PasteQueueDeps {
  invoke: <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
  // The pipeline's operation check: rejects with OperationCancelledError when the operation is stale.
  operationCheck: (context: PageOperationContext) => Promise<void>;
  sleep?: (ms: number) => Promise<void>;
  log?: (level: "info" | "warn" | "error", message: string) => void;
}

const defaultSleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export function createRealtimePasteQueue(deps: PasteQueueDeps) {
  const sleep = deps.sleep ?? defaultSleep;
  const log = deps.log ?? (() => undefined);
  let sessionId: string | null = null;
  let epoch = 0;
  let nextSequence = 0;
  let pendingChunks = new Map<number, Item>();
  let processedChunkIds = new Set<string>();
  let pasteQueue: Item[] = [];
  let worker: Promise<void> | null = null;
  let clipboardFallback = false;
  // Why the fallback started when the cause is a piece that could not be typed into the field.
  let gapReported = false;
  let accumulatedText: string[] = [];

  const isCurrent = (item: Item) => item.epoch === epoch && item.chunk.sessionId === sessionId;

  async function checkItem(item: Item) {
    if (!isCurrent(item)) throw new OperationCancelledError();
    await deps.operationCheck(item.context);
    if (!isCurrent(item)) throw new OperationCancelledError();
  }

  function fallBack() {
    clipboardFallback = true;
    pasteQueue = [];
  }

  // A check that failed while the item's epoch and session were still current leaves a hole in the
  // pasted text: from here on the clipboard gets the whole transcript and the user is told.
  function checkFailed(item: Item) {
    if (!isCurrent(item)) return;
    log("warn", `Live paste: piece ${item.chunk.sequence} failed its check; the transcript goes to the clipboard`);
    gapReported = true;
    fallBack();
  }

  const isDuplicate = (chunk: TranscriptChunk) =>
    processedChunkIds.has(chunk.id) || chunk.sequence < nextSequence || pendingChunks.has(chunk.sequence);

  async function pasteLoop() {
    while (pasteQueue.length > 0) {
      const item = pasteQueue.shift()!;
      try {
        await checkItem(item);
      } catch (error) {
        if (!(error instanceof OperationCancelledError)) throw error;
        checkFailed(item);
        continue;
      }
      let outcome: unknown;
      try {
        outcome = await deps.invoke("paste_transcript_chunk", { content: item.chunk.text, context: contextOnly(item.context) });
      } catch (error) {
        log("warn", `Live paste refused: ${String(error)}`);
        if (isCurrent(item)) fallBack();
        continue;
      }
      // The piece is in the field (or on its way to the clipboard); a stale check from here on only
      // skips the pause.
      try {
        await checkItem(item);
        if (outcome === "clipboard_ready") {
          fallBack();
          return;
        }
        await checkItem(item);
        await sleep(PASTE_DELAY_MS);
        await checkItem(item);
      } catch (error) {
        if (!(error instanceof OperationCancelledError)) throw error;
        if (outcome === "clipboard_ready" && isCurrent(item)) fallBack();
      }
    }
  }

  function ensureWorker() {
    if (worker) return;
    const run: Promise<void> = pasteLoop()
      .catch((error) => log("error", `Live paste stopped: ${String(error)}`))
      .finally(() => {
        if (worker === run) worker = null;
      });
    worker = run;
  }

  function release() {
    while (pendingChunks.has(nextSequence)) {
      const item = pendingChunks.get(nextSequence)!;
      pendingChunks.delete(nextSequence);
      nextSequence += 1;
      if (item.chunk.text.trim() === "") continue;
      accumulatedText.push(item.chunk.text);
      if (clipboardFallback) continue;
      pasteQueue.push(item);
      if (pasteQueue.length > MAX_QUEUE_SIZE) {
        log("warn", "Live paste: too many pieces waiting; the transcript goes to the clipboard");
        fallBack();
      }
    }
    if (pasteQueue.length > 0) ensureWorker();
  }

  const api = {
    getActiveSessionId: () => sessionId,
    // The held state, for tests and diagnostics.
    inspect: () => ({ sessionId, epoch, nextSequence, clipboardFallback, accumulatedText: [...accumulatedText], queued: pasteQueue.length }),

    async clearQueue() {
      epoch += 1;
      sessionId = null;
      pasteQueue = [];
      processedChunkIds = new Set();
      pendingChunks = new Map();
      accumulatedText = [];
      nextSequence = 0;
      clipboardFallback = false;
      gapReported = false;
      if (worker) await worker.catch(() => undefined);
    },

    async startSession(id: string): Promise<boolean> {
      await api.clearQueue();
      const mine = epoch;
      await Promise.resolve();
      if (epoch !== mine) return false;
      sessionId = id;
      return true;
    },

    async processRealtimeChunk(chunk: TranscriptChunk, context: PageOperationContext): Promise<void> {
      if (!chunk || !chunk.sessionId || chunk.sessionId !== sessionId) throw new OperationCancelledError();
      if (chunk.isPartial === true || !Number.isSafeInteger(chunk.sequence) || chunk.sequence < 0) return;
      if (typeof chunk.id !== "string" || typeof chunk.text !== "string" || isDuplicate(chunk)) return;
      const item: Item = { chunk, context, epoch };
      try {
        await checkItem(item);
      } catch (error) {
        if (!(error instanceof OperationCancelledError)) throw error;
        checkFailed(item);
        return;
      }
      if (isDuplicate(chunk)) return;
      processedChunkIds.add(chunk.id);
      pendingChunks.set(chunk.sequence, item);
      release();
    },

    async completeSession(id: string, context: PageOperationContext, transcript: string | undefined, payload: CompletionPayload) {
      if (id !== sessionId) return;
      const mine = epoch;
      const stillCurrent = () => sessionId === id && epoch === mine;
      if (worker) await worker.catch(() => undefined);
      if (!stillCurrent()) return;
      if (payload.streamingComplete === false || payload.completedParts !== payload.expectedParts || nextSequence !== payload.expectedParts) {
        clipboardFallback = true;
      }
      const finalText = (transcript ?? "").trim() || accumulatedText.join(" ").trim();
      if (clipboardFallback && finalText) {
        await deps.operationCheck(context);
        if (!stillCurrent()) return;
        await deps.invoke("copy_operation_text", { content: finalText, context: contextOnly(context) });
        if (gapReported && stillCurrent()) {
          await deps
            .invoke("report_recording_error", { context: contextOnly(context), message: GAP_FALLBACK_MESSAGE })
            .catch(() => undefined);
        }
      }
      if (stillCurrent()) await api.clearQueue();
    },
  };
  return api;
}

export type RealtimePasteQueue = ReturnType<typeof createRealtimePasteQueue>;

// ---- The page's listeners of the live-session events -------------------------------------------

export interface LiveSessionDeps {
  listen: <T>(event: string, handler: (payload: T) => void) => Promise<() => void>;
  invoke: <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
  queue: RealtimePasteQueue;
  operationCheck: (context: PageOperationContext) => Promise<void>;
  privacyModeEnabled: () => boolean;
  pipeline: {
    addActiveStreamingSession(id: string): void;
    removeActiveStreamingSession(id: string): void;
    clearActiveStreamingSessions(): void;
    cancelGeneration(): void;
  };
}

// Registers the listeners; answers the function that removes them.
export function mountLiveSessionListeners(deps: LiveSessionDeps): () => void {
  const { queue, pipeline } = deps;
  let handlerEpoch = 0;
  let chain: Promise<void> = Promise.resolve();
  let startingSession: string | null = null;
  let live = true;
  const off: (() => void)[] = [];
  const keep = (p: Promise<() => void>) => p.then((u) => (live ? off.push(u) : u())).catch(() => undefined);

  // Unwraps a context event and runs its handler in the chain, in arrival order.
  function chained<P extends Record<string, unknown>>(event: string, handler: (payload: P, context: PageOperationContext, isCurrent: () => boolean) => Promise<void>) {
    keep(
      deps.listen<unknown>(event, (raw) => {
        if (!raw || typeof raw !== "object") return;
        const payload = raw as P;
        const parsed = parseOperationContext(payload.context);
        if (!parsed) return;
        const context: PageOperationContext = { ...parsed, privacyModeEnabled: deps.privacyModeEnabled() };
        const arrival = handlerEpoch;
        const isCurrent = () => arrival === handlerEpoch;
        chain = chain.then(() => (isCurrent() ? handler(payload, context, isCurrent) : undefined)).catch(() => undefined);
      }),
    );
  }

  chained<Record<string, unknown>>("streaming-session-started", async (p, context, isCurrent) => {
    if (p.mode !== "RealTime" || typeof p.sessionId !== "string") return;
    const id = p.sessionId;
    await deps.operationCheck(context);
    if (!isCurrent()) return;
    startingSession = id;
    const started = await queue.startSession(id);
    if (startingSession === id) startingSession = null;
    if (started && isCurrent()) pipeline.addActiveStreamingSession(id);
  });

  chained<Record<string, unknown>>("transcript-chunk", async (p, context) => {
    await queue.processRealtimeChunk(p as unknown as TranscriptChunk, context).catch(() => undefined);
  });

  chained<Record<string, unknown>>("streaming-session-complete", async (p, context) => {
    const payload = p as unknown as CompletionPayload;
    if (payload.mode !== "RealTime" || payload.sessionId !== queue.getActiveSessionId()) return;
    pipeline.removeActiveStreamingSession(payload.sessionId);
    try {
      await queue.completeSession(payload.sessionId, context, payload.transcript, payload);
    } catch (error) {
      await deps.invoke("set_overlay_state", { state: "unavailable" }).catch(() => undefined);
      throw error;
    } finally {
      await deps.invoke("finish_streaming_output", { context: contextOnly(context) }).catch(() => undefined);
    }
  });

  keep(
    deps.listen<unknown>("operation-cancelled", () => {
      handlerEpoch += 1;
      pipeline.cancelGeneration();
      pipeline.clearActiveStreamingSessions();
      void queue.clearQueue();
    }),
  );
  keep(
    deps.listen<{ sessionId?: unknown }>("streaming-session-cancelled", (p) => {
      const id = p?.sessionId;
      if (typeof id !== "string" || (id !== queue.getActiveSessionId() && id !== startingSession)) return;
      handlerEpoch += 1;
      if (startingSession === id) startingSession = null;
      pipeline.removeActiveStreamingSession(id);
      void queue.clearQueue();
    }),
  );

  return () => {
    live = false;
    handlerEpoch += 1;
    off.splice(0).forEach((u) => u());
    void queue.clearQueue();
  };
}
