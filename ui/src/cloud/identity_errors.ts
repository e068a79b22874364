// Plain sentences for the identity provider's failures. Its own texts ("Firebase: Error
// (auth/network-request-failed).") are not for users: the code goes to the log, the user reads a
// sentence that says what to do.
import { failureText } from "../lib/store";

const SENTENCES: Record<string, string> = {
  "auth/network-request-failed": "We couldn’t reach the sign-in service. Check your internet connection and try again.",
  "auth/invalid-credential": "That e-mail address or password isn’t right. Check both and try again.",
  "auth/invalid-login-credentials": "That e-mail address or password isn’t right. Check both and try again.",
  "auth/wrong-password": "That e-mail address or password isn’t right. Check both and try again.",
  "auth/user-not-found": "That e-mail address or password isn’t right. Check both and try again.",
  "auth/invalid-email": "That doesn’t look like an e-mail address. Check it and try again.",
  "auth/missing-password": "Enter your password to sign in.",
  "auth/too-many-requests": "Too many sign-in attempts. Wait a few minutes, then try again.",
  "auth/user-disabled": "This account has been disabled. Contact your administrator.",
  "auth/user-token-expired": "Your session has expired. Please sign in again.",
  "auth/invalid-user-token": "Your session has expired. Please sign in again.",
  "auth/requires-recent-login": "Please sign in again to continue.",
  "auth/invalid-verification-code": "That verification code isn’t right. Check your authenticator app and try again.",
  "auth/code-expired": "That verification code has expired. Enter the newest code from your authenticator app.",
  "auth/missing-verification-code": "Enter the 6-digit code from your authenticator app.",
  "auth/invalid-custom-token": "Browser sign-in didn’t finish. Please try again.",
  "auth/custom-token-mismatch": "Browser sign-in didn’t finish. Please try again.",
  "auth/internal-error": "The sign-in service ran into a problem. Please try again.",
  "auth/operation-not-allowed": "This way of signing in isn’t available for your account.",
  "auth/web-storage-unsupported": "Sign-in needs local storage, which is turned off in this window.",
};

const UNKNOWN = "We couldn’t sign you in. Please try again.";

// The provider's error code ("auth/…") of a failure, from its `code` or its text; null for other
// failures (the core's own refusals carry sentences already).
export function identityErrorCode(error: unknown): string | null {
  const code = (error as { code?: unknown } | null)?.code;
  if (typeof code === "string" && code.startsWith("auth/")) return code;
  const match = /\bauth\/[a-z0-9-]+/i.exec(failureText(error, ""));
  return match ? match[0].toLowerCase() : null;
}

// The sentence shown for a sign-in failure: a plain one for each known code, a general one for an
// unknown code or another raw provider text, else the failure's own text (or `fallback`).
export function identityErrorText(error: unknown, fallback: string): string {
  const code = identityErrorCode(error);
  if (code) return SENTENCES[code] ?? UNKNOWN;
  const text = failureText(error, fallback);
  return /^Firebase:/i.test(text) ? UNKNOWN : text;
}
