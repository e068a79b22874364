// The overlay page's top component. In "recording_overlay" it shows the pill, in
// "recording_controls" the controls panel; both follow the core's companion snapshot, the controls
// layout and the EMR link, and drive the recording through the companion mirror's sender.
import { useCallback, useEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from "react";
import { invoke, listen } from "../lib/bridge";
import { failureText, useStore } from "../lib/store";
import { useAudioLevel } from "../recording/level";
import type { CompanionStore } from "../stores/companion_store";
import { ControlsPanel, type PanelHandlers } from "./ControlsPanel";
import { applyEmrStatus, EXPAND_FAILED, INITIAL_EMR, INITIAL_LAYOUT, nextLayout, type EmrState, type OverlayLayout } from "./overlay_state";
import { shownError } from "./panel_state";
import { Pill } from "./Pill";

export function OverlayApp({ companion, windowLabel }: { companion: CompanionStore; windowLabel: string }) {
  const snapshot = useStore(companion.store, (s) => s.snapshot);
  const pending = useStore(companion.store, (s) => s.pending);
  const mirrorError = useStore(companion.store, (s) => s.error);
  const [layout, setLayout] = useState<OverlayLayout>(INITIAL_LAYOUT);
  const layoutRef = useRef(layout);
  const [emr, setEmr] = useState<EmrState>(INITIAL_EMR);
  const phase = snapshot?.phase ?? "idle";
  const level = useAudioLevel(phase === "recording", snapshot?.operationId ?? null);
  const error = shownError(emr.error, mirrorError, snapshot);

  const feedLayout = useCallback((next: unknown) => {
    layoutRef.current = nextLayout(layoutRef.current, next);
    setLayout(layoutRef.current);
  }, []);

  // Polling of the companion mirror; the page is ready once the first snapshot was asked for.
  useEffect(() => {
    const stop = companion.startPolling();
    let live = true;
    companion
      .refresh()
      .catch(() => undefined)
      .finally(() => {
        if (live) document.body.dataset.ready = "true";
      });
    return () => {
      live = false;
      stop();
    };
  }, [companion]);

  // The layout (from the core's events, then once asked) and the EMR link.
  useEffect(() => {
    let live = true;
    const off: (() => void)[] = [];
    const keep = (p: Promise<() => void>, then?: () => void) =>
      p
        .then((u) => {
          if (!live) return u();
          off.push(u);
          then?.();
        })
        .catch(() => undefined);
    keep(
      listen<unknown>("overlay-layout", (m) => feedLayout(m.payload)),
      () => void invoke<OverlayLayout>("get_overlay_layout").then(feedLayout, () => undefined),
    );
    keep(listen<unknown>("emr-context-status", (m) => setEmr((held) => applyEmrStatus(held, m.payload))));
    return () => {
      live = false;
      off.splice(0).forEach((u) => u());
    };
  }, [feedLayout]);

  useEffect(() => {
    document.body.dataset.state = phase;
  }, [phase]);

  const setExpanded = useCallback(
    async (expanded: boolean) => {
      const held = layoutRef.current;
      if (held.expanded === expanded) return;
      try {
        feedLayout(await invoke<OverlayLayout>("request_overlay_expanded", { expanded, expectedRevision: held.revision }));
      } catch {
        companion.store.set({ error: EXPAND_FAILED });
      }
    },
    [companion, feedLayout],
  );

  const send = companion.send;
  const handlers: PanelHandlers = {
    record: () => void send("start_companion_recording"),
    pause: (paused) => void send("pause_visit", { paused }),
    finish: () => void send("finish_recording"),
    mode: (aiScribe) => void send("set_recording_mode", { aiScribe }),
    home: () => {
      companion.clearError();
      setEmr((held) => ({ ...held, error: null }));
      void invoke("open_companion_home", { section: snapshot?.needsPermissions === true ? "setup" : "home" }).catch(() => undefined);
    },
    menu: () => void invoke("companion_menu").catch(() => undefined),
    drag: () => void invoke("start_overlay_drag").catch(() => undefined),
    minimise: () => void setExpanded(false),
    useRaw: () => void send("use_raw_last_dictation"),
    send,
    smartPull: () => {
      setEmr((held) => ({ ...held, error: null, pulling: true }));
      invoke("request_overlay_smart_pull").catch((e) =>
        setEmr((held) => ({ ...held, pulling: false, error: failureText(e, "Smart Pull failed.") })),
      );
    },
    smartPush: () => {
      setEmr((held) => ({ ...held, error: null, pushing: true }));
      invoke("request_overlay_smart_push")
        .catch((e) => setEmr((held) => ({ ...held, error: failureText(e, "Smart Push failed.") })))
        .finally(() => setEmr((held) => ({ ...held, pushing: false })));
    },
  };

  // A right click opens the overlay's own menu (Home, Settings, Help, Hide, Discard), never the web
  // view's.
  const onContextMenu = (e: ReactMouseEvent) => {
    e.preventDefault();
    handlers.menu?.();
  };

  if (windowLabel === "recording_controls") {
    return (
      <div className="overlay-window controls-window" onContextMenu={onContextMenu}>
        <ControlsPanel
          snapshot={snapshot}
          pending={pending}
          error={error}
          handlers={handlers}
          emr={{ pulling: emr.pulling, pushing: emr.pushing, pulledLabel: emr.pulledLabel }}
        />
      </div>
    );
  }
  return (
    <div className={`overlay-window pill-window ${layout.expanded ? "is-expanded" : "is-collapsed"}`} onContextMenu={onContextMenu}>
      <Pill
        snapshot={snapshot}
        error={error}
        level={level}
        expanded={layout.expanded}
        onExpand={() => void setExpanded(true)}
        onDrag={() => void invoke("start_overlay_drag").catch(() => undefined)}
      />
    </div>
  );
}
