import { describe, expect, it } from "vitest";
import { identityErrorCode, identityErrorText } from "./identity_errors";

const firebase = (code: string) => Object.assign(new Error(`Firebase: Error (${code}).`), { code });

describe("identity error texts", () => {
  it.each([
    [firebase("auth/network-request-failed"), "auth/network-request-failed", "We couldn’t reach the sign-in service. Check your internet connection and try again."],
    [firebase("auth/invalid-credential"), "auth/invalid-credential", "That e-mail address or password isn’t right. Check both and try again."],
    [new Error("Firebase: Error (auth/wrong-password)."), "auth/wrong-password", "That e-mail address or password isn’t right. Check both and try again."],
    [firebase("auth/too-many-requests"), "auth/too-many-requests", "Too many sign-in attempts. Wait a few minutes, then try again."],
    [firebase("auth/user-disabled"), "auth/user-disabled", "This account has been disabled. Contact your administrator."],
    [firebase("auth/invalid-verification-code"), "auth/invalid-verification-code", "That verification code isn’t right. Check your authenticator app and try again."],
    [firebase("auth/brand-new-code"), "auth/brand-new-code", "We couldn’t sign you in. Please try again."],
    [new Error("Firebase: Something odd happened."), null, "We couldn’t sign you in. Please try again."],
    [new Error("Your account could not be handed to the app."), null, "Your account could not be handed to the app."],
    [null, null, "Sign in failed"],
  ])("%s", (error, code, text) => {
    expect(identityErrorCode(error)).toBe(code);
    expect(identityErrorText(error, "Sign in failed")).toBe(text);
  });
});
