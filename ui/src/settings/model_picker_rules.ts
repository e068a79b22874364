// The model picker's rules that do not depend on the page: the models it lists, the download
// speed statistics, and the text of its status button.
export interface ModelInfo {
  id: string;
  name: string;
  description: string;
  filename: string;
  url: string | null;
  size_mb: number;
  is_downloaded: boolean;
  is_downloading: boolean;
  partial_size: number;
  is_directory: boolean;
  engine_type: "Whisper" | "Parakeet" | "Quillharbor" | "Uzu";
}

export interface DownloadProgress {
  model_id: string;
  downloaded: number;
  total: number;
  percentage: number;
}

export type PickerStatus = "loading" | "ready" | "downloading" | "extracting" | "error" | "none";

export interface DownloadStats {
  startTime: number;
  lastTime: number;
  lastBytes: number;
  speed: number; // MB/s
}

export const RECOMMENDED_MODEL = "parakeet-tdt-0.6b-v3";

// Shown while the models come from the local stand-in of the model store (an https address on
// the loopback interface), which serves only a synthetic model.
export const STAND_IN_MODEL_NOTICE =
  "Local stand-in model store: the model it offers is a format-true stand-in that writes placeholder words, " +
  "not a real speech model. No real speech model can be downloaded on this machine.";

export function fromLocalStandIn(models: ModelInfo[]): boolean {
  return models.some((m) => m.url?.startsWith("https://127.0.0.1:") ?? false);
}

// Speech models only: the local language model never appears in the picker.
export function speechModels(models: ModelInfo[]): ModelInfo[] {
  return models.filter((m) => m.engine_type !== "Uzu");
}

export function clampPercent(p: number): number {
  return Math.min(100, Math.max(0, Math.round(p)));
}

// Counts a payload only when more than 0.5 s passed since the last counted one; the first counted
// interval sets the speed, later ones smooth it 80/20.
export function nextStats(previous: DownloadStats | undefined, bytes: number, nowMs: number): DownloadStats {
  if (!previous) return { startTime: nowMs, lastTime: nowMs, lastBytes: bytes, speed: 0 };
  const seconds = (nowMs - previous.lastTime) / 1000;
  if (seconds <= 0.5) return previous;
  const instant = Math.max(0, (bytes - previous.lastBytes) / 1048576 / seconds);
  const speed = previous.speed === 0 ? instant : 0.8 * previous.speed + 0.2 * instant;
  return { ...previous, lastTime: nowMs, lastBytes: bytes, speed };
}

export function pickerButtonText(args: {
  models: ModelInfo[];
  current: string;
  status: PickerStatus;
  error: string | null;
  progress: Record<string, DownloadProgress>;
  extracting: string[];
}): string {
  const name = (id: string) => args.models.find((m) => m.id === id)?.name;
  if (args.extracting.length === 1) return `Extracting ${name(args.extracting[0]) ?? "Model"}...`;
  if (args.extracting.length > 1) return `Extracting ${args.extracting.length} models...`;
  const downloads = Object.values(args.progress);
  if (downloads.length === 1) return `Downloading ${clampPercent(downloads[0].percentage)}%`;
  if (downloads.length > 1) return `Downloading ${downloads.length} models...`;
  const currentName = name(args.current);
  switch (args.status) {
    case "ready":
      return currentName ?? "Model Ready";
    case "loading":
      return currentName ? `Loading ${currentName}...` : "Loading...";
    case "extracting":
      return currentName ? `Extracting ${currentName}...` : "Extracting...";
    case "error":
      return args.error ?? "Model Error";
    case "none":
      return "No Model - Download Required";
    default:
      return currentName ?? "Select Model";
  }
}
