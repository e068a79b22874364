import { describe, expect, it, vi } from "vitest";
import { OperationCancelledError, type PageOperationContext } from "../notes/pipeline";
import {
  createRealtimePasteQueue,
  GAP_FALLBACK_MESSAGE,
  MAX_QUEUE_SIZE,
  mountLiveSessionListeners,
  PASTE_DELAY_MS,
  type TranscriptChunk,
} from "./paste_queue";

const ctx: PageOperationContext = { operationId: "op-1", userId: "u1", userGeneration: 1, recordingGeneration: 2, privacyModeEnabled: false };
const wire = { operationId: "op-1", userId: "u1", userGeneration: 1, recordingGeneration: 2 };

const chunk = (sequence: number, text: string, extra: Partial<TranscriptChunk> = {}): TranscriptChunk => ({
  id: `s1:${sequence}`,
  sessionId: "s1",
  sequence,
  text,
  isPartial: false,
  ...extra,
});

const flush = async () => {
  for (let i = 0; i < 30; i++) await new Promise((r) => setTimeout(r, 0));
};

// The core as the queue sees it: a log of pastes, pauses, copies and reports.
function harness(options: { outcome?: (text: string) => unknown; check?: (n: number) => boolean } = {}) {
  const log: string[] = [];
  let checks = 0;
  const invoke = vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
    if (command === "paste_transcript_chunk") {
      expect(args.context).toEqual(wire);
      log.push(`paste ${args.content}`);
      const outcome = options.outcome ? options.outcome(String(args.content)) : "pasted_verified";
      if (outcome instanceof Error) throw outcome.message;
      return outcome;
    }
    if (command === "copy_operation_text") log.push(`copy ${args.content}`);
    else if (command === "report_recording_error") log.push(`report ${args.message}`);
    else log.push(command);
    return null;
  });
  const operationCheck = vi.fn(async () => {
    checks += 1;
    if (options.check && !options.check(checks)) throw new OperationCancelledError();
  });
  const queue = createRealtimePasteQueue({
    invoke: invoke as never,
    operationCheck,
    sleep: async (ms) => {
      log.push(`wait ${ms}`);
    },
  });
  return { queue, log, invoke, operationCheck, pastes: () => log.filter((l) => l.startsWith("paste ")) };
}

const complete = (expectedParts: number, transcript = "", completedParts = expectedParts, streamingComplete = true) => ({
  sessionId: "s1",
  mode: "RealTime",
  transcript,
  expectedParts,
  completedParts,
  streamingComplete,
});

