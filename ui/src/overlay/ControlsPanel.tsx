// The recording controls panel: mode, time, live transcript, status, microphone, EMR links and the
// two action buttons. Also shown, in practice mode, by the walkthrough of the main page.
import type { MouseEvent, PointerEvent } from "react";
import { LiveTranscript } from "../recording/LiveTranscript";
import { MicrophoneMenu } from "../recording/MicrophoneMenu";
import { ModeSwitch } from "../recording/ModeSwitch";
import { RecordingTimer } from "../recording/timer";
import type { CompanionSnapshot } from "../stores/companion_store";
import { CheckMark, MenuMark, MinimiseMark, Spinner } from "./icons";
import { aiScribeOn, panelValues, primaryButton, statusRow, transcriptPlaceholder } from "./panel_state";

export interface PanelHandlers {
  record(): void;
  pause(paused: boolean): void;
  finish(): void;
  mode(aiScribe: boolean): void;
  home(): void;
  menu?(): void;
  drag?(): void;
  minimise?(): void;
  microphone?(value: string): void;
  useRaw?(): void;
  smartPull?(): void;
  smartPush?(): void;
  send?(command: string, args: Record<string, unknown>): Promise<boolean>;
}

export interface EmrView {
  pulling: boolean;
  pushing: boolean;
  pulledLabel: string | null;
}

// A second click of a double click does nothing.
const single = (action: () => void) => (e: MouseEvent) => {
  if (e.detail > 1) return;
  action();
};

export function ControlsPanel({
  snapshot,
  pending,
  error,
  handlers,
  emr,
  practice = false,
}: {
  snapshot: CompanionSnapshot | null;
  pending: boolean;
  error: string | null;
  handlers: PanelHandlers;
  emr: EmrView;
  practice?: boolean;
}) {
  const inputs = { snapshot, error, practice };
  const v = panelValues(inputs);
  const status = statusRow(inputs);
  const primary = primaryButton(inputs);
  const ai = aiScribeOn(snapshot);
  const emrRow = !practice && snapshot?.settings?.privacy_mode_enabled !== true && Boolean(handlers.smartPull || handlers.smartPush);
  const showBadge = !ai && (v.recording || v.busy) && snapshot?.dictationCommandMode === true;
  const showUseRaw = !ai && !v.active && !practice && snapshot?.canUseRaw === true && Boolean(handlers.useRaw);

  const onHeaderPress = (e: PointerEvent<HTMLDivElement>) => {
    if (e.button !== 0 || !handlers.drag) return;
    if ((e.target as HTMLElement).closest("button")) return;
    handlers.drag();
  };
  const onPrimary = () => {
    if (primary.action === "finish") handlers.finish();
    else if (primary.action === "home") handlers.home();
    else if (primary.action === "record") handlers.record();
  };

  return (
    <section
      className={emrRow ? "controls-panel with-emr" : "controls-panel"}
      aria-label="Overlay controls"
      data-practice={practice ? "true" : "false"}
      data-phase={v.phase}
    >
      <div className="panel-header" onPointerDown={onHeaderPress}>
        <ModeSwitch aiScribe={ai} disabled={v.active || pending || !snapshot} onChange={handlers.mode} />
        <RecordingTimer elapsed={snapshot?.elapsed ?? 0} live={v.recording} />
        {!practice && (
          <button type="button" className="icon-button" aria-label="Overlay menu" title="Overlay menu" onClick={() => handlers.menu?.()}>
            <MenuMark />
          </button>
        )}
        <button
          type="button"
          className="icon-button"
          aria-label="Minimize recording controls"
          title="Minimize recording controls"
          disabled={!handlers.minimise}
          onClick={() => handlers.minimise?.()}
        >
          <MinimiseMark />
        </button>
      </div>

      <LiveTranscript
        text={snapshot?.transcript ?? ""}
        view={snapshot?.transcriptView ?? null}
        placeholder={transcriptPlaceholder(inputs)}
        operationId={snapshot?.operationId ?? null}
      />

      <div className="status-line" role="status" data-problem={status.problemRow ? "true" : "false"}>
        <div className="status-title-row">
          {v.recording && <span className="recording-dot" aria-hidden="true" />}
          {status.complete && <CheckMark />}
          <span className="status-title">{status.title}</span>
          {showBadge && <span className="badge">Editing selection</span>}
          {showUseRaw && (
            <button
              type="button"
              className="text-button"
              title="Replace last cleaned dictation with raw speech-to-text (or copy raw to clipboard)"
              disabled={pending}
              onClick={() => handlers.useRaw?.()}
            >
              Use raw
            </button>
          )}
        </div>
        <span className="status-detail" title={error ?? undefined}>
          {status.detail}
        </span>
      </div>

      <div className="input-row">
        <MicrophoneMenu
          snapshot={snapshot}
          disabled={v.active || pending}
          onSelect={handlers.microphone}
          send={handlers.send}
        />
        <span className="input-hint">{v.active ? "Finish to change" : practice ? "Practice" : "Microphone"}</span>
      </div>

      {emrRow && (
        <div className="emr-row">
          <button
            type="button"
            title={emr.pulledLabel ? `Pulled chart: ${emr.pulledLabel}` : "Pull chart context from the open EMR window"}
            disabled={emr.pulling || emr.pushing || !handlers.smartPull}
            onClick={() => handlers.smartPull?.()}
          >
            {emr.pulling ? "Pulling…" : emr.pulledLabel ? "Chart pulled" : "Smart Pull"}
          </button>
          <button
            type="button"
            title="Smart Push your latest note into fields in the open EMR window"
            disabled={emr.pushing || v.busy || !handlers.smartPush}
            onClick={() => handlers.smartPush?.()}
          >
            {emr.pushing ? "Scanning…" : "Smart Push"}
          </button>
        </div>
      )}

      <div className="actions">
        <button
          type="button"
          className="secondary"
          aria-label={v.paused ? "Resume visit" : "Pause visit"}
          disabled={!(v.recording || v.paused) || pending}
          onClick={single(() => handlers.pause(!v.paused))}
        >
          {v.paused ? "Resume" : "Pause"}
        </button>
        <button
          type="button"
          className="primary"
          aria-label={primary.name}
          disabled={pending || v.busy || snapshot?.ready !== true}
          onClick={single(onPrimary)}
        >
          {primary.spinner && <Spinner />}
          {primary.label}
        </button>
      </div>
    </section>
  );
}
