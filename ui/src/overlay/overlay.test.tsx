import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { createCompanionStore, idleSnapshot, type CompanionSnapshot } from "../stores/companion_store";
import { installFakeBridge } from "../test/fake_bridge";
import { ControlsPanel, type PanelHandlers } from "./ControlsPanel";
import { OverlayApp } from "./OverlayApp";
import { applyEmrStatus, INITIAL_EMR, INITIAL_LAYOUT, nextLayout } from "./overlay_state";
import { pillIndicator, pillLabel, primaryButton, shownError, statusRow, transcriptPlaceholder } from "./panel_state";
import { Pill } from "./Pill";
import { snapToDevicePixels } from "./pixel_snap";

function snap(extra: Partial<CompanionSnapshot> = {}, settings: Record<string, unknown> = {}): CompanionSnapshot {
  return {
    ...idleSnapshot({ ai_scribe_enabled: true, privacy_mode_enabled: false, selected_microphone: "Default", ...settings }),
    revision: 1,
    ...extra,
  };
}

const at = (phase: string, extra: Partial<CompanionSnapshot> = {}, settings: Record<string, unknown> = {}) =>
  snap({ phase, ...extra }, settings);

describe("status title and detail", () => {
  it.each<[string, CompanionSnapshot, string | null, boolean, string, string]>([
    ["idle", at("idle"), null, false, "Ready when you are", "Click your text field, then record."],
    ["idle in practice", at("idle"), null, true, "Ready when you are", "Try the controls below."],
    ["starting", at("starting"), null, false, "Starting…", "Opening your microphone…"],
    ["recording", at("recording"), null, false, "Recording", "Finish when you’re ready to insert your result."],
    ["recording, preview delayed", at("recording", { previewError: true }), null, false, "Recording", "Live preview delayed. Your audio will be transcribed on Finish."],
    ["recording in practice", at("recording"), null, true, "Recording", "Practice only. Pause or finish whenever you’re ready."],
    ["recording without call audio", at("recording", { systemAudio: false }, { system_audio_enabled: true }), null, false, "Recording", "Microphone only. Call audio could not start."],
    ["recording with call audio", at("recording", { systemAudio: true }, { system_audio_enabled: true }), null, false, "Recording", "Finish when you’re ready to insert your result."],
    ["dictating without call audio", at("recording", {}, { system_audio_enabled: true, ai_scribe_enabled: false }), null, false, "Recording", "Finish when you’re ready to insert your result."],
    ["paused", at("paused"), null, false, "Paused", "Resume this visit, or finish with what you have."],
    ["transcribing", at("transcribing"), null, false, "Transcribing…", "Finishing your transcript."],
    ["generating", at("generating"), null, false, "Preparing your note…", "Your recording has finished."],
    ["inserted note", at("inserted"), null, false, "Note inserted", "Ready for your next recording."],
    ["inserted text", at("inserted", {}, { ai_scribe_enabled: false }), null, false, "Text inserted", "Ready for your next recording."],
    ["sent", at("sent"), null, false, "Sent to your app", "Check your text field."],
    ["finished with a transcript", at("finished", { transcript: "No fever." }), null, false, "Recording complete", "Your transcript is available above."],
    ["finished without one", at("finished"), null, false, "Recording complete", "Ready for your next recording."],
    ["copied", at("copied", { clipboardReady: true }), null, false, "Copied to clipboard", "Paste into your text field."],
    ["copied despite an error", at("copied"), "Paste failed", false, "Copied to clipboard", "Paste into your text field."],
    ["unavailable", at("unavailable"), null, false, "Recording unavailable", "Check your microphone and try again."],
    ["an error", at("unavailable"), "This visit is already finishing.", false, "Needs attention", "This visit is already finishing."],
    ["setup needed", at("idle", { recordingReady: false, setupMessage: "Preparing recording. Open Quillharbor to check progress." }), null, false, "Needs attention", "Preparing recording. Open Quillharbor to check progress."],
    ["practice complete", at("finished"), null, true, "Practice complete", "Nothing was saved or inserted. Try again anytime."],
  ])("%s", (_, snapshot, error, practice, title, detail) => {
    const row = statusRow({ snapshot, error, practice });
    expect([row.title, row.detail]).toEqual([title, detail]);
  });
});

