import { describe, expect, it } from "vitest";
import { dismissSnapshotErrors, NOTHING_DISMISSED, noticeText, stillDismissed } from "./notice";

const failed = { captureError: null, outputError: "Paste failed: no window to paste into." };

describe("the workspace notice", () => {
  it.each([
    ["the page's notice first", ["Visit open", "rec", "mirror", failed], "Visit open"],
    ["then the workspace recording's error", [null, "rec", "mirror", failed], "rec"],
    ["then the mirror's error", [null, null, "mirror", failed], "mirror"],
    ["then the capture's error", [null, null, null, { captureError: "No microphone", outputError: "x" }], "No microphone"],
    ["then the output's error", [null, null, null, failed], failed.outputError],
    ["nothing without any", [null, null, null, null], null],
  ] as const)("%s", (_, [notice, rec, mirror, snap], want) => {
    expect(noticeText(notice, rec, mirror, snap, NOTHING_DISMISSED)).toBe(want);
  });

  it("a dismissed snapshot error stays hidden while the snapshot still carries it", () => {
    const dismissed = dismissSnapshotErrors(failed);
    expect(noticeText(null, null, null, failed, dismissed)).toBeNull();
    const kept = stillDismissed(dismissed, { ...failed });
    expect(kept).toBe(dismissed);
    expect(noticeText(null, null, null, failed, kept)).toBeNull();
  });

  it("a new error after a dismissed one shows, and so does the same one once it was dropped", () => {
    const dismissed = dismissSnapshotErrors(failed);
    const other = { captureError: null, outputError: "Insertion failed." };
    expect(noticeText(null, null, null, other, stillDismissed(dismissed, other))).toBe("Insertion failed.");
    const dropped = stillDismissed(dismissed, { captureError: null, outputError: null });
    expect(dropped).toEqual(NOTHING_DISMISSED);
    expect(noticeText(null, null, null, failed, dropped)).toBe(failed.outputError);
  });

  it("the capture's error under a dismissed output error still shows", () => {
    const dismissed = dismissSnapshotErrors(failed);
    const both = { ...failed, captureError: "The microphone was disconnected." };
    expect(noticeText(null, null, null, both, stillDismissed(dismissed, both))).toBe("The microphone was disconnected.");
  });
});
