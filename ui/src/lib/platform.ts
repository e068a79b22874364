// `data-platform` on the document element, from the browser's user-agent text.
export function platformOf(userAgent: string): "windows" | "macos" | "other" {
  const ua = userAgent.toLowerCase();
  if (ua.includes("win")) return "windows";
  if (ua.includes("mac")) return "macos";
  return "other";
}

export function setPlatformAttribute(): void {
  document.documentElement.dataset.platform = platformOf(navigator.userAgent);
}

// Whether the page runs on macOS (the texts of macOS-only facilities show only there).
export function onMacOS(userAgent: string = navigator.userAgent): boolean {
  return platformOf(userAgent) === "macos";
}

// How a shortcut with the command key reads on this system: "⌘K" on macOS, "Ctrl+K" elsewhere.
export function commandKey(key: string, userAgent: string = navigator.userAgent): string {
  return onMacOS(userAgent) ? `⌘${key}` : `Ctrl+${key}`;
}
