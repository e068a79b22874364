// Shown while the account is being connected; after 25 s without success it offers "Retry".
import { useEffect, useState } from "react";
import { BrandMark } from "./BrandMark";

export const STARTUP_LIMIT_MS = 25000;

export function StartupScreen({ step, error, onRetry }: { step: string; error: string | null; onRetry: () => void }) {
  const [timedOut, setTimedOut] = useState(false);
  const [round, setRound] = useState(0);
  useEffect(() => {
    setTimedOut(false);
    const timer = setTimeout(() => setTimedOut(true), STARTUP_LIMIT_MS);
    return () => clearTimeout(timer);
  }, [round]);
  const failure = error ?? (timedOut ? `${step.replace(/…$/, "")} is taking too long. Check your connection and retry.` : null);
  const retry = () => {
    setRound((r) => r + 1);
    onRetry();
  };
  return (
    <main className="startup-screen">
      <BrandMark />
      {failure ? (
        <div role="alert">
          <h1>We couldn’t finish connecting.</h1>
          <p className="detail">{failure}</p>
          <button type="button" className="primary-button" onClick={retry}>
            Retry
          </button>
        </div>
      ) : (
        <div role="status">
          <h1>Getting Quillharbor ready…</h1>
          <p className="detail">{step}</p>
        </div>
      )}
    </main>
  );
}
