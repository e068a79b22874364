// The facility commands each window's page calls must be exactly what the shell grants that window
// (the shell's list is checked against the same table by the native tests).
import { describe, expect, it } from "vitest";
import table from "./capabilities.json";

const sources = import.meta.glob(["../**/*.{ts,tsx}", "!../**/*.test.{ts,tsx}"], {
  query: "?raw",
  import: "default",
  eager: true,
}) as Record<string, string>;

function facilityKeys(files: string[]): Set<string> {
  const keys = new Set<string>();
  for (const file of files) {
    for (const match of sources[file].matchAll(/"(plugin:[a-z-]+\|[a-z_]+)"/g)) keys.add(match[1]);
  }
  return keys;
}

describe("capability table", () => {
  it("grants the overlay windows the same, and less than the main window", () => {
    expect(table.recording_overlay).toEqual(table.recording_controls);
    for (const key of table.recording_overlay) expect(table.main).toContain(key);
    expect(table.main).not.toContain("plugin:process|exit");
    expect(table.main).not.toContain("plugin:clipboard-manager|read_text");
  });

  it("covers every facility command the page scripts call", () => {
    const all = Object.keys(sources);
    const used = facilityKeys(all);
    expect(used.size).toBeGreaterThan(0);
    for (const key of used) expect(table.main).toContain(key);
  });

  it("lets the overlay page call only what its windows are granted", () => {
    const overlayFiles = Object.keys(sources).filter((f) => f.startsWith("../overlay/"));
    for (const key of facilityKeys(overlayFiles)) expect(table.recording_overlay).toContain(key);
  });
});
