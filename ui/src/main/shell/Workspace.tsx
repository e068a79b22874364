// The workspace frame of one signed-in user: sidebar, top bar, section routing, notice banner,
// page-wide keys and event listeners, the window size, and the core's readiness flag.
import { useCallback, useEffect, useRef, useState } from "react";
import { CircleHelp, House, NotebookPen, PanelLeftClose, PanelLeftOpen, Search, Settings, X } from "lucide-react";
import { invoke, listen } from "../../lib/bridge";
import { currentWindow } from "../../lib/facilities";
import { commandKey } from "../../lib/platform";
import { useStore } from "../../lib/store";
import type { IdentityUser } from "../../stores/auth_store";
import { companion, settings } from "../../stores/page_stores";
import { closeOpenNote, workspaceState } from "../../stores/workspace";
import { isVisitActive } from "../../stores/companion_store";
import {
  bottomBars,
  contentNotices,
  noteView,
  panels,
  sectionPages,
  topBarPieces,
  walkthroughKey,
  workspacePieces,
} from "../pages";
import type { WorkspacePageProps } from "../page_props";
import { readiness } from "../../recording/page_recording";
import { isRecordingPermissionsReady } from "../../recording/readiness_store";
import { errorFor, openWorkspaceRecording, workspaceRecording } from "../../home/workspace_recording";
import { identity } from "../../cloud/identity";
import { BrandMark } from "./BrandMark";
import { SignOutButton } from "./SignOutButton";
import { WorkspaceDialog } from "./WorkspaceDialog";
import { dismissSnapshotErrors, NOTHING_DISMISSED, noticeText, stillDismissed, type DismissedErrors } from "./notice";
import { mayLeave, routeForEvent, type Section, type SettingsTab } from "./routing";
import { restoredSize, sizeToStore, WINDOW_SIZE_KEY } from "./window_size";

const SIDEBAR_KEY = "quillharbor-sidebar-collapsed";
const TITLES: Record<Section, string> = { home: "Home", notes: "My notes", settings: "Settings", help: "Help & shortcuts" };

function displayName(user: IdentityUser): string {
  return user.displayName || user.email?.split("@")[0] || "My account";
}

async function restoreWindowSize() {
  const monitor = await currentWindow.currentMonitor().catch(() => null);
  const size = restoredSize(localStorage.getItem(WINDOW_SIZE_KEY), monitor);
  await currentWindow.setSize(size.width, size.height).catch(() => undefined);
}