describe("primary button", () => {
  it.each<[string, CompanionSnapshot, string | null, string, string, string]>([
    ["starting", at("starting"), null, "none", "Starting…", "Starting recording"],
    ["transcribing", at("transcribing"), null, "none", "Finishing…", "Finishing recording"],
    ["recording", at("recording"), null, "finish", "Finish", "Finish recording"],
    ["paused", at("paused"), null, "finish", "Finish", "Finish recording"],
    ["setup needed", at("idle", { recordingReady: false }), null, "home", "Open setup", "Open setup for recording"],
    ["a problem", at("idle"), "Couldn’t start.", "record", "Try again", "Try again: start recording"],
    ["an error while the result is on the clipboard", at("copied"), "x", "record", "New recording", "New recording"],
    ["complete", at("inserted"), null, "record", "New recording", "New recording"],
    ["idle", at("idle"), null, "record", "Record", "Record: start recording"],
  ])("%s", (_, snapshot, error, action, label, name) => {
    expect(primaryButton({ snapshot, error, practice: false })).toMatchObject({ action, label, name });
  });
});

describe("transcript placeholder", () => {
  it.each<[string, boolean, string]>([
    ["paused", false, "Paused · resume when you’re ready."],
    ["recording", false, "Listening…"],
    ["starting", false, "Opening microphone…"],
    ["generating", false, "Finishing your transcript…"],
    ["inserted", false, "Recording complete."],
    ["idle", false, "Your transcript will appear here."],
    ["recording", true, "Listening… (practice only)"],
    ["finished", true, "Practice complete."],
    ["idle", true, "Your transcript will appear here."],
  ])("%s (practice %s)", (phase, practice, text) => {
    expect(transcriptPlaceholder({ snapshot: at(phase), error: null, practice })).toBe(text);
  });
});

describe("pill", () => {
  it.each<[string, CompanionSnapshot | null, string | null, string]>([
    ["recording", at("recording"), "x", "level"],
    ["on the clipboard", at("idle", { clipboardReady: true }), "x", "ready"],
    ["an error", at("unavailable"), "x", "alert"],
    ["paused", at("paused"), null, "pause"],
    ["transcribing", at("transcribing"), null, "spinner"],
    ["idle", at("idle"), null, "rest"],
    ["no snapshot", null, null, "rest"],
  ])("indicator when %s", (_, snapshot, error, indicator) => {
    expect(pillIndicator(snapshot, error)).toBe(indicator);
  });

  it("labels itself with the phase, except idle", () => {
    expect(pillLabel(at("idle"))).toBe("Quillharbor Overlay");
    expect(pillLabel(at("paused"))).toBe("Quillharbor Overlay · paused");
  });

  it("picks the error to show", () => {
    expect(shownError("emr", "mirror", at("idle", { captureError: "c" }))).toBe("emr");
    expect(shownError(null, null, at("idle", { captureError: "c", outputError: "o" }))).toBe("c");
    expect(shownError(null, null, at("idle", { outputError: "o" }))).toBe("o");
  });

  function pill() {
    const onExpand = vi.fn();
    const onDrag = vi.fn();
    render(<Pill snapshot={at("idle")} error={null} level={0} expanded={false} onExpand={onExpand} onDrag={onDrag} />);
    return { button: screen.getByRole("button", { name: "Quillharbor Overlay" }), onExpand, onDrag };
  }

  it("a press moved 5 px and released expands the panel", () => {
    const { button, onExpand, onDrag } = pill();
    fireEvent.pointerDown(button, { button: 0, screenX: 100, screenY: 100, pointerId: 1 });
    fireEvent.pointerMove(button, { screenX: 103, screenY: 104, pointerId: 1 });
    fireEvent.pointerUp(button, { pointerId: 1 });
    fireEvent.click(button, { detail: 1 });
    expect(onDrag).not.toHaveBeenCalled();
    expect(onExpand).toHaveBeenCalledTimes(1);
  });

  it("a press moved 10 px starts a window drag and does not expand", () => {
    const { button, onExpand, onDrag } = pill();
    fireEvent.pointerDown(button, { button: 0, screenX: 100, screenY: 100, pointerId: 1 });
    fireEvent.pointerMove(button, { screenX: 106, screenY: 108, pointerId: 1 });
    fireEvent.pointerMove(button, { screenX: 120, screenY: 120, pointerId: 1 });
    fireEvent.pointerUp(button, { pointerId: 1 });
    fireEvent.click(button, { detail: 1 });
    expect(onDrag).toHaveBeenCalledTimes(1);
    expect(onExpand).not.toHaveBeenCalled();
    fireEvent.click(button, { detail: 1 });
    expect(onExpand).toHaveBeenCalledTimes(1);
  });

  it("a click from the keyboard always expands", () => {
    const { button, onExpand } = pill();
    fireEvent.pointerDown(button, { button: 0, screenX: 0, screenY: 0, pointerId: 1 });
    fireEvent.pointerMove(button, { screenX: 20, screenY: 0, pointerId: 1 });
    fireEvent.click(button, { detail: 0 });
    expect(onExpand).toHaveBeenCalledTimes(1);
  });
});

