// Names of keys as the shortcut grammar of the core writes them ("ctrl+space"), from keyboard events.
export type PlatformKind = "macos" | "windows" | "linux" | "unknown";

export interface KeyInput {
  code?: string;
  key?: string;
  keyCode?: number;
}

const NAMED: Record<string, string> = {
  ShiftLeft: "shift",
  ShiftRight: "shift",
  ControlLeft: "ctrl",
  ControlRight: "ctrl",
  CapsLock: "caps lock",
  Tab: "tab",
  Enter: "enter",
  Space: "space",
  Backspace: "backspace",
  Delete: "delete",
  Escape: "esc",
  ArrowUp: "up",
  ArrowDown: "down",
  ArrowLeft: "left",
  ArrowRight: "right",
  Home: "home",
  End: "end",
  PageUp: "page up",
  PageDown: "page down",
  Insert: "insert",
  PrintScreen: "print screen",
  ScrollLock: "scroll lock",
  Pause: "pause",
  ContextMenu: "menu",
  NumpadMultiply: "numpad *",
  NumpadAdd: "numpad +",
  NumpadSubtract: "numpad -",
  NumpadDecimal: "numpad .",
  NumpadDivide: "numpad /",
  NumLock: "num lock",
  Semicolon: ";",
  Equal: "=",
  Comma: ",",
  Minus: "-",
  Period: ".",
  Slash: "/",
  Backquote: "`",
  BracketLeft: "[",
  Backslash: "\\",
  BracketRight: "]",
  Quote: "'",
};

function byCode(code: string, platform: PlatformKind): string {
  if (/^F\d+$/.test(code)) return code.toLowerCase();
  if (/^Key[A-Z]$/.test(code)) return code.slice(3).toLowerCase();
  if (/^Digit\d$/.test(code)) return code.slice(5);
  if (/^Numpad\d$/.test(code)) return "numpad " + code.slice(6);
  if (code === "AltLeft" || code === "AltRight") return platform === "macos" ? "option" : "alt";
  if (["MetaLeft", "MetaRight", "OSLeft", "OSRight"].includes(code)) return platform === "macos" ? "command" : "super";
  return NAMED[code] ?? code.toLowerCase();
}

function byKey(key: string, platform: PlatformKind): string {
  switch (key) {
    case "Control":
      return "ctrl";
    case "Alt":
      return platform === "macos" ? "option" : "alt";
    case "Shift":
      return "shift";
    case "Meta":
    case "OS":
      return platform === "macos" ? "command" : platform === "windows" ? "win" : "super";
    case "CapsLock":
      return "caps lock";
    case "ArrowUp":
      return "up";
    case "ArrowDown":
      return "down";
    case "ArrowLeft":
      return "left";
    case "ArrowRight":
      return "right";
    case "Escape":
      return "esc";
    default:
      return key.trim() === "" ? "space" : key.toLowerCase();
  }
}

export function shortcutKeyName(e: KeyInput, platform: PlatformKind): string {
  let name: string;
  if (e.code) name = byCode(e.code, platform);
  else if (e.key) name = byKey(e.key, platform);
  else name = `unknown-${e.keyCode ?? 0}`;
  const sided = /^(left|right) (\S+)$/.exec(name);
  return sided ? sided[2] : name;
}

// Keys held now and the combination recorded so far (distinct, in the order first pressed).
export interface Capture {
  held: string[];
  recorded: string[];
}

export function pressKey(c: Capture, name: string): Capture {
  return {
    held: c.held.includes(name) ? c.held : [...c.held, name],
    recorded: c.recorded.includes(name) ? c.recorded : [...c.recorded, name],
  };
}

// The capture after the release, and the finished combination when no key is held any more.
export function releaseKey(c: Capture, name: string): { capture: Capture; combination: string | null } {
  const held = c.held.filter((k) => k !== name);
  const done = held.length === 0 && c.recorded.length > 0;
  return { capture: { held, recorded: c.recorded }, combination: done ? c.recorded.join("+") : null };
}