describe("RealtimePasteQueue", () => {
  it("keeps the spoken order: 1, 0, 2 are pasted as 0, 1, 2 with a pause after each", async () => {
    const { queue, log, pastes } = harness();
    expect(await queue.startSession("s1")).toBe(true);
    await queue.processRealtimeChunk(chunk(1, "b"), ctx);
    await flush();
    expect(pastes()).toEqual([]);
    await queue.processRealtimeChunk(chunk(0, "a"), ctx);
    await queue.processRealtimeChunk(chunk(2, "c"), ctx);
    await flush();
    expect(log).toEqual(["paste a", `wait ${PASTE_DELAY_MS}`, "paste b", `wait ${PASTE_DELAY_MS}`, "paste c", `wait ${PASTE_DELAY_MS}`]);
    await queue.completeSession("s1", ctx, "a b c", complete(3));
    expect(log.filter((l) => l.startsWith("copy"))).toEqual([]);
    expect(queue.getActiveSessionId()).toBeNull();
  });

  it.each<[string, TranscriptChunk]>([
    ["a repeated id", chunk(0, "a")],
    ["an already released sequence under a new id", chunk(0, "again", { id: "other" })],
    ["a partial chunk", chunk(1, "draft", { isPartial: true })],
    ["a negative sequence", chunk(-1, "x", { id: "neg" })],
    ["a sequence that is not a safe integer", chunk(1.5, "x", { id: "frac" })],
  ])("pastes nothing twice and ignores %s", async (_, extra) => {
    const { queue, pastes } = harness();
    await queue.startSession("s1");
    await queue.processRealtimeChunk(chunk(0, "a"), ctx);
    await flush();
    await queue.processRealtimeChunk(extra, ctx);
    await flush();
    expect(pastes()).toEqual(["paste a"]);
  });

  it("refuses a chunk of another session", async () => {
    const { queue, pastes } = harness();
    await queue.startSession("s1");
    await expect(queue.processRealtimeChunk(chunk(0, "a", { sessionId: "s2" }), ctx)).rejects.toBeInstanceOf(OperationCancelledError);
    await flush();
    expect(pastes()).toEqual([]);
  });

  it("a blank chunk releases its sequence without pasting or keeping text", async () => {
    const { queue, pastes } = harness();
    await queue.startSession("s1");
    await queue.processRealtimeChunk(chunk(0, "   "), ctx);
    await queue.processRealtimeChunk(chunk(1, "b"), ctx);
    await flush();
    expect(pastes()).toEqual(["paste b"]);
    expect(queue.inspect()).toMatchObject({ nextSequence: 2, accumulatedText: ["b"] });
  });

  it("stops pasting after clipboard_ready and copies the whole transcript at the end", async () => {
    const { queue, log, pastes } = harness({ outcome: () => "clipboard_ready" });
    await queue.startSession("s1");
    await queue.processRealtimeChunk(chunk(0, "a"), ctx);
    await flush();
    await queue.processRealtimeChunk(chunk(1, "b"), ctx);
    await flush();
    expect(pastes()).toEqual(["paste a"]);
    await queue.completeSession("s1", ctx, "  a b  ", complete(2));
    expect(log.at(-1)).toBe("copy a b");
  });

  it("a refused paste switches to the clipboard", async () => {
    const { queue, log, pastes } = harness({ outcome: (t) => (t === "a" ? new Error("Too many insertions") : "pasted_verified") });
    await queue.startSession("s1");
    await queue.processRealtimeChunk(chunk(0, "a"), ctx);
    await flush();
    await queue.processRealtimeChunk(chunk(1, "b"), ctx);
    await flush();
    expect(pastes()).toEqual(["paste a"]);
    await queue.completeSession("s1", ctx, "", complete(2));
    expect(log.at(-1)).toBe("copy a b");
  });

  it("copies the whole transcript when chunks are missing at completion", async () => {
    const { queue, log } = harness();
    await queue.startSession("s1");
    for (const n of [0, 1, 2, 3]) await queue.processRealtimeChunk(chunk(n, `w${n}`), ctx);
    await flush();
    await queue.completeSession("s1", ctx, "w0 w1 w2 w3 w4", complete(5));
    expect(log.at(-1)).toBe("copy w0 w1 w2 w3 w4");
  });

  it.each([
    ["the session did not complete", complete(1, "a", 1, false)],
    ["fewer parts completed than expected", complete(1, "a", 0)],
  ])("copies when %s", async (_, payload) => {
    const { queue, log } = harness();
    await queue.startSession("s1");
    await queue.processRealtimeChunk(chunk(0, "a"), ctx);
    await queue.completeSession("s1", ctx, "a", payload);
    expect(log.at(-1)).toBe("copy a");
  });

  it("gives up pasting when more than the limit waits", async () => {
    let release: () => void = () => undefined;
    const gate = new Promise<void>((r) => (release = r));
    const { queue, pastes, log } = harness({ outcome: () => gate.then(() => "pasted_verified") });
    await queue.startSession("s1");
    for (let n = 0; n <= MAX_QUEUE_SIZE + 1; n++) await queue.processRealtimeChunk(chunk(n, `w${n}`), ctx);
    expect(queue.inspect().clipboardFallback).toBe(true);
    release();
    await flush();
    expect(pastes()).toEqual(["paste w0"]);
    await queue.completeSession("s1", ctx, "", complete(MAX_QUEUE_SIZE + 2));
    expect(log.at(-1)).toBe(`copy ${Array.from({ length: MAX_QUEUE_SIZE + 2 }, (_, n) => `w${n}`).join(" ")}`);
  });

  it("drops stale work: a clear during a pause pastes and copies nothing more", async () => {
    let queue!: ReturnType<typeof createRealtimePasteQueue>;
    const log: string[] = [];
    queue = createRealtimePasteQueue({
      invoke: (async (command: string, args: Record<string, unknown>) => {
        log.push(`${command} ${args.content ?? ""}`.trim());
        return "pasted_verified";
      }) as never,
      operationCheck: async () => undefined,
      sleep: async () => {
        await queue.clearQueue();
      },
    });
    await queue.startSession("s1");
    await queue.processRealtimeChunk(chunk(0, "a"), ctx);
    await queue.processRealtimeChunk(chunk(1, "b"), ctx);
    await flush();
    expect(log).toEqual(["paste_transcript_chunk a"]);
    await queue.completeSession("s1", ctx, "a b", complete(2));
    expect(log).toEqual(["paste_transcript_chunk a"]);
  });

  it("copies nothing for an operation that became stale", async () => {
    let stale = false;
    const h = harness({ outcome: () => "clipboard_ready", check: () => !stale });
    await h.queue.startSession("s1");
    await h.queue.processRealtimeChunk(chunk(0, "a"), ctx);
    await flush();
    stale = true;
    await expect(h.queue.completeSession("s1", ctx, "a", complete(1))).rejects.toBeInstanceOf(OperationCancelledError);
    expect(h.log.some((l) => l.startsWith("copy"))).toBe(false);
  });

  // A piece whose check fails while its dictation is still current must not leave a silent hole in
  // the field: nothing after it is pasted, the clipboard gets the whole transcript and the user is told.
  it("a failed check of a current piece falls back to the clipboard for the whole transcript and says so", async () => {
    // Checks: 1-4 accept and paste "a" (accept, before, after, around the pause...), then the check
    // before pasting "b" fails once.
    const failing = new Set<number>();
    const h = harness({ check: (n) => !failing.has(n) });
    await h.queue.startSession("s1");
    await h.queue.processRealtimeChunk(chunk(0, "no"), ctx);
    await flush();
    const before = h.operationCheck.mock.calls.length;
    // Accepting "b" takes one check; the loop's check before pasting it is the next one.
    failing.add(before + 2);
    await h.queue.processRealtimeChunk(chunk(1, "fever"), ctx);
    await flush();
    await h.queue.processRealtimeChunk(chunk(2, "today"), ctx);
    await flush();
    expect(h.pastes()).toEqual(["paste no"]);
    await h.queue.completeSession("s1", ctx, "no fever today", complete(3));
    expect(h.log.slice(-2)).toEqual(["copy no fever today", `report ${GAP_FALLBACK_MESSAGE}`]);
  });

  it("a failed check at acceptance of a current piece also falls back and says so", async () => {
    const h = harness({ check: (n) => n !== 1 });
    await h.queue.startSession("s1");
    await h.queue.processRealtimeChunk(chunk(0, "no"), ctx);
    await h.queue.processRealtimeChunk(chunk(1, "fever"), ctx);
    await flush();
    expect(h.pastes()).toEqual([]);
    await h.queue.completeSession("s1", ctx, "no fever", complete(2));
    expect(h.log.slice(-2)).toEqual(["copy no fever", `report ${GAP_FALLBACK_MESSAGE}`]);
  });
});

