// The "Privacy & storage" tab: privacy mode where the device can generate notes itself, the offline
// language model, the offline password, and what the product does with the user's data.
import { useCallback, useEffect, useState } from "react";
import { Check, Download, LoaderCircle, RefreshCw, TriangleAlert } from "lucide-react";
import { toast } from "sonner";
import { errorText, invoke, listen } from "../lib/bridge";
import { useStore } from "../lib/store";
import { scribe } from "../notes/page_pipeline";
import { checkLocalAiAvailability as checkWith, type Availability as LocalAiAvailability } from "../notes/local_ai";
import { PRIVACY_HEADING, PRIVACY_TEXT } from "../notes/privacy_text";
import { settings } from "../stores/page_stores";
import { SettingRow, SettingsGroup, SettingToggle } from "./controls";
import type { ModelInfo } from "./model_picker_rules";
import { OfflinePasswordRow } from "./OfflinePassword";

export type Availability = { state: "checking" } | LocalAiAvailability;

// Whether this device can generate notes itself, and if not, why.
export const checkLocalAiAvailability = (): Promise<LocalAiAvailability> => checkWith(invoke);

const OFFLINE_MODEL = "uzu-qwen3-0.6b";
const gb = (mb: number) => (mb / 1024).toFixed(1);

export function OfflineAiModelPanel() {
  const [info, setInfo] = useState<ModelInfo | null>(null);
  const [loading, setLoading] = useState(true);
  const [downloading, setDownloading] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [progress, setProgress] = useState(0);
  const [error, setError] = useState<string | null>(null);

  const read = useCallback(() => {
    invoke<ModelInfo | null>("get_model_info", { modelId: OFFLINE_MODEL })
      .then(setInfo, () => undefined)
      .finally(() => setLoading(false));
  }, []);

  useEffect(() => {
    read();
    window.addEventListener("focus", read);
    let live = true;
    const off: (() => void)[] = [];
    const keep = (p: Promise<() => void>) => p.then((u) => (live ? off.push(u) : u()), () => undefined);
    keep(
      listen<{ model_id: string; percentage: number }>("model-download-progress", (m) => {
        if (m.payload?.model_id === OFFLINE_MODEL) setProgress(m.payload.percentage);
      }),
    );
    keep(
      listen<string>("model-download-complete", (m) => {
        if (m.payload !== OFFLINE_MODEL) return;
        setDownloading(false);
        setProgress(0);
        read();
        toast.success("Offline AI model downloaded successfully!");
      }),
    );
    return () => {
      live = false;
      window.removeEventListener("focus", read);
      off.splice(0).forEach((u) => u());
    };
  }, [read]);

  const download = async () => {
    setDownloading(true);
    setError(null);
    setProgress(0);
    try {
      await invoke("download_model", { modelId: OFFLINE_MODEL });
    } catch (e) {
      setError(errorText(e));
      setDownloading(false);
      setProgress(0);
    }
  };
  const remove = async () => {
    setDeleting(true);
    setError(null);
    const t = toast.loading("Deleting offline model...");
    try {
      await invoke("delete_model", { modelId: OFFLINE_MODEL });
      setInfo(null);
      read();
      toast.success("Offline model deleted");
    } catch (e) {
      setError("Failed to delete: " + errorText(e));
      toast.error("Failed to delete offline model");
    } finally {
      toast.dismiss(t);
      setDeleting(false);
    }
  };

  if (loading && !downloading) return <p>Checking model status...</p>;
  if (info?.is_downloaded) {
    return (
      <div className="offline-model ready">
        <span>
          <Check size={14} aria-hidden="true" /> {info.name} Ready ({gb(info.size_mb)}GB)
        </span>
        <button
          type="button"
          className="secondary-button small"
          disabled={deleting}
          title={deleting ? "Deleting model..." : "Remove the offline model from cache"}
          onClick={() => void remove()}
        >
          {deleting ? "Deleting…" : "Delete"}
        </button>
      </div>
    );
  }
  const name = info?.name ?? "Offline AI Model";
  const size = info ? gb(info.size_mb) : "1.1";
  const pct = Math.round(progress);
  return (
    <div className="offline-model">
      {error && (
        <div className="inline-error" role="alert">
          <TriangleAlert size={14} aria-hidden="true" /> <strong>Download Failed</strong> {error}
        </div>
      )}
      {downloading && (
        <div>
          {pct < 100 && (
            <p>
              Downloading {name}... {pct}%
            </p>
          )}
          <span className={pct >= 100 ? "progress-full pulse" : "progress-full"}>
            <span className="progress-bar" style={{ width: `${Math.min(100, Math.max(0, progress))}%` }} />
          </span>
        </div>
      )}
      <button
        type="button"
        className="primary-button"
        disabled={downloading}
        title="Download offline AI model for private note generation on your device"
        onClick={() => void download()}
      >
        {downloading ? <LoaderCircle className="spinner-icon" size={14} aria-hidden="true" /> : error ? <RefreshCw size={14} aria-hidden="true" /> : <Download size={14} aria-hidden="true" />}
        {downloading ? `Downloading... ${pct}%` : error ? "Retry Download" : `Download ${name} (~${size}GB)`}
      </button>
      {error && !downloading && (
        <button type="button" className="secondary-button" title="Clear error message" onClick={() => setError(null)}>
          Dismiss
        </button>
      )}
      {info && !downloading && !error && (
        <p className="setting-description">
          This will download {info.name} ({size}GB). Download runs in background. Model trades some accuracy and speed for complete privacy.
        </p>
      )}
    </div>
  );
}

