// The Smart Push dialog: scans the open EMR window, proposes field fills (or a guided, section by
// section copy), lets the user review them and has the core fill the fields. It names the note
// being pushed (title and time) so the wrong patient's note is not pushed by mistake.
import { useCallback, useEffect, useState } from "react";
import { invoke } from "../lib/bridge";
import { failureText, useStore } from "../lib/store";
import { settings } from "../stores/page_stores";
import { smartEmr } from "../notes/page_pipeline";
import type { NoteListItem } from "../notes/note_list_feed";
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
    <div role="dialog" aria-modal="true" aria-label="Smart Push to EMR" className="workspace-dialog smart-push">
      <header>
        <h3>Smart Push</h3>
        <p className="push-note">
          Note: <b>{request.note.title || "Untitled note"}</b> · <time>{when}</time>
        </p>
        {prepared && (
          <p className="push-target">
            Target: <b>{app}</b>
            {cleaned ? ` · ${cleaned}` : ""}
          </p>
        )}
        <button type="button" disabled={scanning || pushing} onClick={() => void prepare()}>
          Rescan
        </button>
        <button type="button" aria-label="Close Smart Push" onClick={onClose}>
          ×
        </button>
      </header>
      {scanning && (
        <p role="status">
          <span className="spinner" aria-hidden="true" /> Scanning your open EMR window and matching note sections...
        </p>
      )}
      {error && (
        <p role="alert">
          {error}{" "}
          <button type="button" onClick={() => void prepare()}>
            Try again
          </button>
        </p>
      )}
      {result &&
        (result.abortedReason ? (
          <p role="alert">{result.abortedReason}</p>
        ) : (
          <p role="status" className="push-summary">
            {result.filledCount} {result.filledCount === 1 ? "field" : "fields"} filled in {app}
            {result.failedCount > 0 ? ` (${result.failedCount} skipped)` : ""}.
          </p>
        ))}
      {prepared && !scanning && (
        <>
          {fills.length > 0 && prepared.sections.length > 0 && (
            <div role="tablist" aria-label="Push mode">
              <button type="button" role="tab" aria-selected={tab === "fields"} onClick={() => setTab("fields")}>
                Detected fields ({fills.length})
              </button>
              <button type="button" role="tab" aria-selected={tab === "guided"} onClick={() => setTab("guided")}>
                Guided paste ({prepared.sections.length})
              </button>
              <p className="hint">Review each field before pushing.</p>
            </div>
          )}
          {tab === "fields" && fills.length > 0 ? (
            <ul className="fills">
              {fills.map((f, i) => {
                const outcome = result?.results.find((r) => r.fieldId === f.fieldId);
                return (
                  <li key={f.fieldId}>
                    <label>
                      <input type="checkbox" checked={f.selected} disabled={pushing} onChange={(e) => update(i, { selected: e.target.checked })} />{" "}
                      {f.label}
                    </label>
                    {f.currentValue.trim() !== "" && (
                      <span>
                        Has text:{" "}
                        <button type="button" aria-pressed={f.replaceExisting} onClick={() => update(i, { replaceExisting: true })}>
                          Replace
                        </button>
                        <button type="button" aria-pressed={!f.replaceExisting} onClick={() => update(i, { replaceExisting: false })}>
                          Append
                        </button>
                      </span>
                    )}
                    {outcome && (
                      <span className="fill-result">
                        {outcome.status === "filled" ? "Filled" : outcome.status === "pasted" ? "Pasted" : outcome.error || "Skipped"}
                      </span>
                    )}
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
            <div className="guided">
              {fills.length === 0 && (
                <p>
                  No writable accessibility fields were exposed by {app} (common in Citrix, RDP, or custom canvases). Copy each section in
                  order and paste directly into your EMR.
                </p>
              )}
              <ol>
                {prepared.sections.map((s, i) => (
                  <li key={s.id} aria-current={i === current ? "step" : undefined}>
                    <h4>
                      {i + 1}. {s.title}
                    </h4>
                    <p className="preview">{s.content.slice(0, 200)}</p>
                    <button
                      type="button"
                      onClick={() =>
                        invoke("copy_markdown_formatted", { markdown: s.content })
                          .then(() => {
                            setCopied((c) => new Set(c).add(i));
                            setCurrent(Math.min(i + 1, prepared.sections.length - 1));
                          })
                          .catch(() => setError("Could not copy this section. Please try again."))
                      }
                    >
                      {copied.has(i) ? "Copied" : "Copy section"}
                    </button>
                  </li>
                ))}
              </ol>
            </div>
          )}
        </>
      )}
      <footer>
        <button type="button" onClick={onClose}>
          {result ? "Done" : "Cancel"}
        </button>
        {tab === "fields" && fills.length > 0 && prepared && (
          <button
            type="button"
            className="primary"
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
            {pushing ? "Pushing..." : `Push ${selected} ${selected === 1 ? "field" : "fields"}`}
          </button>
        )}
      </footer>
    </div>
  );
}
