import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { ModelPicker } from "./ModelPicker";
import type { ModelInfo } from "./model_picker_rules";
import { patience } from "../test/patience";

const model = (id: string, name: string, downloaded: boolean, engine: ModelInfo["engine_type"] = "Whisper"): ModelInfo => ({
  id,
  name,
  description: `${name} description`,
  filename: id,
  url: null,
  size_mb: 1,
  is_downloaded: downloaded,
  is_downloading: false,
  partial_size: 0,
  is_directory: false,
  engine_type: engine,
});

const invoke = vi.fn();
const handlers = new Map<string, (m: { event: string; payload: unknown }) => void>();
function emit(event: string, payload: unknown) {
  act(() => handlers.get(event)!({ event, payload }));
}

let catalog: ModelInfo[];
let selected: string;
let loaded: string | null;
beforeEach(() => {
  catalog = [model("small", "Quillharbor Mini", false), model("parakeet-tdt-0.6b-v3", "Quillharbor", false, "Parakeet"), model("uzu-qwen3-0.6b", "Offline", true, "Uzu")];
  selected = "";
  loaded = null;
  handlers.clear();
  invoke.mockReset();
  invoke.mockImplementation(async (cmd: string, args: { modelId?: string }) => {
    switch (cmd) {
      case "get_available_models":
        return catalog;
      case "get_current_model":
        return selected;
      case "get_transcription_model_status":
        return loaded;
      case "set_active_model":
        selected = loaded = args.modelId!;
        return null;
      default:
        return null;
    }
  });
  window.__QUILLHARBOR__ = {
    invoke,
    listen: vi.fn(async (event: string, handler: (m: { event: string; payload: unknown }) => void) => {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    }),
  };
});

describe("ModelPicker", () => {
  it("first run offers the speech models and a finished download becomes active", async () => {
    render(<ModelPicker />);
    const button = await screen.findByRole("button", { name: /^Transcription model / });
    await waitFor(() => expect(button.lastElementChild?.textContent).toBe("No Model - Download Required"));
    fireEvent.click(button);
    expect(screen.getByText("Welcome to Quillharbor!")).toBeTruthy();
    expect(screen.getByText("Recommended")).toBeTruthy();
    expect(screen.queryByText("Offline")).toBeNull();
    fireEvent.click(screen.getByText("Quillharbor Mini"));
    expect(invoke).toHaveBeenCalledWith("download_model", { modelId: "small" });

    await waitFor(() => expect(handlers.has("model-download-complete")).toBe(true));
    emit("model-download-progress", { model_id: "small", downloaded: 50, total: 200, percentage: 25 });
    expect(button.lastElementChild?.textContent).toBe("Downloading 25%");
    catalog[0] = { ...catalog[0], is_downloaded: true };
    emit("model-download-complete", "small");
    await waitFor(() => expect(invoke).toHaveBeenCalledWith("set_active_model", { modelId: "small" }), { timeout: patience(30000) });
    emit("model-state-changed", { event_type: "loading_completed", model_id: "small", model_name: "Quillharbor Mini", error: null });
    await waitFor(() => expect(button.lastElementChild?.textContent).toBe("Quillharbor Mini"));
  });

  it("shows the extraction and its failure", async () => {
    render(<ModelPicker />);
    const button = await screen.findByRole("button", { name: /^Transcription model / });
    await waitFor(() => expect(handlers.has("model-extraction-failed")).toBe(true));
    emit("model-download-progress", { model_id: "parakeet-tdt-0.6b-v3", downloaded: 9, total: 9, percentage: 100 });
    emit("model-extraction-started", "parakeet-tdt-0.6b-v3");
    expect(button.lastElementChild?.textContent).toBe("Extracting Quillharbor...");
    emit("model-extraction-failed", { model_id: "parakeet-tdt-0.6b-v3", error: "Failed to extract archive safely: bad" });
    expect(button.lastElementChild?.textContent).toBe("Downloading 100%");
  });

  it("a download that finishes for the model already made active shows no error", async () => {
    catalog[0] = { ...catalog[0], is_downloaded: true };
    render(<ModelPicker />);
    const button = await screen.findByRole("button", { name: /^Transcription model / });
    await waitFor(() => expect(handlers.has("model-download-complete")).toBe(true));
    // The first-run preparation activated the model it downloaded; activating it again is refused.
    selected = loaded = "small";
    invoke.mockImplementation(async (cmd: string) => {
      if (cmd === "set_active_model") throw "The model is still loading.";
      if (cmd === "get_available_models") return catalog;
      if (cmd === "get_current_model") return selected;
      if (cmd === "get_transcription_model_status") return loaded;
      return null;
    });
    emit("model-download-complete", "small");
    // The picker asked which model is current after the download, then read its state again.
    const asked = () => invoke.mock.calls.filter(([cmd]) => cmd === "get_current_model").length;
    await waitFor(() => expect(asked()).toBeGreaterThanOrEqual(3), { timeout: 3000 });
    await waitFor(() => expect(button.lastElementChild?.textContent).toBe("Quillharbor Mini"));
    expect(invoke).not.toHaveBeenCalledWith("set_active_model", { modelId: "small" });
    expect(button.lastElementChild?.textContent).toBe("Quillharbor Mini");
  });

  it("a refused activation shows its text", async () => {
    catalog[0] = { ...catalog[0], is_downloaded: true };
    selected = loaded = "small";
    invoke.mockImplementationOnce(async () => catalog);
    render(<ModelPicker />);
    const button = await screen.findByRole("button", { name: /^Transcription model / });
    await waitFor(() => expect(button.lastElementChild?.textContent).toBe("Quillharbor Mini"));
    invoke.mockImplementation(async (cmd: string) => {
      if (cmd === "set_active_model") throw "Finish the active visit before changing recording settings.";
      return null;
    });
    fireEvent.click(button);
    fireEvent.click(screen.getByText("Quillharbor Mini description"));
    await waitFor(() => expect(button.lastElementChild?.textContent).toBe("Finish the active visit before changing recording settings."));
  });
});
