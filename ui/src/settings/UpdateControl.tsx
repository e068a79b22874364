// The "App updates" control: a quiet check when shown, a check asked for by the user (its button,
// or the tray's "check-for-updates" event) that shows "Up to date" for 3 s, and the install with
// its progress. The shell verifies the installer's signature; an installed update restarts the
// application, and one this copy could not install is left where the shell says, without a restart.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, invoke, listen } from "../lib/bridge";
import { DownloadProgressMeter } from "./DownloadProgressMeter";
import {
  applyDownloadEvent,
  checkForUpdate,
  downloadAndInstall,
  idleCounters,
  updateControlButton,
  updateControlText,
  type DownloadCounters,
} from "../lib/updater";

const UP_TO_DATE_MS = 3000;

export const VISIT_HOLDS_UPDATE = "Finish the current visit before installing the update";
export const CHECK_FAILED = "Couldn’t check for updates. Check your connection and try again.";

// `visitActive`: installing would replace the running program and end the recording, so the
// install waits until the visit is over (checking still works).
export function UpdateControl({ visitActive = false }: { visitActive?: boolean }) {
  const [checking, setChecking] = useState(false);
  const [available, setAvailable] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [counters, setCounters] = useState<DownloadCounters>(idleCounters);
  const [upToDate, setUpToDate] = useState(false);
  const [offered, setOffered] = useState<string | null>(null);
  const [refusal, setRefusal] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const running = useRef(false);
  const upToDateTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const check = useCallback(async (asked: boolean) => {
    if (running.current) return;
    running.current = true;
    setChecking(true);
    if (asked) setFailure(null);
    try {
      const update = await checkForUpdate();
      setAvailable(update !== null);
      if (update) {
        setUpToDate(false);
      } else if (asked) {
        setUpToDate(true);
        clearTimeout(upToDateTimer.current);
        upToDateTimer.current = setTimeout(() => setUpToDate(false), UP_TO_DATE_MS);
      }
    } catch {
      // A quiet check that fails leaves the control as it was; one the user asked for says so.
      if (asked) setFailure(CHECK_FAILED);
    } finally {
      running.current = false;
      setChecking(false);
    }
  }, []);

  const install = useCallback(async () => {
    if (running.current) return;
    running.current = true;
    setInstalling(true);
    setCounters(idleCounters);
    setRefusal(null);
    setFailure(null);
    try {
      if (!(await checkForUpdate())) {
        setAvailable(false);
        setUpToDate(true);
        clearTimeout(upToDateTimer.current);
        upToDateTimer.current = setTimeout(() => setUpToDate(false), UP_TO_DATE_MS);
        return;
      }
      const outcome = await downloadAndInstall((event) => setCounters((c) => applyDownloadEvent(c, event)));
      if (outcome.installed) {
        await invoke("restart_current_app", { resumeSetup: false });
      } else {
        // Never a restart after an install that did not happen: it would start this same version.
        setOffered(outcome.message ?? `The update was downloaded to ${outcome.path} but not installed.`);
      }
    } catch (error) {
      // Every failure is said: the user pressed the button and waits for an answer.
      setRefusal(errorText(error) || "The update could not be installed. Try again later.");
    } finally {
      running.current = false;
      setInstalling(false);
      setCounters(idleCounters);
    }
  }, []);

  useEffect(() => {
    void check(false);
    let unlisten: (() => void) | undefined;
    let closed = false;
    listen("check-for-updates", () => void check(true)).then(
      (u) => (closed ? u() : (unlisten = u)),
      () => undefined,
    );
    return () => {
      closed = true;
      unlisten?.();
      clearTimeout(upToDateTimer.current);
    };
  }, [check]);

  const state = { checking, available, installing, progress: counters.progress, upToDate };
  const text = updateControlText(state);
  const button = updateControlButton(state);
  return (
    <div className="update-control" style={{ fontVariantNumeric: "tabular-nums" }}>
      {button ? (
        <button
          type="button"
          className={button === "primary" ? "primary-button" : "secondary-button"}
          disabled={available && visitActive}
          title={available && visitActive ? VISIT_HOLDS_UPDATE : undefined}
          onClick={() => void (available ? !visitActive && install() : check(true))}
        >
          {text}
        </button>
      ) : (
        <span>{text}</span>
      )}
      {installing && counters.progress >= 1 && counters.progress <= 99 && (
        <DownloadProgressMeter entries={[{ id: "update", percentage: counters.progress }]} size="large" />
      )}
      {offered && <p role="status">{offered}</p>}
      {refusal && (
        <p role="alert" className="inline-error">
          {refusal}
        </p>
      )}
      {failure && (
        <p role="alert" className="inline-error">
          {failure}
        </p>
      )}
    </div>
  );
}
