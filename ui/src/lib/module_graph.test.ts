// The pages' modules form no import circle (a circle makes the order in which modules run depend on
// which one a page imports first), and every module file is named in one style: components in
// PascalCase (.tsx), everything else in snake_case.
import { describe, expect, it } from "vitest";

const sources = import.meta.glob(["../**/*.{ts,tsx}", "!../**/*.test.{ts,tsx}", "!../**/*.d.ts"], {
  query: "?raw",
  import: "default",
  eager: true,
}) as Record<string, string>;

function resolveImport(from: string, spec: string): string | null {
  if (!spec.startsWith(".")) return null;
  const parts = from.split("/").slice(0, -1);
  for (const piece of spec.split("/")) {
    if (piece === "..") parts.pop();
    else if (piece !== ".") parts.push(piece);
  }
  const base = parts.join("/");
  return [base, `${base}.ts`, `${base}.tsx`, `${base}/index.ts`].find((c) => c in sources) ?? null;
}

function imports(file: string): string[] {
  const found: string[] = [];
  for (const m of sources[file].matchAll(/^\s*(?:import|export)\s[^;]*?from\s+"([^"]+)"/gm)) {
    const target = resolveImport(file, m[1]);
    if (target) found.push(target);
  }
  return found;
}

// Each circle once, as the files in import order.
function circles(): string[][] {
  const found: string[][] = [];
  const state = new Map<string, "open" | "done">();
  const path: string[] = [];
  const visit = (file: string) => {
    state.set(file, "open");
    path.push(file);
    for (const next of imports(file)) {
      if (state.get(next) === "open") found.push([...path.slice(path.indexOf(next)), next]);
      else if (!state.has(next)) visit(next);
    }
    path.pop();
    state.set(file, "done");
  };
  for (const file of Object.keys(sources).sort()) if (!state.has(file)) visit(file);
  return found;
}

describe("module graph", () => {
  it("has no import circle", () => {
    expect(circles().map((c) => c.join(" -> "))).toEqual([]);
  });

  it("names every module in one style", () => {
    const odd = Object.keys(sources)
      .map((file) => file.split("/").pop()!)
      .filter((name) => !/^([a-z0-9]+(_[a-z0-9]+)*\.tsx?|[A-Z][A-Za-z0-9]*\.tsx|vite-env\.d\.ts)$/.test(name));
    expect(odd).toEqual([]);
  });
});
