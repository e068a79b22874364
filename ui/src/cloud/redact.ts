// Page log lines on their way to the core's log: personal data is removed unless the user turned
// debug mode on.
import { invoke } from "../lib/bridge";
import { storeGet } from "../lib/facilities";

const EMAIL = /[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}/g;
// An optional "+", a digit, six or more digits/blanks/brackets/dots/dashes, a final digit: phone
// numbers, dates written with dashes and every run of eight or more digits.
const PHONE = /\+?\d[\d\s().-]{6,}\d/g;
const ADDRESS = /\b\d{1,5}\s+(?:[A-Za-z]+\s+){1,3}(?:Street|St|Ave|Avenue|Rd|Road|Blvd|Drive|Dr)\b/gi;
const MAX_CHARS = 160;

// Tokens (three base64url parts, or a bearer value) never reach the log, in any mode.
const TOKEN = /\b(?:Bearer\s+)?[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\b|\bBearer\s+\S+/g;

// Debug mode keeps the line long and whole, but still without personal data or tokens: debug
// lines carry transcript and chart text too.
export function redactDebugLogText(line: string): string {
  return line
    .replace(/\s+/g, " ")
    .trim()
    .replace(TOKEN, "[redacted-token]")
    .replace(EMAIL, "[redacted-email]")
    .replace(PHONE, "[redacted-phone]")
    .replace(ADDRESS, "[redacted-address]");
}

export function redactLogText(line: string): string {
  let text = line.replace(/\s+/g, " ").trim();
  text = text.replace(TOKEN, "[redacted-token]");
  text = text.replace(EMAIL, "[redacted-email]");
  text = text.replace(PHONE, "[redacted-phone]");
  text = text.replace(ADDRESS, "[redacted-address]");
  const chars = Array.from(text);
  if (chars.length > MAX_CHARS) text = chars.slice(0, MAX_CHARS).join("") + " \u2026";
  return text;
}

export type LogLevel = "info" | "warn" | "error";

// The `debug_mode` setting, read from the settings store; off when it cannot be read.
export async function readDebugMode(): Promise<boolean> {
  try {
    const settings = await storeGet<{ debug_mode?: unknown }>("settings_store.json", "settings");
    return settings?.debug_mode === true;
  } catch {
    return false;
  }
}

export interface LogForwardDeps {
  debugMode: () => Promise<boolean>;
  invoke: <T>(command: string, args: Record<string, unknown>) => Promise<T>;
}

export function makeForwardLog(deps: LogForwardDeps) {
  return async function forwardLog(level: LogLevel, line: string): Promise<void> {
    try {
      const message = (await deps.debugMode()) ? redactDebugLogText(line) : redactLogText(line);
      await deps.invoke("log_message", { level, message });
    } catch {
      // Logging never fails its caller.
    }
  };
}

export const forwardLog = makeForwardLog({ debugMode: readDebugMode, invoke });