describe("layout and EMR link", () => {
  it("follows the layout only forward", () => {
    const held = nextLayout(INITIAL_LAYOUT, { revision: 4, expanded: true, panelLeft: -328, panelTop: -124 });
    expect(held.revision).toBe(4);
    expect(nextLayout(held, { revision: 3, expanded: false, panelLeft: 0, panelTop: 0 })).toBe(held);
    expect(nextLayout(held, { revision: 4, expanded: false, panelLeft: 0, panelTop: 0 }).expanded).toBe(false);
    expect(nextLayout(held, null)).toBe(held);
  });

  it.each([
    ["pulling", { attached: false, label: null, pulling: true, error: null }, { pulling: true, pulledLabel: null, error: "old" }],
    ["attached without a label", { attached: true, label: "", pulling: false, error: null }, { pulling: false, pulledLabel: "EMR chart", error: null }],
    ["attached", { attached: true, label: "Doe, Jane", pulling: false, error: null }, { pulledLabel: "Doe, Jane", error: null }],
    ["a failure", { attached: false, label: null, pulling: false, error: "No EMR window" }, { pulledLabel: null, error: "No EMR window" }],
  ])("applies %s", (_, payload, expected) => {
    expect(applyEmrStatus({ ...INITIAL_EMR, error: "old" }, payload)).toMatchObject(expected);
  });
});

describe("controls panel", () => {
  const handlers = (): PanelHandlers => ({
    record: vi.fn(),
    pause: vi.fn(),
    finish: vi.fn(),
    mode: vi.fn(),
    home: vi.fn(),
    menu: vi.fn(),
    minimise: vi.fn(),
    useRaw: vi.fn(),
    smartPull: vi.fn(),
    smartPush: vi.fn(),
  });
  const emr = { pulling: false, pushing: false, pulledLabel: null };

  it("a double click on Finish finishes once", () => {
    installFakeBridge();
    const h = handlers();
    render(<ControlsPanel snapshot={at("recording", { operationId: "op" })} pending={false} error={null} handlers={h} emr={emr} />);
    const finish = screen.getByRole("button", { name: "Finish recording" });
    fireEvent.click(finish, { detail: 1 });
    fireEvent.click(finish, { detail: 2 });
    expect(h.finish).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("button", { name: "Pause visit" }).hasAttribute("disabled")).toBe(false);
    expect(screen.getByText("Finish to change")).toBeTruthy();
  });

  it("shows the editing badge and use raw only in dictation mode", () => {
    installFakeBridge();
    const h = handlers();
    const { rerender } = render(
      <ControlsPanel snapshot={at("recording", { dictationCommandMode: true }, { ai_scribe_enabled: false })} pending={false} error={null} handlers={h} emr={emr} />,
    );
    expect(screen.getByText("Editing selection")).toBeTruthy();
    rerender(<ControlsPanel snapshot={at("inserted", { canUseRaw: true }, { ai_scribe_enabled: false })} pending={false} error={null} handlers={h} emr={emr} />);
    fireEvent.click(screen.getByRole("button", { name: "Use raw" }));
    expect(h.useRaw).toHaveBeenCalled();
    rerender(<ControlsPanel snapshot={at("inserted", { canUseRaw: true })} pending={false} error={null} handlers={h} emr={emr} />);
    expect(screen.queryByRole("button", { name: "Use raw" })).toBeNull();
  });

  it("hides the EMR row in privacy mode and names the pulled chart", () => {
    installFakeBridge();
    const h = handlers();
    const { rerender, container } = render(
      <ControlsPanel snapshot={at("idle")} pending={false} error={null} handlers={h} emr={{ ...emr, pulledLabel: "Doe, Jane" }} />,
    );
    expect(screen.getByRole("button", { name: "Chart pulled" }).getAttribute("title")).toBe("Pulled chart: Doe, Jane");
    expect(container.querySelector(".controls-panel")!.className).toContain("with-emr");
    rerender(<ControlsPanel snapshot={at("idle", {}, { privacy_mode_enabled: true })} pending={false} error={null} handlers={h} emr={emr} />);
    expect(screen.queryByText("Smart Pull")).toBeNull();
  });
});

