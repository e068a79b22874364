// What the compact microphone menu shows: its choices, the trigger's text and tooltip, and where
// the open list goes in the window.
export interface MicrophoneDevice {
  index?: unknown;
  name: string;
  is_default?: boolean;
}

const isDefaultName = (name: unknown) => typeof name !== "string" || name.trim() === "" || name.toLowerCase() === "default";

// The setting's value, "default" for an empty one or any spelling of "default".
export function chosenMicrophone(setting: unknown): string {
  return isDefaultName(setting) ? "default" : (setting as string);
}

// The loaded devices except those named "default", one per name, in the order first seen.
export function deviceChoices(devices: MicrophoneDevice[]): string[] {
  const names: string[] = [];
  for (const d of devices) {
    if (!d || typeof d.name !== "string" || d.name.toLowerCase() === "default" || names.includes(d.name)) continue;
    names.push(d.name);
  }
  return names;
}

export interface MenuInputs {
  chosen: string;
  devices: MicrophoneDevice[];
  loadFailed: boolean;
  loading: boolean;
  visitActive: boolean;
  activeMicrophone: string | null;
  setting: unknown;
  disabled: boolean;
  hasSnapshot: boolean;
}

export function activeMicrophoneName(i: Pick<MenuInputs, "visitActive" | "activeMicrophone" | "devices">): string | null {
  if (i.visitActive) return i.activeMicrophone || null;
  return i.devices.find((d) => d?.is_default === true)?.name ?? null;
}

export function defaultEntryLabel(i: MenuInputs): string {
  const active = activeMicrophoneName(i);
  if (i.loadFailed && !active) return "System default (refresh inputs)";
  return active ? `System default · ${active}` : "System default";
}

export function isChosenUnavailable(i: MenuInputs): boolean {
  return i.chosen !== "default" && !i.devices.some((d) => d?.name === i.chosen);
}

export function triggerText(i: MenuInputs): string {
  if (i.chosen === "default") return defaultEntryLabel(i);
  if (isChosenUnavailable(i) && i.devices.length > 0) return `${i.chosen} (unavailable)`;
  return i.chosen;
}

export function triggerDisabled(i: MenuInputs): boolean {
  return i.disabled || !i.hasSnapshot || (i.loading && i.devices.length === 0);
}

export function triggerTooltip(i: MenuInputs): string {
  if (i.disabled) {
    const setting = typeof i.setting === "string" && i.setting ? i.setting : null;
    return `Microphone: ${activeMicrophoneName(i) ?? setting ?? "System default"}. Finish this visit to change input.`;
  }
  if (i.loadFailed) return "Could not load microphones. Refresh to retry.";
  return `Microphone: ${triggerText(i)}`;
}

// The list's entries: [value, label].
export function listEntries(i: MenuInputs): [string, string][] {
  const out: [string, string][] = [["default", defaultEntryLabel(i)]];
  if (isChosenUnavailable(i)) out.push([i.chosen, `${i.chosen} (unavailable)`]);
  for (const name of deviceChoices(i.devices)) out.push([name, name]);
  return out;
}

export interface Rect {
  top: number;
  bottom: number;
  left: number;
  width: number;
}
export interface Placement {
  top?: number;
  bottom?: number;
  left: number;
  width: number;
  maxHeight: number;
  upwards: boolean;
}

const MARGIN = 8;
const clamp = (v: number, lo: number, hi: number) => Math.max(lo, Math.min(hi, v));

// Placement of the open list, fixed to the window (`bottom` counts from the window's bottom edge).
export function listPlacement(trigger: Rect, windowWidth: number, windowHeight: number): Placement {
  const below = windowHeight - trigger.bottom - MARGIN;
  const above = trigger.top - MARGIN;
  const upwards = below < 160 && above > below;
  const width = Math.min(Math.max(trigger.width + 24, 210), windowWidth - 16);
  const left = clamp(trigger.left, MARGIN, windowWidth - width - MARGIN);
  const maxHeight = clamp((upwards ? above : below) - 6, 76, 240);
  return upwards
    ? { bottom: windowHeight - trigger.top + 5, left, width, maxHeight, upwards }
    : { top: trigger.bottom + 5, left, width, maxHeight, upwards };
}
