// The page's side of the shell's updater: check for a newer version, and download and install it.
// The shell verifies the installer's signature before it runs anything; where it has no installer
// to run it keeps the verified file, answers `installed` false and says so in `message`. Only an
// install that happened may be followed by a restart. Progress reaches the calling window as
// "updater-progress" events.
import { invoke, listen } from "./bridge";

export interface UpdateInfo {
  version: string;
  currentVersion: string;
  date: string | null;
  body: string | null;
}

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export interface InstallOutcome {
  installed: boolean;
  path: string;
  // Why nothing was installed and what to do, when `installed` is false.
  message: string | null;
}

export function checkForUpdate(): Promise<UpdateInfo | null> {
  return invoke<UpdateInfo | null>("plugin:updater|check");
}

export async function downloadAndInstall(onEvent: (event: DownloadEvent) => void): Promise<InstallOutcome> {
  const unlisten = await listen<DownloadEvent>("updater-progress", (message) => onEvent(message.payload));
  try {
    return await invoke<InstallOutcome>("plugin:updater|download_and_install");
  } finally {
    unlisten();
  }
}

// Byte counters and progress (0 to 100) of a running download.
export interface DownloadCounters {
  received: number;
  total: number;
  progress: number;
}

export const idleCounters: DownloadCounters = { received: 0, total: 0, progress: 0 };

export function applyDownloadEvent(counters: DownloadCounters, event: DownloadEvent): DownloadCounters {
  switch (event.event) {
    case "Started":
      return { received: 0, total: event.data.contentLength ?? 0, progress: 0 };
    case "Progress": {
      const received = counters.received + event.data.chunkLength;
      const progress =
        counters.total > 0 ? Math.min(100, Math.round((received / counters.total) * 100)) : counters.progress;
      return { ...counters, received, progress };
    }
    case "Finished":
      return { ...counters, progress: 100 };
  }
}

export interface UpdateControlState {
  checking: boolean;
  available: boolean;
  installing: boolean;
  progress: number;
  upToDate: boolean;
}

// The control's text, by precedence.
export function updateControlText(s: UpdateControlState): string {
  if (s.installing) {
    if (s.progress >= 1 && s.progress <= 99) return `Downloading... ${String(s.progress).padStart(3, " ")}%`;
    return s.progress === 100 ? "Installing..." : "Preparing...";
  }
  if (s.checking) return "Checking...";
  if (s.upToDate) return "Up to date";
  if (s.available) return "Update available";
  return "Check for updates";
}

// A primary button installs, a secondary one runs a check asked for by the user; null is plain text.
export function updateControlButton(s: UpdateControlState): "primary" | "secondary" | null {
  if (s.installing || s.checking) return null;
  if (s.available) return "primary";
  return s.upToDate ? null : "secondary";
}
