// The page's side of the command bridge. The native shell places `__QUILLHARBOR__` in every page
// it serves (in a window or over the headless bridge); pages reach the core only through it.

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

export function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return native().invoke(command, args) as Promise<T>;
}

export function listen<T>(event: string, handler: (message: EventMessage<T>) => void): Promise<Unlisten> {
  return native().listen(event, handler as (message: EventMessage<unknown>) => void);
}
