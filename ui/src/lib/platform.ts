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
