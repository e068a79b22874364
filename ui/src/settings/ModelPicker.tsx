// The "Model" control of the settings: a status button naming the current speech model and its
// state, a menu of the catalog with download and delete actions, and the progress of downloads.
// The native core's model manager does the work; the picker shows it and asks for changes.
import { useCallback, useEffect, useRef, useState } from "react";
import { useNamedValue } from "../lib/NamedValue";
import { errorText, invoke, listen, type Unlisten } from "../lib/bridge";
import { DownloadProgressMeter } from "./DownloadProgressMeter";
import {
  clampPercent,
  fromLocalStandIn,
  nextStats,
  pickerButtonText,
  RECOMMENDED_MODEL,
  speechModels,
  STAND_IN_MODEL_NOTICE,
  type DownloadProgress,
  type DownloadStats,
  type ModelInfo,
  type PickerStatus,
} from "./model_picker_rules";

const DOT: Record<PickerStatus, string> = {
  ready: "dot-green",
  loading: "dot-yellow pulse",
  downloading: "dot-brand pulse",
  extracting: "dot-orange pulse",
  error: "dot-red",
  none: "dot-red",
};

export function ModelPicker() {
  const [models, setModels] = useState<ModelInfo[]>([]);
  const [current, setCurrent] = useState("");
  const [status, setStatus] = useState<PickerStatus>("loading");
  const [error, setError] = useState<string | null>(null);
  const [progress, setProgress] = useState<Record<string, DownloadProgress>>({});
  const [stats, setStats] = useState<Record<string, DownloadStats>>({});
  const [extracting, setExtracting] = useState<string[]>([]);
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);

  const loadModels = useCallback(async () => {
    try {
      setModels(await invoke<ModelInfo[]>("get_available_models"));
    } catch {
      // The previous list stays.
    }
  }, []);

  const loadCurrent = useCallback(async () => {
    try {
      const id = await invoke<string>("get_current_model");
      setCurrent(id);
      if (!id) {
        setStatus("none");
        return;
      }
      const loaded = await invoke<string | null>("get_transcription_model_status");
      setStatus(loaded === id ? "ready" : "loading");
    } catch {
      setError("Failed to check model status");
      setStatus("error");
    }
  }, []);

  const activate = useCallback(async (id: string) => {
    setError(null);
    setOpen(false);
    try {
      await invoke("set_active_model", { modelId: id });
      setCurrent(id);
    } catch (e) {
      setError(errorText(e));
      setStatus("error");
    }
  }, []);

  const download = useCallback(async (id: string) => {
    setError(null);
    try {
      await invoke("download_model", { modelId: id });
    } catch (e) {
      setError(errorText(e));
      setStatus("error");
    }
  }, []);

  const remove = useCallback(
    async (id: string) => {
      try {
        await invoke("delete_model", { modelId: id });
        await loadModels();
        await loadCurrent();
        setOpen(false);
        setError(null);
      } catch {
        // A refused deletion leaves everything as it was.
      }
    },
    [loadModels, loadCurrent],
  );

  useEffect(() => {
    void loadModels();
    void loadCurrent();
    const timers: ReturnType<typeof setTimeout>[] = [];
    // A finished download becomes the active model, unless it already is (the first-run
    // preparation activates what it downloaded): activating it again could only fail while it
    // loads, and the button would show an error for a model that works.
    const finished = (id: string) => {
      void loadModels();
      timers.push(
        setTimeout(() => {
          void invoke<string>("get_current_model")
            .catch(() => null)
            .then((now) => {
              void loadCurrent();
              if (now !== id) void activate(id);
            });
        }, 500),
      );
    };
    const forget = (id: string) => {
      setProgress(({ [id]: _, ...rest }) => rest);
      setStats(({ [id]: _, ...rest }) => rest);
    };
    const handlers: [string, (payload: never) => void][] = [
      [
        "model-state-changed",
        (p: { event_type: string; model_id: string | null; error: string | null }) => {
          if (p.event_type === "loading_started") {
            setStatus("loading");
            setError(null);
          } else if (p.event_type === "loading_completed") {
            setStatus("ready");
            setError(null);
            if (p.model_id) setCurrent(p.model_id);
          } else if (p.event_type === "loading_failed") {
            setStatus("error");
            setError(p.error ?? "Failed to load model");
          }
        },
      ],
      [
        "model-download-progress",
        (p: DownloadProgress) => {
          setProgress((all) => ({ ...all, [p.model_id]: p }));
          setStats((all) => ({ ...all, [p.model_id]: nextStats(all[p.model_id], p.downloaded, Date.now()) }));
          setStatus("downloading");
        },
      ],
      [
        "model-download-complete",
        (id: string) => {
          forget(id);
          finished(id);
        },
      ],
      [
        "model-extraction-started",
        (id: string) => {
          setExtracting((ids) => (ids.includes(id) ? ids : [...ids, id]));
          setStatus("extracting");
        },
      ],
      [
        "model-extraction-completed",
        (id: string) => {
          setExtracting((ids) => ids.filter((x) => x !== id));
          finished(id);
        },
      ],
      [
        "model-extraction-failed",
        (p: { model_id: string; error: string }) => {
          setExtracting((ids) => ids.filter((x) => x !== p.model_id));
          setError("Failed to extract model: " + p.error);
          setStatus("error");
        },
      ],
    ];
    let closed = false;
    const unlisteners: Unlisten[] = [];
    for (const [event, handler] of handlers) {
      listen<never>(event, (m) => handler(m.payload)).then(
        (u) => (closed ? u() : unlisteners.push(u)),
        () => undefined,
      );
    }
    const outside = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", outside);
    return () => {
      closed = true;
      unlisteners.forEach((u) => u());
      timers.forEach(clearTimeout);
      document.removeEventListener("mousedown", outside);
    };
  }, [loadModels, loadCurrent, activate]);

  const text = pickerButtonText({ models, current, status, error, progress, extracting });
  const list = speechModels(models);
  const downloaded = list.filter((m) => m.is_downloaded);
  const available = list.filter((m) => !m.is_downloaded);
  const firstRun = list.length > 0 && downloaded.length === 0;
  const running = Object.values(progress);
  const name = (id: string) => models.find((m) => m.id === id)?.name ?? id;
  const named = useNamedValue("Transcription model");

  return (
    <div className="model-picker" ref={root}>
      <button type="button" aria-labelledby={named.labelledBy} title={`Model status: ${text}`} aria-expanded={open} onClick={() => setOpen(!open)}>
        {named.purpose}
        <span className={`status-dot ${DOT[status]}`} />
        <span id={named.valueId}>{text}</span>
      </button>
      {open && (
        <div className="model-menu">
          {list.length === 0 && <p>No models available</p>}
          {firstRun && (
            <div className="welcome">
              <strong>Welcome to Quillharbor!</strong>
              <p>Download a model below to get started with transcription.</p>
            </div>
          )}
          {downloaded.length > 0 && <h4>Available Transcription Models</h4>}
          {downloaded.map((m) => (
            <div key={m.id} className={m.id === current ? "model-row current" : "model-row"}>
              <button
                type="button"
                className="model-row-choose"
                aria-current={m.id === current ? "true" : undefined}
                aria-disabled={progress[m.id] ? true : undefined}
                onClick={() => !progress[m.id] && void activate(m.id)}
              >
                <span>{m.name}</span>
                <em>{m.description}</em>
                <span>{m.id === current ? "Active" : "Available"}</span>
              </button>
              <button type="button" title={`Delete ${m.name}`} onClick={() => void remove(m.id)}>
                ×
              </button>
            </div>
          ))}
          {available.length > 0 && (downloaded.length > 0 || firstRun) && <hr />}
          {available.length > 0 && <h4>{firstRun ? "Choose a Transcription Model" : "Download Transcription Models"}</h4>}
          {available.map((m) => {
            const p = progress[m.id];
            return (
              <div key={m.id} className={p ? "model-row downloading" : "model-row"}>
                <button type="button" className="model-row-choose" aria-disabled={p ? true : undefined} onClick={() => !p && void download(m.id)}>
                  <span>{m.name}</span>
                  {m.id === RECOMMENDED_MODEL && <span className="badge">Recommended</span>}
                  <span>{m.description}</span>
                  <span>{p ? `${clampPercent(p.percentage)}%` : "Download"}</span>
                </button>
                {p && (
                  <DownloadProgressMeter entries={[{ id: m.id, percentage: p.percentage, label: m.name }]} size="small" showLabel />
                )}
              </div>
            );
          })}
        </div>
      )}
      {fromLocalStandIn(list) && (
        <p className="notice-box" role="note">
          {STAND_IN_MODEL_NOTICE}
        </p>
      )}
      <DownloadProgressMeter
        entries={running.map((p) => ({ id: p.model_id, percentage: p.percentage, label: name(p.model_id), speed: stats[p.model_id]?.speed }))}
        showSpeed={running.length === 1}
      />
    </div>
  );
}
