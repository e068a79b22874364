// The forced-update gate: blocks the page until the required version is installed.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke } from "../../lib/bridge";
import { applyDownloadEvent, checkForUpdate, downloadAndInstall, idleCounters } from "../../lib/updater";
import { BrandMark } from "./BrandMark";
import type { VersionRequirement } from "./version";

export function ForcedUpdate({ requirement }: { requirement: VersionRequirement }) {
  const [updating, setUpdating] = useState(false);
  const [percent, setPercent] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const started = useRef(false);

  const run = useCallback(async () => {
    setUpdating(true);
    setError(null);
    setPercent(0);
    let counters = idleCounters;
    try {
      if (!(await checkForUpdate())) throw new Error("No update available");
      await downloadAndInstall((event) => {
        counters = applyDownloadEvent(counters, event);
        setPercent(counters.progress);
      });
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
    if (started.current) return;
    started.current = true;
    void run();
  }, [run]);

  const phase = percent === 0 ? "Preparing..." : percent >= 100 ? "Installing..." : "Downloading...";
  return (
    <div className="forced-update" data-testid="forced-update">
      <BrandMark />
      <h1>A fresh start is ready.</h1>
      <p>{requirement.message}</p>
      {updating && (
        <div className="progress">
          <span>{phase}</span> <span>{percent}%</span>
          <progress max={100} value={percent} />
        </div>
      )}
      {error && <div className="error-box">{error}</div>}
      <button type="button" disabled={updating} onClick={() => void run()}>
        {updating ? (percent >= 100 ? "Installing Update..." : "Downloading Update...") : error ? "Retry Update" : "Update Now"}
      </button>
      <p className="hint">The app will restart automatically after the update is installed.</p>
    </div>
  );
}
