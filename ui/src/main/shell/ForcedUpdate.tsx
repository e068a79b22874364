// The forced-update gate: blocks the page until the required version is installed.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke } from "../../lib/bridge";
import { useStore } from "../../lib/store";
import { isVisitActive } from "../../stores/companion_store";
import { companion } from "../../stores/page_stores";
import { applyDownloadEvent, checkForUpdate, downloadAndInstall, idleCounters } from "../../lib/updater";
import { BrandMark } from "./BrandMark";
import type { VersionRequirement } from "./version";

export function ForcedUpdate({ requirement }: { requirement: VersionRequirement }) {
  const [updating, setUpdating] = useState(false);
  const [percent, setPercent] = useState(0);
  const [error, setError] = useState<string | null>(null);
  // The update was downloaded but this copy cannot install it: what to do instead (no restart).
  const [manual, setManual] = useState<string | null>(null);
  const started = useRef(false);
  // Installing replaces the running program and would end a visit: the update waits for it.
  const visitActive = useStore(companion.store, (s) => isVisitActive(s.snapshot));
  const [visitKnown, setVisitKnown] = useState(false);
  useEffect(() => {
    let live = true;
    companion
      .refresh()
      .catch(() => undefined)
      .finally(() => live && setVisitKnown(true));
    const stop = companion.startPolling();
    return () => {
      live = false;
      stop();
    };
  }, []);

  const run = useCallback(async () => {
    setUpdating(true);
    setError(null);
    setManual(null);
    setPercent(0);
    let counters = idleCounters;
    try {
      if (!(await checkForUpdate())) throw new Error("No update available");
      const outcome = await downloadAndInstall((event) => {
        counters = applyDownloadEvent(counters, event);
        setPercent(counters.progress);
      });
      if (!outcome.installed) {
        // Restarting would start this same version again.
        setManual(outcome.message ?? "The update could not be installed. Please install it manually.");
        return;
      }
      try {
        await invoke("restart_current_app", { resumeSetup: false });
      } catch {
        // Falls through: a restart that returns did not happen.
      }
      setError("Update completed but failed to restart. Please restart manually.");
    } catch {
      setError("Failed to download update. Please check your internet connection and try again.");
    } finally {
      setUpdating(false);
    }
  }, []);

  useEffect(() => {
    if (started.current || !visitKnown || visitActive) return;
    started.current = true;
    void run();
  }, [run, visitKnown, visitActive]);

  const phase = percent === 0 ? "Preparing..." : percent >= 100 ? "Installing..." : "Downloading...";
  return (
    <main className="forced-update" data-testid="forced-update">
      <BrandMark />
      <h1>A fresh start is ready.</h1>
      <p>{requirement.message}</p>
      {updating && (
        <div className="progress">
          <span>{phase}</span> <span>{percent}%</span>
          <progress max={100} value={percent} />
        </div>
      )}
      {error && <div className="inline-error error-box">{error}</div>}
      {manual && (
        <div className="inline-error error-box" role="status">
          {manual}
        </div>
      )}
      {visitActive && !updating && <p role="status">Finish the current visit before installing the update.</p>}
      <button type="button" className="primary-button" disabled={updating || visitActive} onClick={() => void run()}>
        {updating
          ? percent >= 100
            ? "Installing Update..."
            : "Downloading Update..."
          : error
            ? "Retry Update"
            : manual
              ? "Download Again"
              : "Update Now"}
      </button>
      {!manual && <p className="hint">The app will restart automatically after the update is installed.</p>}
    </main>
  );
}
