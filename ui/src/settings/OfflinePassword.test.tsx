import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge } from "../test/fake_bridge";
import { offlineLock } from "../stores/offline_lock";
import { OfflinePasswordRow, OfflinePasswordSetupDialog, OfflinePasswordUnlockDialog } from "./OfflinePassword";

let bridge: ReturnType<typeof installFakeBridge>;
beforeEach(() => {
  bridge = installFakeBridge();
  vi.restoreAllMocks();
});

const fill = (dialog: HTMLElement, placeholder: string, value: string) =>
  fireEvent.change(within(dialog).getByPlaceholderText(placeholder), { target: { value } });

describe("OfflinePasswordSetupDialog", () => {
  it.each([
    ["nine characters with a digit and a symbol", "harbor1!x", "harbor1!x", null],
    ["eight letters and a symbol", "harbors!", "harbors!", "Password must contain at least one number"],
    ["five characters with a digit and a symbol", "ab1!c", "ab1!c", "Password must be at least 8 characters"],
    ["a hyphen as its only symbol", "harbor-12", "harbor-12", "Password must contain at least one symbol"],
    ["an underscore as its only symbol", "harbor_12", "harbor_12", "Password must contain at least one symbol"],
    ["two different entries", "harbor1!x", "harbor1!y", "Passwords do not match"],
  ])("%s", async (_, password, confirm, problem) => {
    bridge.answers.setup_offline_password = null;
    const onComplete = vi.fn();
    render(<OfflinePasswordSetupDialog onComplete={onComplete} onCancel={() => undefined} />);
    const dialog = screen.getByRole("dialog", { name: "Set Offline Password" });
    fill(dialog, "Enter password", password);
    fill(dialog, "Confirm password", confirm);
    await act(async () => fireEvent.click(within(dialog).getByRole("button", { name: "Set Password" })));
    if (problem) {
      expect(within(dialog).getByRole("alert").textContent).toContain(problem);
      expect(bridge.calls("setup_offline_password")).toEqual([]);
      expect(onComplete).not.toHaveBeenCalled();
    } else {
      expect(bridge.calls("setup_offline_password")).toEqual([{ password, passwordConfirm: confirm }]);
      expect(onComplete).toHaveBeenCalled();
    }
  });

  it("shows the core's refusal as it is and stays open", async () => {
    bridge.answers.setup_offline_password = new Error("Offline password already set. Use change password or reset.");
    const onComplete = vi.fn();
    render(<OfflinePasswordSetupDialog onComplete={onComplete} onCancel={() => undefined} />);
    const dialog = screen.getByRole("dialog");
    fill(dialog, "Enter password", "harbor1!x");
    fill(dialog, "Confirm password", "harbor1!x");
    await act(async () => fireEvent.click(within(dialog).getByRole("button", { name: "Set Password" })));
    expect(within(dialog).getByRole("alert").textContent).toContain("Offline password already set. Use change password or reset.");
    expect(onComplete).not.toHaveBeenCalled();
  });
});

describe("OfflinePasswordUnlockDialog", () => {
  it("is a modal dialog that focuses the password, unlocks on Enter and tells the note lists", async () => {
    bridge.answers.unlock_offline_session = null;
    const onUnlock = vi.fn();
    const before = offlineLock.get().revision;
    render(<OfflinePasswordUnlockDialog onUnlock={onUnlock} onCancel={() => undefined} />);
    const dialog = screen.getByRole("dialog", { name: "Unlock Data" });
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    const field = within(dialog).getByPlaceholderText("Enter your password");
    expect(document.activeElement).toBe(field);
    expect(within(dialog).getByRole("button", { name: "Unlock" }).hasAttribute("disabled")).toBe(true);
    fireEvent.change(field, { target: { value: "harbor1!x" } });
    await act(async () => fireEvent.keyDown(field, { key: "Enter" }));
    expect(bridge.calls("unlock_offline_session")).toEqual([{ password: "harbor1!x" }]);
    expect(onUnlock).toHaveBeenCalled();
    expect(offlineLock.get().revision).toBe(before + 1);
  });

  it.each([
    ["declining the first question", [false], 0],
    ["declining the final warning", [true, false], 0],
    ["accepting both", [true, true], 1],
  ])("forgot password: %s", async (_, answers, resets) => {
    bridge.answers.reset_offline_data = null;
    const confirm = vi.spyOn(window, "confirm");
    for (const a of answers) confirm.mockReturnValueOnce(a);
    const onCancel = vi.fn();
    render(<OfflinePasswordUnlockDialog onUnlock={() => undefined} onCancel={onCancel} />);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Forgot Password? Reset & Delete All Data" })));
    expect(confirm.mock.calls[0][0]).toMatch(/^⚠️ Forgot your password\?\n\nThe only option is to RESET/);
    expect(bridge.calls("reset_offline_data")).toHaveLength(resets);
    expect(onCancel).toHaveBeenCalledTimes(resets);
  });
});

describe("OfflinePasswordRow", () => {
  it("locks, then offers Unlock at once and tells the note lists", async () => {
    let unlocked = true;
    bridge.answers.get_offline_password_status = () => ({ is_set: true, is_unlocked: unlocked });
    bridge.answers.lock_offline_session = () => {
      unlocked = false;
      return null;
    };
    const before = offlineLock.get().revision;
    render(<OfflinePasswordRow />);
    expect(screen.getByText("Loading...")).toBeTruthy();
    await act(async () => undefined);
    expect(screen.getByRole("status").textContent).toContain("Status: Unlocked");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Lock" })));
    expect(screen.getByRole("status").textContent).toContain("Status: Locked");
    expect(screen.getByRole("button", { name: "Unlock" })).toBeTruthy();
    expect(offlineLock.get().revision).toBe(before + 1);
  });

  it("offers set-up while no password is set, and resets after the confirmation panel", async () => {
    let set = true;
    bridge.answers.get_offline_password_status = () => ({ is_set: set, is_unlocked: false });
    bridge.answers.reset_offline_data = () => {
      set = false;
      return null;
    };
    const alert = vi.spyOn(window, "alert").mockImplementation(() => undefined);
    render(<OfflinePasswordRow />);
    await act(async () => undefined);
    fireEvent.click(screen.getByRole("button", { name: "Reset & Delete Data" }));
    const panel = screen.getByRole("dialog", { name: "Delete All Offline Data?" });
    expect(panel.textContent).toContain("This action cannot be undone.");
    await act(async () => fireEvent.click(within(panel).getByRole("button", { name: "Delete Everything" })));
    expect(bridge.calls("reset_offline_data")).toHaveLength(1);
    expect(alert).toHaveBeenCalledWith("All offline data has been deleted and password removed.");
    expect(screen.getByRole("button", { name: "Set Up Password" })).toBeTruthy();
    expect(screen.getByRole("heading", { level: 3 }).textContent).toBe("Local Encryption Password (Recommended)");
  });
});