describe("overlay page", () => {
  function page(label: string, answers: Record<string, unknown> = {}) {
    const bridge = installFakeBridge({
      get_companion_snapshot: at("idle", { recordingReady: false, needsPermissions: true, setupMessage: "Allow the microphone." }),
      get_overlay_layout: { revision: 2, expanded: false, panelLeft: -328, panelTop: -124 },
      ...answers,
    });
    const companion = createCompanionStore({
      invoke: (c, a) => window.__QUILLHARBOR__!.invoke(c, a) as never,
      listen: (e, h) => window.__QUILLHARBOR__!.listen(e, (m) => h(m.payload as never)),
      settingsChanged: () => undefined,
      currentSettings: () => null,
    });
    const view = render(<OverlayApp companion={companion} windowLabel={label} />);
    return { bridge, companion, ...view };
  }

  it("the pill expands with the held revision and shows a failure to expand", async () => {
    const { bridge, container } = page("recording_overlay", {
      request_overlay_expanded: ({ expectedRevision }: Record<string, unknown>) =>
        expectedRevision === 2 ? { revision: 3, expanded: true, panelLeft: -328, panelTop: -124 } : new Error("stale"),
    });
    await act(async () => undefined);
    expect(document.body.dataset.ready).toBe("true");
    const pillButton = screen.getByRole("button", { name: "Quillharbor Overlay" });
    fireEvent.keyDown(pillButton, { key: "Enter" });
    fireEvent.click(pillButton, { detail: 0 });
    await act(async () => undefined);
    expect(bridge.calls("request_overlay_expanded")).toEqual([{ expanded: true, expectedRevision: 2 }]);
    expect(container.querySelector(".is-expanded")).toBeTruthy();
    // A lower revision from the core is ignored; a newer one is taken.
    act(() => bridge.emit("overlay-layout", { revision: 1, expanded: false, panelLeft: 0, panelTop: 0 }));
    expect(container.querySelector(".is-expanded")).toBeTruthy();
    act(() => bridge.emit("overlay-layout", { revision: 5, expanded: false, panelLeft: 0, panelTop: 0 }));
    expect(container.querySelector(".is-collapsed")).toBeTruthy();
    fireEvent.click(pillButton, { detail: 0 });
    await act(async () => undefined);
    act(() => bridge.emit("companion-changed", at("unavailable", { revision: 9 })));
    expect(screen.getByRole("button", { name: "Quillharbor Overlay · unavailable" }).getAttribute("data-indicator")).toBe("alert");
  });

  it("the controls open setup for missing permissions and follow the core's events", async () => {
    const { bridge } = page("recording_controls");
    await act(async () => undefined);
    fireEvent.click(screen.getByRole("button", { name: "Open setup for recording" }), { detail: 1 });
    expect(bridge.calls("open_companion_home")).toEqual([{ section: "setup" }]);
    act(() => bridge.emit("companion-changed", at("recording", { revision: 10, operationId: "op", elapsed: 65 })));
    expect(screen.getByText("Recording")).toBeTruthy();
    expect(screen.getByLabelText("Recording duration").textContent).toBe("01:05");
    expect(document.body.dataset.state).toBe("recording");
    fireEvent.click(screen.getByRole("button", { name: "Finish recording" }), { detail: 1 });
    await act(async () => undefined);
    expect(bridge.calls("finish_visit")).toEqual([{ operationId: "op" }]);
    act(() => bridge.emit("emr-context-status", { attached: false, label: null, pulling: true, error: null }));
    expect(screen.getByRole("button", { name: "Pulling…" }).hasAttribute("disabled")).toBe(true);
  });

  it.each(["recording_overlay", "recording_controls"])("a right click in %s opens the overlay's own menu, not the web view's", async (label) => {
    const { bridge, container } = page(label, { companion_menu: null });
    await act(async () => undefined);
    const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    act(() => void container.querySelector(".overlay-window")!.firstElementChild!.dispatchEvent(event));
    await act(async () => undefined);
    expect(event.defaultPrevented).toBe(true);
    expect(bridge.calls("companion_menu")).toEqual([{}]);
  });

  it("a refused expansion tells the user to click the pill again", async () => {
    const { companion } = page("recording_overlay", { request_overlay_expanded: new Error("Overlay unavailable") });
    await act(async () => undefined);
    fireEvent.click(screen.getByRole("button", { name: "Quillharbor Overlay" }), { detail: 0 });
    await act(async () => undefined);
    expect(screen.getByRole("button", { name: "Quillharbor Overlay" }).getAttribute("data-indicator")).toBe("alert");
    expect(companion.store.get().error).toBe("Couldn’t open recording controls. Click the pill to retry.");
  });
});

describe("device pixels", () => {
  it.each<[number, number, number]>([
    [2, 1, 2],
    [2, 1.25, 2.4],
    [1, 1.25, 0.8],
    [1, 2, 1],
    [1, 0, 1],
  ])("%s css px at scale %s become %s", (css, scale, snapped) => {
    expect(snapToDevicePixels(css, scale)).toBeCloseTo(snapped, 6);
  });
});
