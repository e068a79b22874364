import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge } from "../test/fake_bridge";
import type { PanelProps } from "../main/page_props";
import { settings } from "../stores/page_stores";
import { IDLE_PRACTICE, practiceSnapshot } from "./practice";
import { WalkthroughPanel } from "./WalkthroughPanel";

let bridge: ReturnType<typeof installFakeBridge>;
beforeEach(() => {
  bridge = installFakeBridge({
    get_available_microphones: [{ index: 0, name: "Desk Mic", is_default: true }],
    is_system_audio_available: true,
    start_mic_level_preview: true,
    stop_mic_level_preview: true,
  });
  settings.store.set({ settings: { ai_scribe_enabled: false, selected_microphone: "Desk Mic", system_audio_enabled: true } });
});

// The walkthrough reads only `onClose` of the frame's panel props.
const props = { onClose: () => undefined } as unknown as PanelProps;
const panel = () => screen.getByRole("region", { name: "Overlay controls" });

describe("WalkthroughPanel", () => {
  it("demonstrates with the overlay's controls panel in practice mode", async () => {
    render(<WalkthroughPanel {...props} />);
    const controls = panel();
    expect(controls.getAttribute("data-practice")).toBe("true");
    // The practice snapshot carries the practice mode: Dictation here, from the settings.
    expect(within(controls).getByRole("button", { name: "Dictation" }).getAttribute("aria-pressed")).toBe("true");
    expect(within(controls).getByText("Ready when you are")).toBeTruthy();
    expect(within(controls).getByText("Practice")).toBeTruthy();
    // The overlay menu and the EMR row are not part of the practice.
    expect(within(controls).queryByRole("button", { name: "Overlay menu" })).toBeNull();
    expect(within(controls).queryByText("Smart Push")).toBeNull();

    fireEvent.click(within(controls).getByRole("button", { name: "Record: start recording" }));
    expect(controls.getAttribute("data-phase")).toBe("recording");
    expect(within(controls).getByText("Practice only. Pause or finish whenever you’re ready.")).toBeTruthy();
    expect(within(controls).getByText("Listening… (practice only)")).toBeTruthy();

    fireEvent.click(within(controls).getByRole("button", { name: "Pause visit" }));
    expect(controls.getAttribute("data-phase")).toBe("paused");
    fireEvent.click(within(controls).getByRole("button", { name: "Resume visit" }));
    fireEvent.click(within(controls).getByRole("button", { name: "Finish recording" }));
    expect(within(controls).getByText("Practice complete")).toBeTruthy();
    expect(within(controls).getByText("Nothing was saved or inserted. Try again anytime.")).toBeTruthy();
    // Nothing of the practice reaches the core's recording.
    const commands = bridge.invoke.mock.calls.map((c) => c[0]);
    for (const real of ["start_companion_recording", "finish_companion_recording", "change_ai_scribe_enabled_setting"]) {
      expect(commands).not.toContain(real);
    }
  });

  it("minimise hides the controls and focuses the pill; the pill opens them again", async () => {
    render(<WalkthroughPanel {...props} />);
    fireEvent.click(within(panel()).getByRole("button", { name: "Record: start recording" }));
    fireEvent.click(within(panel()).getByRole("button", { name: "Minimize recording controls" }));
    const pill = screen.getByRole("button", { name: "Practice overlay controls" });
    expect(pill.getAttribute("aria-expanded")).toBe("false");
    expect(document.activeElement).toBe(pill);
    expect(screen.getByText(/Practice is still recording\./)).toBeTruthy();
    fireEvent.click(pill);
    expect(pill.getAttribute("aria-expanded")).toBe("true");
    expect(panel().getAttribute("data-phase")).toBe("recording");
  });

  it("the mode switch changes only the practice", async () => {
    render(<WalkthroughPanel {...props} />);
    await act(async () => fireEvent.click(within(panel()).getByRole("button", { name: "AI Scribe" })));
    expect(within(panel()).getByRole("button", { name: "AI Scribe" }).getAttribute("aria-pressed")).toBe("true");
    expect(settings.store.get().settings?.ai_scribe_enabled).toBe(false);
  });
});

describe("practiceSnapshot", () => {
  it.each([
    ["idle", IDLE_PRACTICE, 0, 0],
    ["recording for 2.5 s", { phase: "recording" as const, elapsedMs: 1000, since: 500 }, 2000, 2],
    ["paused after 3.9 s", { phase: "paused" as const, elapsedMs: 3900, since: null }, 9000, 3],
  ])("%s", (_, p, now, seconds) => {
    const s = practiceSnapshot(p, now, { push_to_talk: true, ai_scribe_enabled: true }, false, "Desk Mic");
    expect(s.phase).toBe(p.phase);
    expect(s.elapsed).toBe(seconds);
    expect(s.ready).toBe(true);
    expect(s.settings).toEqual({ push_to_talk: true, ai_scribe_enabled: false, selected_microphone: "Desk Mic" });
  });
});
