import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { createAuthStore, type AuthDeps } from "../stores/auth_store";

const deps = vi.hoisted(() => ({ current: null as unknown as AuthDeps }));
vi.mock("../stores/account", async () => {
  const { createAuthStore: create } = await import("../stores/auth_store");
  const proxy = new Proxy({} as AuthDeps, { get: (_t, key) => (deps.current as never)[key] });
  return { auth: create(proxy) };
});
vi.mock("../lib/facilities", () => ({ openUrl: vi.fn(async () => undefined) }));

import { auth } from "../stores/account";
import { SignInScreen } from "./SignInScreen";

function fakeDeps(overrides: Partial<AuthDeps> = {}): AuthDeps {
  return {
    invoke: vi.fn(async () => null) as AuthDeps["invoke"],
    currentUser: () => null,
    onAuthStateChanged: () => () => undefined,
    onIdTokenChanged: () => () => undefined,
    setPersistence: vi.fn(async () => undefined),
    signInWithPassword: vi.fn(async () => undefined),
    mfaFromError: () => null,
    resolveTotp: vi.fn(async () => undefined),
    signInWithCustomToken: vi.fn(async () => undefined),
    signOut: vi.fn(async () => undefined),
    clearAll: () => undefined,
    clearTemplates: () => undefined,
    closeUserDocument: () => undefined,
    ...overrides,
  };
}

beforeEach(() => {
  deps.current = fakeDeps();
  auth.clearPendingMfa();
});

describe("SignInScreen", () => {
  it("shows a plain sentence for the identity provider's refusal, logs its code and sends the remember-me choice", async () => {
    const log = vi.fn();
    deps.current = fakeDeps({
      signInWithPassword: vi.fn(async () => {
        throw new Error("Firebase: Error (auth/invalid-credential).");
      }),
      log,
    });
    render(<SignInScreen />);
    fireEvent.change(screen.getByLabelText("Email address"), { target: { value: "a@b.example" } });
    fireEvent.change(screen.getByLabelText("Password"), { target: { value: "pw" } });
    fireEvent.click(screen.getByRole("button", { name: "Sign In" }));
    const alert = (await screen.findByRole("alert")).textContent;
    expect(alert).toBe("That e-mail address or password isn’t right. Check both and try again.");
    expect(alert).not.toContain("auth/");
    expect(log).toHaveBeenCalledWith("Sign-in failed: auth/invalid-credential");
    expect(deps.current.setPersistence).toHaveBeenCalledWith(false);
  });

  it("asks for the authenticator code, keeps only digits and offers SMS when a phone is enrolled", async () => {
    const resolveTotp = vi.fn(async () => undefined);
    deps.current = fakeDeps({
      signInWithPassword: vi.fn(async () => {
        throw new Error("mfa");
      }),
      mfaFromError: () => ({ resolver: {}, totpHintUid: "totp-1", phoneHint: "+1 555" }),
      resolveTotp,
    });
    render(<SignInScreen />);
    fireEvent.change(screen.getByLabelText("Email address"), { target: { value: "a@b.example" } });
    fireEvent.change(screen.getByLabelText("Password"), { target: { value: "pw" } });
    fireEvent.click(screen.getByRole("button", { name: "Sign In" }));
    await screen.findByText("Enter verification code");
    screen.getByRole("button", { name: "Verify with SMS in browser instead" });
    const code = screen.getByLabelText("6-digit verification code") as HTMLInputElement;
    fireEvent.change(code, { target: { value: "12a3 456" } });
    expect(code.value).toBe("123456");
    fireEvent.click(screen.getByRole("button", { name: "Verify" }));
    await waitFor(() => expect(resolveTotp).toHaveBeenCalledWith({}, "totp-1", "123456"));
  });

  it("shows nothing when a browser sign-in is cancelled", async () => {
    let reject: (e: unknown) => void = () => undefined;
    deps.current = fakeDeps({
      invoke: vi.fn((command: string) =>
        command === "start_browser_signin" ? new Promise((_r, j) => (reject = j)) : Promise.resolve(null),
      ) as AuthDeps["invoke"],
    });
    render(<SignInScreen />);
    fireEvent.click(screen.getByRole("button", { name: "Sign in with browser (MFA or SSO)" }));
    await screen.findByText(/Finish signing in in your browser/);
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    reject("Browser sign-in was cancelled.");
    await screen.findByRole("button", { name: "Sign in with browser (MFA or SSO)" });
    expect(screen.queryByRole("alert")).toBeNull();
    expect(deps.current.invoke).toHaveBeenCalledWith("cancel_browser_signin");
  });
});
