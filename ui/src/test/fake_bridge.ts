// A stand-in for the shell's command bridge in jsdom: commands answer from a table, events are
// delivered by `emit`.
import { vi } from "vitest";

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

export function installFakeBridge(answers: Record<string, Answer> = {}) {
  const handlers = new Map<string, Set<(m: { event: string; payload: unknown }) => void>>();
  const invoke = vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
    if (!(command in answers)) return null;
    const a = answers[command];
    const value = typeof a === "function" ? (a as (x: Record<string, unknown>) => unknown)(args) : a;
    if (value instanceof Error) throw value.message;
    return value;
  });
  window.__QUILLHARBOR__ = {
    invoke,
    listen: async (event, handler) => {
      const set = handlers.get(event) ?? new Set();
      set.add(handler);
      handlers.set(event, set);
      return () => set.delete(handler);
    },
  };
  return {
    invoke,
    answers,
    emit(event: string, payload: unknown) {
      for (const h of [...(handlers.get(event) ?? [])]) h({ event, payload });
    },
    listening: (event: string) => handlers.get(event)?.size ?? 0,
    calls: (command: string) => invoke.mock.calls.filter((c) => c[0] === command).map((c) => c[1]),
  };
}
