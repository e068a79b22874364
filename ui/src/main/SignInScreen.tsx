// The sign-in screen: e-mail and password, a second factor, or the system browser.
import { useState, type FormEvent } from "react";
import { openUrl } from "../lib/facilities";
import { useStore } from "../lib/store";
import { auth } from "../stores/account";
import { BrandMark } from "./shell/BrandMark";

const PUBLIC_SITE = "https://www.quillharbor.example";

export function SignInScreen() {
  const pendingMfa = useStore(auth.store, (s) => s.pendingMfa);
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [remember, setRemember] = useState(false);
  const [code, setCode] = useState("");
  const [message, setMessage] = useState<string | null>(null);
  const [submitting, setSubmitting] = useState(false);
  const [waiting, setWaiting] = useState(false);

  async function submit(event: FormEvent) {
    event.preventDefault();
    setMessage(null);
    setSubmitting(true);
    try {
      await auth.signIn(email, password, remember);
    } catch (failure) {
      setMessage((failure as Error)?.message || "Authentication failed");
    } finally {
      setSubmitting(false);
    }
  }

  async function browser(mail: string, rememberMe: boolean) {
    setMessage(null);
    setWaiting(true);
    try {
      await auth.signInWithBrowser(rememberMe, mail);
    } catch (failure) {
      const text = (failure as Error)?.message || "Browser sign-in failed";
      if (!/cancelled/i.test(text)) setMessage(text);
    } finally {
      setWaiting(false);
    }
  }

  function cancel() {
    auth.cancelBrowserSignIn();
    setWaiting(false);
  }

  async function verify(event: FormEvent) {
    event.preventDefault();
    setMessage(null);
    setSubmitting(true);
    try {
      await auth.verifyTotpMfa(code);
    } catch (failure) {
      setMessage((failure as Error)?.message || "Invalid verification code. Please try again.");
    } finally {
      setSubmitting(false);
    }
  }

  function back() {
    if (waiting) cancel();
    setCode("");
    setMessage(null);
    auth.clearPendingMfa();
  }

  const alert = message && (
    <p role="alert" className="inline-error">
      {message}
    </p>
  );

  if (pendingMfa) {
    return (
      <main className="sign-in-screen">
        <BrandMark />
        {pendingMfa.totpHintUid ? (
          <form onSubmit={verify} aria-label="Verification" className="sign-in-card">
            <h1>Enter verification code</h1>
            <p>Enter the 6-digit code from your authenticator app.</p>
            <label>
              6-digit verification code
              <input
                inputMode="numeric"
                autoComplete="one-time-code"
                placeholder="000000"
                maxLength={6}
                value={code}
                onChange={(e) => setCode(e.target.value.replace(/\D/g, "").slice(0, 6))}
              />
            </label>
            {alert}
            <button type="submit" className="primary-button wide" disabled={submitting || waiting || code.length < 6}>
              {submitting ? "Verifying..." : "Verify"}
            </button>
            {pendingMfa.phoneHint && (
              <button type="button" className="secondary-button wide" onClick={() => void browser(pendingMfa.email, pendingMfa.rememberMe)}>
                {waiting ? "Waiting for browser..." : "Verify with SMS in browser instead"}
              </button>
            )}
          </form>
        ) : (
          <div className="sign-in-card">
            <h1>Verify your sign-in</h1>
            <p>
              {pendingMfa.phoneHint
                ? `SMS verification is required for ${pendingMfa.phoneHint}. Complete verification in your browser to continue.`
                : "Multi-factor verification is required. Complete verification in your browser to continue."}
            </p>
            {alert}
            <button type="button" className="primary-button wide" disabled={waiting} onClick={() => void browser(pendingMfa.email, pendingMfa.rememberMe)}>
              {waiting ? "Waiting for browser..." : "Verify in browser"}
            </button>
            {waiting && (
              <p>
                Finish SMS verification in your browser tab. You will return here automatically.{" "}
                <button type="button" className="text-button" onClick={cancel}>
                  Cancel
                </button>
              </p>
            )}
          </div>
        )}
        <button type="button" className="text-button back-link" onClick={back}>
          Back to sign in
        </button>
      </main>
    );
  }

  return (
    <main className="sign-in-screen">
      <form id="sign-in" className="sign-in-card" onSubmit={submit} aria-label="Sign in">
        <BrandMark />
        <h1>Welcome to a little less admin.</h1>
        <p className="page-description">Sign in. Settle in. Make room for the conversation.</p>
        <label>
          Email address
          <input
            name="email"
            type="email"
            placeholder="Email address"
            required
            disabled={waiting}
            value={email}
            onChange={(e) => setEmail(e.target.value)}
          />
        </label>
        <label>
          Password
          <input
            name="password"
            type="password"
            placeholder="Password"
            required
            disabled={waiting}
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
        </label>
        <label className="inline">
          <input type="checkbox" disabled={waiting} checked={remember} onChange={(e) => setRemember(e.target.checked)} />
          Remember me on this device
        </label>
        {alert}
        <button type="submit" className="primary-button wide" disabled={submitting || waiting}>
          {submitting ? "Loading..." : "Sign In"}
        </button>
        {waiting ? (
          <p>
            Finish signing in in your browser.{" "}
            <button type="button" className="text-button" onClick={cancel}>
              Cancel
            </button>
          </p>
        ) : (
          <button type="button" className="secondary-button wide" disabled={submitting} onClick={() => void browser(email, remember)}>
            Sign in with browser (MFA or SSO)
          </button>
        )}
        <p className="foot">
          To create an account, visit{" "}
          <a
            href={PUBLIC_SITE}
            target="_blank"
            rel="noreferrer noopener"
            onClick={(e) => {
              e.preventDefault();
              void openUrl(PUBLIC_SITE).catch(() => undefined);
            }}
          >
            quillharbor.example
          </a>
        </p>
      </form>
    </main>
  );
}