describe("live-session listeners", () => {
  function listeners(privacy = false) {
    const handlers = new Map<string, (p: unknown) => void>();
    const h = harness();
    const pipeline = {
      addActiveStreamingSession: vi.fn(),
      removeActiveStreamingSession: vi.fn(),
      clearActiveStreamingSessions: vi.fn(),
      cancelGeneration: vi.fn(),
    };
    const unmount = mountLiveSessionListeners({
      listen: async (event, handler) => {
        handlers.set(event, handler as (p: unknown) => void);
        return () => handlers.delete(event);
      },
      invoke: h.invoke as never,
      queue: h.queue,
      operationCheck: h.operationCheck,
      privacyModeEnabled: () => privacy,
      pipeline,
    });
    const emit = (event: string, payload: unknown) => handlers.get(event)!(payload);
    return { ...h, handlers, pipeline, unmount, emit };
  }

  it("runs a real-time session from start to completion", async () => {
    const l = listeners();
    await flush();
    l.emit("streaming-session-started", { sessionId: "s1", mode: "RealTime", context: wire });
    l.emit("transcript-chunk", { ...chunk(1, "b"), context: wire });
    l.emit("transcript-chunk", { ...chunk(0, "a"), context: wire });
    await flush();
    expect(l.pipeline.addActiveStreamingSession).toHaveBeenCalledWith("s1");
    expect(l.pastes()).toEqual(["paste a", "paste b"]);
    expect(l.operationCheck).toHaveBeenCalledWith({ ...wire, privacyModeEnabled: false });
    l.emit("streaming-session-complete", { ...complete(2, "a b"), context: wire });
    await flush();
    expect(l.pipeline.removeActiveStreamingSession).toHaveBeenCalledWith("s1");
    expect(l.log.at(-1)).toBe("finish_streaming_output");
    expect(l.invoke).toHaveBeenLastCalledWith("finish_streaming_output", { context: wire });
    expect(l.queue.getActiveSessionId()).toBeNull();
  });

  it.each([
    ["a session that is not real-time", { sessionId: "s1", mode: "Accumulating", context: wire }],
    ["an event without a valid context", { sessionId: "s1", mode: "RealTime", context: { operationId: 1 } }],
  ])("ignores %s", async (_, payload) => {
    const l = listeners();
    await flush();
    l.emit("streaming-session-started", payload);
    await flush();
    expect(l.queue.getActiveSessionId()).toBeNull();
  });

  it("a cancellation of another session has no effect; of its own clears the queue", async () => {
    const l = listeners();
    await flush();
    l.emit("streaming-session-started", { sessionId: "s1", mode: "RealTime", context: wire });
    await flush();
    l.emit("streaming-session-cancelled", { sessionId: "other" });
    expect(l.queue.getActiveSessionId()).toBe("s1");
    l.emit("streaming-session-cancelled", { sessionId: "s1" });
    await flush();
    expect(l.queue.getActiveSessionId()).toBeNull();
    expect(l.pipeline.removeActiveStreamingSession).toHaveBeenCalledWith("s1");
  });

  it("an operation cancellation skips the handlers already waiting", async () => {
    const l = listeners();
    await flush();
    l.emit("streaming-session-started", { sessionId: "s1", mode: "RealTime", context: wire });
    await flush();
    l.emit("transcript-chunk", { ...chunk(0, "a"), context: wire });
    l.emit("operation-cancelled", {});
    await flush();
    expect(l.pastes()).toEqual([]);
    expect(l.pipeline.cancelGeneration).toHaveBeenCalled();
    expect(l.pipeline.clearActiveStreamingSessions).toHaveBeenCalled();
    expect(l.queue.getActiveSessionId()).toBeNull();
  });

  it("a failed completion sets the overlay unavailable and still finishes the output", async () => {
    const l = listeners();
    await flush();
    l.emit("streaming-session-started", { sessionId: "s1", mode: "RealTime", context: wire });
    await flush();
    l.operationCheck.mockImplementation(async () => {
      throw new OperationCancelledError();
    });
    l.emit("streaming-session-complete", { ...complete(1, "a"), context: wire });
    await flush();
    expect(l.log.slice(-2)).toEqual(["set_overlay_state", "finish_streaming_output"]);
    expect(l.invoke).toHaveBeenCalledWith("set_overlay_state", { state: "unavailable" });
  });

  it("removing the listeners unregisters them and clears the queue", async () => {
    const l = listeners();
    await flush();
    l.emit("streaming-session-started", { sessionId: "s1", mode: "RealTime", context: wire });
    await flush();
    l.unmount();
    await flush();
    expect(l.handlers.size).toBe(0);
    expect(l.queue.getActiveSessionId()).toBeNull();
  });
});