// Where no Secret Service runs (a machine without a desktop session), local notes can be saved only
// when their key may be kept in a private file of the app's data folder.
function NotesKeyFileToggle() {
  const on = useStore(settings.store, (s) => s.settings?.notes_key_file_enabled === true);
  const updating = useStore(settings.store, (s) => Boolean(s.isUpdating.notes_key_file_enabled));
  return (
    <SettingToggle
      label="Keep the local notes key in a file"
      description="Only used when this computer has no keyring (Secret Service). Local notes are then saved with their key in a private file of the app's data folder, readable by your account only. Without it, local notes can't be saved on such a computer."
      checked={on}
      isUpdating={updating}
      onChange={(value) => void settings.updateSetting("notes_key_file_enabled", value)}
    />
  );
}

export function PrivacyTab() {
  const privacy = useStore(settings.store, (s) => s.settings?.privacy_mode_enabled === true);
  const updating = useStore(settings.store, (s) => Boolean(s.isUpdating.privacy_mode_enabled));
  const [availability, setAvailability] = useState<Availability>({ state: "checking" });
  const probe = useCallback(() => {
    let live = true;
    setAvailability({ state: "checking" });
    void checkLocalAiAvailability().then((a) => live && setAvailability(a));
    return () => {
      live = false;
    };
  }, []);
  useEffect(probe, [probe]);

  return (
    <>
      <SettingsGroup title="Offline AI Setup">
        {availability.state === "available" ? (
          <>
            <SettingToggle
              label="Offline AI Processing"
              description="Generate notes completely offline on your device for maximum privacy. Note: Offline models may be slower and less accurate than cloud-based AI, but your data never leaves your computer."
              checked={privacy}
              isUpdating={updating}
              onChange={(on) => {
                scribe.cancelGeneration();
                void settings.updateSetting("privacy_mode_enabled", on);
              }}
            />
            {privacy && (
              <SettingRow title="Offline AI Model" description="Download an offline model for completely private note generation.">
                <OfflineAiModelPanel />
              </SettingRow>
            )}
          </>
        ) : (
          <SettingRow title="Offline AI Processing" description="Local AI availability on this device." layout="stacked">
            <div role={availability.state === "error" ? "alert" : "status"} className="availability">
              <p>{availability.state === "checking" ? "Checking local AI availability…" : availability.reason}</p>
              {privacy && <p>Privacy mode is enabled. Processing that requires local AI will stop rather than use the cloud.</p>}
              {availability.state === "error" && (
                <button type="button" className="text-button" onClick={probe}>
                  Try again
                </button>
              )}
            </div>
          </SettingRow>
        )}
        <OfflinePasswordRow />
        <NotesKeyFileToggle />
      </SettingsGroup>
      <SettingsGroup title="Privacy & Security">
        <div className="privacy-text">
          <h3>{PRIVACY_HEADING}</h3>
          <p>{PRIVACY_TEXT}</p>
          <h3>Offline AI Processing</h3>
          <p>
            When you enable Offline AI Processing, Quillharbor uses a local AI model that runs entirely on your device. No audio, transcriptions, or patient data ever
            leaves your computer. This mode is ideal for sensitive healthcare environments where HIPAA compliance and complete data isolation are required. The offline
            model (Qwen3-0.6B) provides accurate transcription while keeping everything 100% local and private. You can enable Offline AI Processing above under
            "Offline AI Setup".
          </p>
        </div>
      </SettingsGroup>
    </>
  );
}
