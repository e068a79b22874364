// The Smart Push dialog, a workspace dialog over the whole window: scans the open EMR window,
// proposes field fills (or a guided, section by section copy), lets the user review them and has
// the core fill the fields. It names the note being pushed (title and time) so the wrong
// patient's note is not pushed by mistake.
import { useCallback, useEffect, useState } from "react";
import { Check, Copy, LoaderCircle, RefreshCw, Send, X } from "lucide-react";
import { invoke } from "../lib/bridge";
import { failureText, useStore } from "../lib/store";
import { settings } from "../stores/page_stores";
import { smartEmr } from "../notes/page_pipeline";
import type { NoteListItem } from "../notes/note_list_feed";
import { WorkspaceDialog } from "../main/shell/WorkspaceDialog";
import { cleanWindowTitle, type EmrSnapshot, type FillProposal, type PreparedPush, type PushResult } from "../emr/smart_emr";

export interface PushRequest {
  note: NoteListItem;
  snapshot?: EmrSnapshot;
}

export function SmartPushDialog({ request, onClose }: { request: PushRequest; onClose: () => void }) {
  const rich = useStore(settings.store, (s) => s.settings?.rich_text_enabled !== false);
  const [prepared, setPrepared] = useState<PreparedPush | null>(null);
  const [fills, setFills] = useState<FillProposal[]>([]);
  const [scanning, setScanning] = useState(false);
  const [pushing, setPushing] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<PushResult | null>(null);
  const [tab, setTab] = useState<"fields" | "guided">("fields");
  const [current, setCurrent] = useState(0);
  const [copied, setCopied] = useState<Set<number>>(new Set());

  const prepare = useCallback(
    async (snapshot?: EmrSnapshot) => {
      setScanning(true);
      setError(null);
      setResult(null);
      try {
        const p = await smartEmr.prepareSmartPush(request.note.content, request.note.title, snapshot);
        setPrepared(p);
        setFills(p.fills);
        setTab(p.mode === "guided" ? "guided" : "fields");
        setCurrent(0);
      } catch (e) {
        setError(failureText(e, "Smart Push could not scan the EMR window."));
      } finally {
        setScanning(false);
      }
    },
    [request],
  );
  useEffect(() => {
    void prepare(request.snapshot);
  }, [prepare, request.snapshot]);

  const selected = fills.filter((f) => f.selected && f.proposedValue.trim()).length;
  const app = prepared?.snapshot.appName ?? "";
  const cleaned = prepared ? cleanWindowTitle(prepared.snapshot.windowTitle, app) : "";
  const when = new Date(request.note.created).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
  const update = (i: number, patch: Partial<FillProposal>) => setFills((list) => list.map((f, j) => (j === i ? { ...f, ...patch } : f)));

  return (
    <WorkspaceDialog label="Smart Push to EMR" onClose={onClose} className="smart-push">
      <div className="modal-card smart-push-card">
        <header className="push-header">
          <div className="push-heading">
            <h2>Smart Push</h2>
            <p className="push-note">
              Note: <b>{request.note.title || "Untitled note"}</b> · <time>{when}</time>
            </p>
            {prepared && (
              <p className="push-target">
                Target: <b>{app}</b>
                {cleaned ? ` · ${cleaned}` : ""}
              </p>
            )}
          </div>
          <button type="button" className="secondary-button" disabled={scanning || pushing} onClick={() => void prepare()}>
            <RefreshCw size={13} aria-hidden="true" /> Rescan
          </button>
          <button type="button" className="icon-button" aria-label="Close Smart Push" title="Close Smart Push" onClick={onClose}>
            <X size={15} aria-hidden="true" />
          </button>
        </header>
        {scanning && (
          <p className="push-scanning" role="status">
            <LoaderCircle className="spinner-icon" size={14} aria-hidden="true" /> Scanning your open EMR window and matching note sections...
          </p>
        )}
        {error && (
          <div className="inline-error push-error" role="alert">
            <span>{error}</span>
            <button type="button" className="text-button" onClick={() => void prepare()}>
              Try again
            </button>
          </div>
        )}
        {result &&
          (result.abortedReason ? (
            <p className="inline-error" role="alert">
              {result.abortedReason}
            </p>
          ) : (
            <p role="status" className="push-summary">
              {result.filledCount} {result.filledCount === 1 ? "field" : "fields"} filled in {app}
              {result.failedCount > 0 ? ` (${result.failedCount} skipped)` : ""}.
            </p>
          ))}
        {prepared && !scanning && (
          <div className="push-body">
            {fills.length > 0 && prepared.sections.length > 0 && (
              <div className="push-mode">
                <div role="tablist" aria-label="Push mode" className="note-tabs">
                  <button type="button" role="tab" aria-selected={tab === "fields"} onClick={() => setTab("fields")}>
                    Detected fields ({fills.length})
                  </button>
                  <button type="button" role="tab" aria-selected={tab === "guided"} onClick={() => setTab("guided")}>
                    Guided paste ({prepared.sections.length})
                  </button>
                </div>
                <p className="hint">Review each field before pushing.</p>
              </div>
            )}
            {tab === "fields" && fills.length > 0 ? (
              <ul className="push-fields">
                {fills.map((f, i) => {
                  const outcome = result?.results.find((r) => r.fieldId === f.fieldId);
                  return (
                    <li key={f.fieldId} className="push-field">
                      <div className="push-field-head">
                        <label className="push-field-label">
                          <input type="checkbox" checked={f.selected} disabled={pushing} onChange={(e) => update(i, { selected: e.target.checked })} />
                          {f.label}
                        </label>
                        {f.currentValue.trim() !== "" && (
                          <span className="push-existing" role="group" aria-label={`Has text: ${f.label}`}>
                            Has text:
                            <button type="button" className="filter-chip" aria-pressed={f.replaceExisting} onClick={() => update(i, { replaceExisting: true })}>
                              Replace
                            </button>
                            <button type="button" className="filter-chip" aria-pressed={!f.replaceExisting} onClick={() => update(i, { replaceExisting: false })}>
                              Append
                            </button>
                          </span>
                        )}
                        {outcome && (
                          <span className={`fill-result ${outcome.status === "filled" || outcome.status === "pasted" ? "done" : "skipped"}`}>
                            {outcome.status === "filled" ? "Filled" : outcome.status === "pasted" ? "Pasted" : outcome.error || "Skipped"}
                          </span>
                        )}
                      </div>
                      <textarea
                        rows={f.isMultiline ? 4 : 2}
                        aria-label={`Content for ${f.label}`}
                        value={f.proposedValue}
                        disabled={!f.selected || pushing}
                        onChange={(e) => update(i, { proposedValue: e.target.value })}
                      />
                    </li>
                  );
                })}
              </ul>
            ) : (
              <div className="push-guided">
                {fills.length === 0 && (
                  <p className="notice-box">
                    No writable accessibility fields were exposed by {app} (common in Citrix, RDP, or custom canvases). Copy each section in
                    order and paste directly into your EMR.
                  </p>
                )}
                <ol className="push-sections">
                  {prepared.sections.map((s, i) => (
                    <li key={s.id} className="push-section" aria-current={i === current ? "step" : undefined}>
                      <div className="push-section-text">
                        <h3>
                          {i + 1}. {s.title}
                        </h3>
                        <p className="push-preview">{s.content.slice(0, 200)}</p>
                      </div>
                      <button
                        type="button"
                        className={i === current ? "primary-button" : "secondary-button"}
                        onClick={() =>
                          invoke("copy_markdown_formatted", { markdown: s.content })
                            .then(() => {
                              setCopied((c) => new Set(c).add(i));
                              setCurrent(Math.min(i + 1, prepared.sections.length - 1));
                            })
                            .catch(() => setError("Could not copy this section. Please try again."))
                        }
                      >
                        {copied.has(i) ? <Check size={13} aria-hidden="true" /> : <Copy size={13} aria-hidden="true" />}{" "}
                        {copied.has(i) ? "Copied" : "Copy section"}
                      </button>
                    </li>
                  ))}
                </ol>
              </div>
            )}
          </div>
        )}
        <footer className="modal-actions">
          <button type="button" className="secondary-button" onClick={onClose}>
            {result ? "Done" : "Cancel"}
          </button>
          {tab === "fields" && fills.length > 0 && prepared && (
            <button
              type="button"
              className="primary-button"
              disabled={scanning || pushing || selected === 0}
              onClick={async () => {
                setPushing(true);
                setError(null);
                try {
                  setResult(await smartEmr.pushSmartFills(prepared.snapshot, fills, rich));
                } catch (e) {
                  setError(failureText(e, "Smart Push failed."));
                } finally {
                  setPushing(false);
                }
              }}
            >
              <Send size={13} aria-hidden="true" /> {pushing ? "Pushing..." : `Push ${selected} ${selected === 1 ? "field" : "fields"}`}
            </button>
          )}
        </footer>
      </div>
    </WorkspaceDialog>
  );
}