export function Workspace({ user }: { user: IdentityUser }) {
  const [section, setSection] = useState<Section>("home");
  const [settingsTab, setSettingsTab] = useState<SettingsTab>("recording");
  const [collapsed, setCollapsed] = useState(() => localStorage.getItem(SIDEBAR_KEY) === "true");
  const [notice, setNotice] = useState<string | null>(null);
  const [dismissed, setDismissed] = useState<DismissedErrors>(NOTHING_DISMISSED);
  const [setupOpen, setSetupOpen] = useState(false);
  const [walkthroughOpen, setWalkthroughOpen] = useState(false);
  const snapshot = useStore(companion.store, (s) => s.snapshot);
  const companionError = useStore(companion.store, (s) => s.error);
  const recordingError = useStore(workspaceRecording.store, (s) => errorFor(s, user.uid));
  const ready = useStore(readiness.store, (s) => s);
  const debugMode = useStore(settings.store, (s) => s.settings?.debug_mode === true);
  const contentRef = useRef<HTMLDivElement>(null);

  const go = useCallback((next: Section, tab?: SettingsTab) => {
    setSection(next);
    if (tab) setSettingsTab(tab);
  }, []);
  // Leaving a note with unsaved edits needs a yes; every route closes the open note.
  const guarded = useCallback((action: () => void): boolean => {
    if (!mayLeave(workspaceState.get().unsavedEdits)) return false;
    closeOpenNote();
    action();
    return true;
  }, []);
  const search = useCallback(
    () =>
      guarded(() => {
        go("notes");
        workspaceState.set({ searchFocus: workspaceState.get().searchFocus + 1 });
      }),
    [go, guarded],
  );
  const openNote = useStore(workspaceState, (s) => s.openNote);

  // Opening: window size, companion polling, this user's recording state, compact flag, resume of
  // the setup panel.
  useEffect(() => {
    void restoreWindowSize();
    const stopPolling = companion.startPolling();
    const closeRecording = openWorkspaceRecording(workspaceRecording, user.uid, {
      listen,
      currentUid: () => identity().currentUser?.uid ?? null,
      currentOperation: () => companion.store.get().snapshot?.operationId ?? null,
    });
    document.documentElement.dataset.compact = localStorage.getItem("quillharbor-compact") === "true" ? "true" : "false";
    let live = true;
    invoke<{ resumeSetup?: boolean }>("get_build_identity")
      .then((b) => {
        if (live && (b?.resumeSetup || localStorage.getItem("quillharbor-resume-permissions") === "true")) setSetupOpen(true);
      })
      .catch(() => undefined);
    return () => {
      live = false;
      stopPolling();
      closeRecording();
      invoke("set_companion_ready", { ready: false, rehearsing: false }).catch(() => undefined);
    };
  }, [user.uid]);

  // Recording may start while the walkthrough is closed; while it is open the user rehearses.
  const rehearsing = walkthroughOpen && !setupOpen;
  useEffect(() => {
    invoke("set_companion_ready", { ready: !rehearsing, rehearsing }).catch(() => undefined);
  }, [rehearsing]);

  // A visit that becomes active closes the walkthrough.
  const visitActive = isVisitActive(snapshot);
  useEffect(() => {
    if (visitActive) setWalkthroughOpen(false);
  }, [visitActive]);

  // First run: after the first readiness check, the setup panel opens by itself (once) while a
  // permission is missing and it was never closed; with everything granted, the walkthrough opens
  // for a user who has not finished or skipped it.
  const permissionsReady = isRecordingPermissionsReady(ready);
  const setupChecked = useRef(false);
  useEffect(() => {
    if (!ready.checked || setupChecked.current) return;
    setupChecked.current = true;
    if (!permissionsReady && localStorage.getItem("quillharbor-setup-seen") !== "true") setSetupOpen(true);
  }, [ready.checked, permissionsReady]);
  useEffect(() => {
    if (visitActive || !ready.checked || !permissionsReady || setupOpen || walkthroughOpen) return;
    if (localStorage.getItem(walkthroughKey(user.uid)) === null) setWalkthroughOpen(true);
  }, [visitActive, ready.checked, permissionsReady, setupOpen, walkthroughOpen, user.uid]);

  // Remember the window size after resizes (400 ms quiet).
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const onResize = () => {
      clearTimeout(timer);
      timer = setTimeout(async () => {
        try {
          const [maximized, minimized, inner, scale] = await Promise.all([
            currentWindow.isMaximized(),
            currentWindow.isMinimized(),
            currentWindow.innerSize(),
            currentWindow.scaleFactor(),
          ]);
          const stored = sizeToStore(inner.width / scale, inner.height / scale, maximized, minimized);
          if (stored) localStorage.setItem(WINDOW_SIZE_KEY, stored);
        } catch {
          // Not stored.
        }
      }, 400);
    };
    window.addEventListener("resize", onResize);
    return () => {
      clearTimeout(timer);
      window.removeEventListener("resize", onResize);
    };
  }, []);

  // Events of the core. Every route change closes the open note, so unsaved edits are guarded here
  // too (the tray, the overlay and the companion menu send it).
  useEffect(() => {
    let live = true;
    const off: (() => void)[] = [];
    const keep = (p: Promise<() => void>) => p.then((u) => (live ? off.push(u) : u())).catch(() => undefined);
    keep(
      listen<unknown>("navigate-to-section", (m) =>
        guarded(() => {
          const route = routeForEvent(m.payload);
          if (route.section) go(route.section, route.settingsTab);
          if (route.openSetup) setSetupOpen(true);
        }),
      ),
    );
    keep(
      listen("active-visit-before-quit", () =>
        setNotice("Your visit is still open. Finish it or discard it from the Overlay menu before quitting."),
      ),
    );
    keep(
      listen<{ message?: string; permissions?: boolean }>("recording-setup-needed", (m) => {
        setNotice(m.payload?.message ?? null);
        if (m.payload?.permissions) setSetupOpen(true);
      }),
    );
    return () => {
      live = false;
      off.splice(0).forEach((u) => u());
    };
  }, [go, guarded]);

  // Ctrl+K / Meta+K: My notes with its search field.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && !e.shiftKey && e.key.toLowerCase() === "k") {
        e.preventDefault();
        search();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [search]);

  useEffect(() => {
    contentRef.current?.scrollTo?.(0, 0);
  }, [section, openNote]);

  const toggleSidebar = (value: boolean) => {
    localStorage.setItem(SIDEBAR_KEY, value ? "true" : "false");
    setCollapsed(value);
  };
  useEffect(() => setDismissed((held) => stillDismissed(held, snapshot)), [snapshot]);
  const banner = noticeText(notice, recordingError, companionError, snapshot, dismissed);
  const name = displayName(user);

  const pageProps: WorkspacePageProps = {
    user,
    section,
    settingsTab,
    navigate: (next, tab) => guarded(() => go(next, tab)),
    setNotice,
    openSetup: () => setSetupOpen(true),
    setupOpen,
    walkthroughOpen,
    openWalkthrough: () => {
      if (visitActive) setNotice("Finish your current visit before starting the walkthrough.");
      else setWalkthroughOpen(true);
    },
  };
  const closeSetup = () => {
    localStorage.setItem("quillharbor-setup-seen", "true");
    localStorage.removeItem("quillharbor-resume-permissions");
    setNotice(null);
    companion.clearError();
    setSetupOpen(false);
    void readiness.refresh();
  };
  const closeWalkthrough = () => {
    localStorage.setItem(walkthroughKey(user.uid), "done");
    setWalkthroughOpen(false);
  };
  const SetupPanel = panels.setup;
  const WalkthroughPanel = panels.walkthrough;
  const Page = openNote && noteView ? noteView : sectionPages[section];

  const nav = (item: Section, label: string, Icon: typeof House) => (
    <button
      type="button"
      className="nav-item"
      title={collapsed ? label : undefined}
      aria-label={collapsed ? label : undefined}
      aria-current={section === item ? "page" : undefined}
      onClick={() =>
        guarded(() => {
          go(item);
          workspaceState.set({ searchText: "" });
          setNotice(null);
        })
      }
    >
      <Icon size={16} aria-hidden="true" />
      {!collapsed && <span>{label}</span>}
    </button>
  );

  return (
    <div className={collapsed ? "workspace sidebar-collapsed" : "workspace"} data-user={user.uid}>
      <aside className={collapsed ? "sidebar collapsed" : "sidebar"} aria-label="Sidebar">
        <div className="sidebar-head">
          <BrandMark compact={collapsed} />
          {!collapsed && (
            <button type="button" className="icon-button collapse-button" aria-label="Collapse sidebar" title="Collapse sidebar" onClick={() => toggleSidebar(true)}>
              <PanelLeftClose size={16} aria-hidden="true" />
            </button>
          )}
        </div>
        <button type="button" className="search-button" aria-label={collapsed ? "Search notes" : undefined} title="Search notes" onClick={search}>
          <Search size={15} aria-hidden="true" />
          {!collapsed && (
            <>
              <span>Search notes</span>
              <kbd>{commandKey("K")}</kbd>
            </>
          )}
        </button>
        <nav aria-label="Main navigation">
          {nav("home", "Home", House)}
          {nav("notes", "My notes", NotebookPen)}
        </nav>
        <div className="spacer" />
        <nav aria-label="Preferences">
          {nav("help", "Help & shortcuts", CircleHelp)}
          {nav("settings", "Settings", Settings)}
        </nav>
        <button type="button" className="account" title="Account settings" onClick={() => guarded(() => go("settings", "account"))}>
          <span className="avatar" aria-hidden="true">
            {name.charAt(0).toUpperCase()}
          </span>
          <span className={collapsed ? "visually-hidden" : "account-name"}>{name}</span>
          <span className="visually-hidden">Account settings</span>
        </button>
      </aside>
      <div className="workspace-main">
        <header className="top-bar">
          {collapsed && (
            <button type="button" className="icon-button" aria-label="Expand sidebar" title="Expand sidebar" onClick={() => toggleSidebar(false)}>
              <PanelLeftOpen size={16} aria-hidden="true" />
            </button>
          )}
          <span className="top-bar-title" id="section-title">
            {openNote ? TITLES.notes : TITLES[section]}
          </span>
          {debugMode && (
            <span className="debug-badge" role="status">
              Debug mode is on
            </span>
          )}
          <div className="top-bar-end">
            {topBarPieces.map((Piece, i) => (
              <Piece key={i} {...pageProps} />
            ))}
          </div>
        </header>
        <main className="content" ref={contentRef}>
          <div className="content-inner">
            {banner && (
              <div className="notice" role="alert">
                <p>{banner}</p>
                <button
                  type="button"
                  className="icon-button"
                  aria-label="Dismiss message"
                  onClick={() => {
                    setNotice(null);
                    workspaceRecording.set({ error: null });
                    companion.clearError();
                    setDismissed(dismissSnapshotErrors(companion.store.get().snapshot));
                  }}
                >
                  <X size={15} aria-hidden="true" />
                </button>
              </div>
            )}
            {contentNotices.map((Piece, i) => (
              <Piece key={i} {...pageProps} />
            ))}
            {Page ? (
              <Page {...pageProps} />
            ) : section === "settings" ? (
              <section data-section="settings" data-tab={settingsTab}>
                {settingsTab === "account" && (
                  <div>
                    <p>Signed in as {user.email ?? name}</p>
                    <SignOutButton />
                  </div>
                )}
              </section>
            ) : (
              <section data-section={section} />
            )}
          </div>
          {workspacePieces.map((Piece, i) => (
            <Piece key={i} {...pageProps} />
          ))}
          {setupOpen && (
            <WorkspaceDialog label="Set up Quillharbor" onClose={closeSetup}>
              {SetupPanel ? (
                <SetupPanel {...pageProps} onClose={closeSetup} />
              ) : (
                <button type="button" onClick={closeSetup}>
                  Close
                </button>
              )}
            </WorkspaceDialog>
          )}
          {walkthroughOpen && !setupOpen && (
            <WorkspaceDialog label="Quillharbor walkthrough" onClose={closeWalkthrough}>
              {WalkthroughPanel ? (
                <WalkthroughPanel {...pageProps} onClose={closeWalkthrough} />
              ) : (
                <button type="button" onClick={closeWalkthrough}>
                  Close
                </button>
              )}
            </WorkspaceDialog>
          )}
        </main>
        {bottomBars.map((Piece, i) => (
          <Piece key={i} {...pageProps} />
        ))}
      </div>
    </div>
  );
}
