// The shell's facilities that the pages call. The shell grants each window only what its page
// calls (the main page: everything below; the overlay pages: reading the settings store).
import { invoke } from "./bridge";

export function appVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}

export function writeClipboardText(text: string): Promise<void> {
  return invoke<void>("plugin:clipboard-manager|write_text", { text });
}

// https and mailto addresses only.
export function openUrl(url: string): Promise<void> {
  return invoke<void>("plugin:opener|open_url", { url });
}

// Reads one key of a key-value store file of the application data directory (the pages never
// write the stores).
export async function storeGet<T>(file: string, key: string): Promise<T | undefined> {
  const rid = await invoke<string>("plugin:store|load", { path: file });
  const [value, exists] = await invoke<[T | null, boolean]>("plugin:store|get", { rid, key });
  return exists ? (value as T) : undefined;
}

export interface PhysicalSize {
  width: number;
  height: number;
}
export interface MonitorInfo {
  name: string;
  position: { x: number; y: number };
  size: PhysicalSize;
  scaleFactor: number;
}

export const currentWindow = {
  setSize: (width: number, height: number) => invoke<void>("plugin:window|set_size", { width, height }),
  innerSize: () => invoke<PhysicalSize>("plugin:window|inner_size"),
  scaleFactor: () => invoke<number>("plugin:window|scale_factor"),
  isMaximized: () => invoke<boolean>("plugin:window|is_maximized"),
  isMinimized: () => invoke<boolean>("plugin:window|is_minimized"),
  currentMonitor: () => invoke<MonitorInfo | null>("plugin:window|current_monitor"),
};

export interface FacilityResponse {
  status: number;
  url: string;
  headers: [string, string][];
  body: string;
}

// A request to the web application through the shell's HTTP facility (no token; the shell allows
// only the web application's origin).
export function shellFetch(
  url: string,
  init: { method?: string; headers?: Record<string, string>; body?: string; connectTimeout?: number; timeout?: number } = {},
): Promise<FacilityResponse> {
  return invoke<FacilityResponse>("plugin:http|fetch", { url, ...init });
}
