import { describe, expect, it } from "vitest";
import { fromLocalStandIn, nextStats, pickerButtonText, speechModels, type ModelInfo } from "./model_picker_rules";

const model = (id: string, name: string, engine: ModelInfo["engine_type"] = "Whisper"): ModelInfo => ({
  id,
  name,
  description: "",
  filename: id,
  url: null,
  size_mb: 1,
  is_downloaded: false,
  is_downloading: false,
  partial_size: 0,
  is_directory: false,
  engine_type: engine,
});
const models = [model("small", "Quillharbor Mini"), model("parakeet-tdt-0.6b-v3", "Quillharbor", "Parakeet")];
const base = { models, current: "small", status: "ready" as const, error: null, progress: {}, extracting: [] };

describe("model picker", () => {
  it("never lists the local language model", () => {
    expect(speechModels([...models, model("uzu-qwen3-0.6b", "Offline", "Uzu")]).map((m) => m.id)).toEqual([
      "small",
      "parakeet-tdt-0.6b-v3",
    ]);
  });

  it("knows the local stand-in of the model store by its loopback https address", () => {
    const at = (url: string | null) => [{ ...model("small", "Quillharbor Mini"), url }];
    const cases: [string | null, boolean][] = [
      ["https://127.0.0.1:41234/ggml-small.bin", true],
      ["https://downloads.quillharbor.example/ggml-small.bin", false],
      ["http://127.0.0.1:41234/ggml-small.bin", false],
      ["https://127.0.0.1.example.com/ggml-small.bin", false],
      [null, false],
    ];
    for (const [url, expected] of cases) expect(fromLocalStandIn(at(url)), String(url)).toBe(expected);
  });

  it("smooths the speed only over intervals longer than half a second", () => {
    let s = nextStats(undefined, 0, 0);
    expect(s.speed).toBe(0);
    expect(nextStats(s, 1048576, 400)).toBe(s);
    s = nextStats(s, 1048576, 1000);
    expect(s.speed).toBeCloseTo(1);
    s = nextStats(s, 1048576 * 4, 2000);
    expect(s.speed).toBeCloseTo(0.8 * 1 + 0.2 * 3);
  });

  it.each([
    [{}, "Quillharbor Mini"],
    [{ status: "loading" }, "Loading Quillharbor Mini..."],
    [{ status: "error", error: "Model not downloaded: small" }, "Model not downloaded: small"],
    [{ status: "none", current: "" }, "No Model - Download Required"],
    [{ progress: { small: { model_id: "small", downloaded: 1, total: 3, percentage: 33.4 } } }, "Downloading 33%"],
    [
      {
        progress: { "parakeet-tdt-0.6b-v3": { model_id: "parakeet-tdt-0.6b-v3", downloaded: 1, total: 1, percentage: 100 } },
        extracting: ["parakeet-tdt-0.6b-v3"],
      },
      "Extracting Quillharbor...",
    ],
    [{ extracting: ["a", "b"] }, "Extracting 2 models..."],
  ] as const)("%o reads %s", (change, text) => {
    expect(pickerButtonText({ ...base, ...(change as object) } as Parameters<typeof pickerButtonText>[0])).toBe(text);
  });
});
