// The page's side of the command bridge, and the pages' only way to the core. The native shell
// places `__QUILLHARBOR__` in every page it serves (in a window or over the headless bridge).
// Application commands are called by name ("get_settings"); the shell's facilities by their key
// ("plugin:window|set_size"), which the shell grants per window (see lib/facilities.ts).

export type Unlisten = () => void;
export interface EventMessage<T> {
  event: string;
  payload: T;
}

interface NativeBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (message: EventMessage<unknown>) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __QUILLHARBOR__?: NativeBridge;
  }
}

function native(): NativeBridge {
  const bridge = window.__QUILLHARBOR__;
  if (!bridge) throw new Error("The command bridge is not available in this page.");
  return bridge;
}

// Resolves with the command's JSON result; rejects with its error text.
export function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return native().invoke(command, args) as Promise<T>;
  } catch (error) {
    return Promise.reject(error instanceof Error ? error.message : String(error));
  }
}

export function listen<T>(event: string, handler: (message: EventMessage<T>) => void): Promise<Unlisten> {
  try {
    return native().listen(event, handler as (message: EventMessage<unknown>) => void);
  } catch (error) {
    return Promise.reject(error instanceof Error ? error.message : String(error));
  }
}

// The label of the window this page runs in ("main", "recording_overlay", "recording_controls").
export function windowLabel(): string {
  return new URLSearchParams(window.location.search).get("window") ?? "main";
}

// Rejection values of the bridge are texts; anything else is turned into one for the user.
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}
