import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { PermissionSetupPanel } from "./PermissionSetupPanel";
import { createReadinessStore } from "./readiness_store";

function panel(answers: Record<string, unknown>, mac: boolean) {
  const invoke = vi.fn(async (command: string) => {
    const a = answers[command];
    if (a instanceof Error) throw a.message;
    return a ?? null;
  });
  const readiness = createReadinessStore({
    invoke: invoke as never,
    listen: async () => () => undefined,
    isMac: () => mac,
    refreshSettings: async () => undefined,
  });
  const onClose = vi.fn();
  render(<PermissionSetupPanel readiness={readiness} invoke={invoke} onClose={onClose} />);
  return { invoke, onClose };
}

const models = { get_available_models: [], get_current_model: "" };

describe("PermissionSetupPanel", () => {
  it("off macOS shows no rows, says setup is complete and continues once checked", async () => {
    const { onClose, invoke } = panel({ microphone_permission_status: "not_required", is_system_audio_available: true, is_accessibility_trusted: true, ...models }, false);
    await act(async () => undefined);
    expect(screen.getByRole("heading").textContent).toBe("Permission setup complete.");
    expect(document.querySelectorAll(".permission-row")).toHaveLength(0);
    fireEvent.click(screen.getByRole("button", { name: "Open microphone settings" }));
    await act(async () => undefined);
    expect(invoke).toHaveBeenCalledWith("open_microphone_settings");
    expect(invoke).not.toHaveBeenCalledWith("request_microphone_permission");
    expect(localStorage.getItem("quillharbor-resume-permissions")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: /Continue to Quillharbor/ }));
    expect(onClose).toHaveBeenCalled();
  });

  it("on macOS asks for the microphone first, then shows the instruction and a failure text", async () => {
    const { invoke } = panel(
      {
        microphone_permission_status: "not_determined",
        is_system_audio_available: true,
        is_accessibility_trusted: false,
        open_microphone_settings: new Error("No settings app"),
        ...models,
      },
      true,
    );
    await act(async () => undefined);
    expect(screen.getByRole("heading").textContent).toBe("A few quick permissions.");
    expect([...document.querySelectorAll(".permission-row")].map((r) => r.getAttribute("data-key"))).toEqual(["microphone", "accessibility"]);
    fireEvent.click(screen.getByRole("button", { name: "Enable access for Microphone" }));
    await act(async () => undefined);
    expect(invoke.mock.calls.map((c) => c[0]).filter((c) => c.includes("microphone_"))).toEqual([
      "microphone_permission_status",
      "request_microphone_permission",
      "open_microphone_settings",
    ]);
    expect(screen.getByRole("alert").textContent).toBe("No settings app ");
    expect(screen.getByText("Turn on Quillharbor in the settings page that opens.")).toBeTruthy();
    expect(screen.getByText("You can browse notes now and finish permissions whenever you’re ready.")).toBeTruthy();
  });
});
