// Home (the visit recorded in the main window, the live transcript and the latest notes) and My
// notes (search, source filter, the merged list, the note view and editor), with Smart Pull and
// Smart Push. The workspace frame mounts the two sections and the workspace-wide piece.
import { useEffect, useRef, useState } from "react";
import {
  AppWindow,
  ArrowLeft,
  Check,
  CircleDashed,
  ClipboardCopy,
  Cloud,
  Copy,
  Download,
  FileText,
  Laptop,
  LoaderCircle,
  Lock,
  Pause,
  Pencil,
  Play,
  Search,
  Send,
  ShieldCheck,
  Sparkles,
  Square,
  X,
} from "lucide-react";
import { invoke, listen } from "../lib/bridge";
import { createStore, failureText, useStore } from "../lib/store";
import { identity } from "../cloud/identity";
import { cloudDatabase } from "../cloud/database/shared";
import { layout } from "../cloud/database/layout";
import { companion, settings } from "../stores/page_stores";
import { closeOpenNote, workspaceState } from "../stores/workspace";
import { emrContext, generatingNotes, scribe, smartEmr } from "../notes/page_pipeline";
import { noteHtml } from "../notes/note_html";
import { saveNoteEdit } from "../notes/note_edit";
import { DEVICE_KEY_MISSING, type FeedState, type NoteListFeed, type NoteListItem } from "../notes/note_list_feed";
import type { WorkspacePageProps } from "../main/page_props";
import { WorkspaceDialog } from "../main/shell/WorkspaceDialog";
import type { EmrSnapshot } from "../emr/smart_emr";
import { LevelMeter } from "../recording/LevelMeter";
import { LiveTranscript } from "../recording/LiveTranscript";
import { MicrophoneMenu } from "../recording/MicrophoneMenu";
import { ModeSwitch } from "../recording/ModeSwitch";
import { useAudioLevel } from "../recording/level";
import { readiness } from "../recording/page_recording";
import { isRecordingPermissionsReady } from "../recording/readiness_store";
import { HomeTemplatePicker, TemplatePicker } from "../settings/pickers";
import { DEFAULT_TEMPLATE } from "../settings/rules";
import { OfflinePasswordUnlockDialog } from "../settings/OfflinePassword";
import { SmartPushDialog, type PushRequest } from "./SmartPushDialog";
import {
  filterNotes,
  generateFailureText,
  latestNote,
  NOTE_STATE_TEXT,
  noteState,
  previewLine,
  SAVED_ON_THIS_DEVICE,
  withDayLabels,
  type SourceFilter,
} from "./note_rules";
import { useNoteFeed } from "./use_note_feed";
import { transcriptFor, workspaceRecording } from "./workspace_recording";
import { clock, finishRecording, pauseOrResume, startRecording, useRecordingView } from "./recording_controls";
import { homeStatus } from "./RecordingBar";
import { useKeepFocus } from "../lib/keep_focus";

const timeOf = (ms: number) => new Date(ms).toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" });

const emptyFeed: FeedView = { notes: [], loading: true, locked: false, error: null, hasMore: false, feed: null };

// The workspace's notes state shared by Home, My notes and the workspace-wide piece: the one feed,
// the search text and source filter, the open note, and the dialogs.
// (The frame keeps which note is open and the search text in `workspaceState`.)
export const notesView = createStore<{
  feed: FeedView;
  filter: SourceFilter;
  open: NoteListItem | null;
  push: PushRequest | null;
  unlock: boolean;
}>({ feed: emptyFeed, filter: "all", open: null, push: null, unlock: false });

const noteKey = (item: NoteListItem) => `${item.source}:${item.id}`;

interface FeedView extends FeedState {
  feed: NoteListFeed | null;
}

// Lives as long as the workspace: runs the note feed, answers the overlay's Smart Pull and Smart
// Push requests, and shows the Smart Push and unlock dialogs.
export function WorkspaceNotes({ user, setNotice }: WorkspacePageProps) {
  const uid = user.uid;
  const privacy = useStore(settings.store, (s) => s.settings?.privacy_mode_enabled === true);
  const feed = useNoteFeed(uid, privacy);
  const view = useStore(notesView, (s) => s);

  useEffect(() => {
    notesView.set({ feed: { notes: feed.notes, loading: feed.loading, locked: feed.locked, error: feed.error, hasMore: feed.hasMore, feed: feed.feed } });
  }, [feed.notes, feed.loading, feed.locked, feed.error, feed.hasMore, feed.feed]);
  useEffect(() => () => notesView.set({ feed: emptyFeed, filter: "all", open: null, push: null, unlock: false }), [uid]);

  // A privacy change closes the open note and shows every source again.
  const firstPrivacy = useRef(true);
  useEffect(() => {
    if (firstPrivacy.current) {
      firstPrivacy.current = false;
      return;
    }
    notesView.set({ open: null, filter: "all" });
    closeOpenNote();
  }, [privacy]);

  // The open note follows the list (unless it is being edited: the editor keeps its version).
  // Only a version the feed delivered since the last look replaces the shown one: the end of an edit
  // alone never brings back the version the edit started from.
  const editing = useStore(workspaceState, (s) => s.unsavedEdits);
  const seen = useRef<NoteListItem | null>(null);
  const openKey = useStore(notesView, (s) => (s.open ? noteKey(s.open) : null));
  useEffect(() => {
    seen.current = feed.notes.find((n) => noteKey(n) === openKey) ?? null;
  }, [openKey]);
  useEffect(() => {
    const open = notesView.get().open;
    if (!open || editing) return;
    const fresh = feed.notes.find((n) => n.source === open.source && n.id === open.id) ?? null;
    const delivered = fresh !== seen.current;
    seen.current = fresh;
    if (fresh && delivered && (fresh.updated !== open.updated || fresh.content !== open.content || fresh.title !== open.title)) {
      notesView.set({ open: fresh });
    }
  }, [feed.notes, editing]);

  // The overlay's requests: Smart Pull with its snapshot, Smart Push of the newest note (the note
  // open in this window plays no part: the overlay works on the EMR in front of the user).
  useEffect(() => {
    let live = true;
    const off: (() => void)[] = [];
    const keep = (p: Promise<() => void>) => p.then((u) => (live ? off.push(u) : u())).catch(() => undefined);
    keep(
      listen<EmrSnapshot>("emr-overlay-pull-requested", (m) => {
        smartEmr.smartPull(m.payload).catch((e) => setNotice(failureText(e, "Smart Pull failed.")));
      }),
    );
    keep(
      listen<EmrSnapshot>("emr-overlay-push-requested", (m) => {
        if (m.payload) emrContext.observeSnapshot(m.payload);
        const note = latestNote(notesView.get().feed.notes);
        if (!note) return setNotice("Record and generate a note first, then use Smart Push.");
        notesView.set({ push: { note, snapshot: m.payload } });
      }),
    );
    return () => {
      live = false;
      off.splice(0).forEach((u) => u());
    };
  }, [setNotice]);

  return (
    <>
      {view.unlock && (
        <WorkspaceDialog label="Unlock local notes" onClose={() => notesView.set({ unlock: false })}>
          <OfflinePasswordUnlockDialog
            onCancel={() => notesView.set({ unlock: false })}
            onUnlock={() => {
              notesView.set({ unlock: false });
              feed.feed.refresh();
            }}
          />
        </WorkspaceDialog>
      )}
      {view.push && <SmartPushDialog request={view.push} onClose={() => notesView.set({ push: null })} />}
    </>
  );
}

export const HomeSection = (props: WorkspacePageProps) => <NotesArea {...props} section="home" />;
export const NotesSection = (props: WorkspacePageProps) => <NotesArea {...props} section="notes" />;

const FILTERS = [
  ["all", "All notes"],
  ["cloud", "Synced"],
  ["local", "On this device"],
] as const;

export function NotesArea(props: WorkspacePageProps & { section: "home" | "notes" }) {
  const { section, navigate, setNotice } = props;
  const privacy = useStore(settings.store, (s) => s.settings?.privacy_mode_enabled === true);
  const { feed, filter } = useStore(notesView, (s) => s);
  const search = useStore(workspaceState, (s) => s.searchText);
  const searchFocus = useStore(workspaceState, (s) => s.searchFocus);

  // Ctrl+K and "Search notes" ask the frame for the search field.
  useEffect(() => {
    if (section === "notes") document.getElementById("note-search")?.focus();
  }, [section, searchFocus]);

  const openItem = (item: NoteListItem) => {
    if (item.keyMissing) return setNotice(DEVICE_KEY_MISSING);
    if (item.locked) return notesView.set({ unlock: true });
    if (item.failed) return setNotice("This note couldn’t be decrypted. Try reopening it after signing in again.");
    notesView.set({ open: item });
    workspaceState.set({ openNote: noteKey(item) });
  };
  const shown = filterNotes(feed.notes, filter, search);
  const setSearch = (text: string) => workspaceState.set({ searchText: text });

  if (section === "home") {
    return (
      <div className="notes-area" data-section="home">
        <Home {...props} privacy={privacy} notes={shown.slice(0, 6)} loading={feed.loading} latest={latestNote(feed.notes)} onOpen={openItem} />
        <section className="recent-notes" aria-labelledby="recent-notes-title">
          <div className="section-head">
            <h2 id="recent-notes-title">Recent notes</h2>
            <button type="button" className="text-button" onClick={() => navigate("notes")}>
              View all
            </button>
          </div>
          <NoteList items={shown.slice(0, 6)} loading={feed.loading} locked={false} searching={false} onOpen={openItem} onClear={() => undefined} />
        </section>
      </div>
    );
  }
  return (
    <div className="notes-area" data-section="notes">
      <section className="my-notes" aria-labelledby="my-notes-title">
        <header className="page-header">
          <p className="eyebrow">
            <Lock size={11} aria-hidden="true" /> YOUR WORKSPACE
          </p>
          <h1 id="my-notes-title">My notes</h1>
          <p className="page-description">Every conversation, a little clearer.</p>
        </header>
        <div className="notes-toolbar">
          <div className="note-search">
            <Search size={15} className="note-search-icon" aria-hidden="true" />
            <input
              id="note-search"
              type="search"
              placeholder="Search your notes"
              aria-label="Search your notes"
              value={search}
              onChange={(e) => setSearch(e.target.value)}
            />
            {search && (
              <button type="button" className="icon-button" aria-label="Clear search" title="Clear search" onClick={() => setSearch("")}>
                <X size={14} aria-hidden="true" />
              </button>
            )}
          </div>
          <div role="group" aria-label="Note source" className="filter-chips">
            {FILTERS.filter(([value]) => !(privacy && value === "cloud")).map(([value, label]) => (
              <button
                key={value}
                type="button"
                className="filter-chip"
                aria-pressed={filter === value}
                onClick={() => notesView.set({ filter: value })}
              >
                {label}
              </button>
            ))}
          </div>
        </div>
        {feed.locked && (
          <div className="locked-callout">
            <Lock size={16} aria-hidden="true" />
            <p>Your local notes are locked with your offline password.</p>
            <button type="button" className="primary-button" onClick={() => notesView.set({ unlock: true })}>
              Unlock your local notes
            </button>
          </div>
        )}
        <NoteList items={shown} loading={feed.loading} locked={feed.locked} searching={search.trim() !== ""} onOpen={openItem} onClear={() => setSearch("")} />
        {feed.hasMore && (
          <button type="button" className="secondary-button load-more" onClick={() => feed.feed?.loadMore()}>
            Load older notes
          </button>
        )}
      </section>
    </div>
  );
}

// The open note, shown by the frame instead of the section's content.
export function OpenNoteView({ user }: WorkspacePageProps) {
  const privacy = useStore(settings.store, (s) => s.settings?.privacy_mode_enabled === true);
  const openKey = useStore(workspaceState, (s) => s.openNote);
  const { open, feed } = useStore(notesView, (s) => s);
  if (!open || noteKey(open) !== openKey) return null;
  return (
    <NoteView
      key={noteKey(open)}
      note={open}
      uid={user.uid}
      privacy={privacy}
      onClose={() => {
        closeOpenNote();
        notesView.set({ open: null });
      }}
      onSaved={(item) => {
        notesView.set({ open: item });
        feed.feed?.refresh();
      }}
      onPush={(note) => notesView.set({ push: { note } })}
      onSavedLocally={() => feed.feed?.refresh()}
    />
  );
}

// Rows grouped under their day labels.
function dayGroups(items: NoteListItem[]): { label: string; items: NoteListItem[] }[] {
  const groups: { label: string; items: NoteListItem[] }[] = [];
  for (const { item, label } of withDayLabels(items)) {
    if (label !== null || groups.length === 0) groups.push({ label: label ?? "", items: [] });
    groups[groups.length - 1].items.push(item);
  }
  return groups;
}

function NoteList(props: {
  items: NoteListItem[];
  loading: boolean;
  locked: boolean;
  searching: boolean;
  onOpen: (item: NoteListItem) => void;
  onClear: () => void;
}) {
  if (props.loading && props.items.length === 0) {
    return (
      <p className="list-state" role="status">
        <LoaderCircle className="spinner-icon" size={16} aria-hidden="true" /> Gathering your notes…
      </p>
    );
  }
  if (props.items.length === 0) {
    if (props.searching) {
      return (
        <div className="empty-state">
          <h3>No matching notes</h3>
          <p>Try a different title or a few words from your note.</p>
          <button type="button" className="secondary-button" onClick={props.onClear}>
            Clear search
          </button>
        </div>
      );
    }
    // While the local notes are locked the unlock callout speaks for them.
    if (props.locked) return null;
    return (
      <div className="empty-state">
        <FileText size={22} aria-hidden="true" />
        <h3>A little less typing starts here.</h3>
        <p>Record a conversation. We’ll turn it into a note you can make your own.</p>
      </div>
    );
  }
  return (
    <div className="note-groups">
      {dayGroups(props.items).map((group) => (
        <section key={`${group.label}:${noteKey(group.items[0])}`} className="day-group" aria-label={group.label}>
          <h3 className="day-label">{group.label}</h3>
          <ul className="note-list">
            {group.items.map((item) => (
              <li key={noteKey(item)} data-note-id={item.id} data-source={item.source}>
                <button type="button" className="note-row" onClick={() => props.onOpen(item)}>
                  <span className="note-icon" aria-hidden="true">
                    {item.locked ? <Lock size={15} /> : <FileText size={15} />}
                  </span>
                  <span className="note-text">
                    <span className="note-title-line">
                      <span className="note-title">{item.title || "Untitled note"}</span>
                      <NoteStateBadge item={item} />
                    </span>
                    <span className="note-preview">{previewLine(item)}</span>
                  </span>
                  <span className="note-source" title={item.source === "local" ? "On this device" : "Synced"}>
                    {item.source === "local" ? <Laptop size={14} aria-hidden="true" /> : <Cloud size={14} aria-hidden="true" />}
                    <span className="visually-hidden">{item.source === "local" ? "On this device" : "Synced"}</span>
                  </span>
                  <time className="note-time" dateTime={new Date(item.created).toISOString()}>
                    {timeOf(item.created)}
                  </time>
                </button>
              </li>
            ))}
          </ul>
        </section>
      ))}
    </div>
  );
}

// The state of a cloud note that has no generated note yet (or is being generated here).
function NoteStateBadge({ item }: { item: NoteListItem }) {
  const state = useStore(generatingNotes, (s) => noteState(item, s.ids));
  if (!state) return null;
  return (
    <span className="note-state" data-state={state}>
      {state === "generating" ? <LoaderCircle className="spinner-icon" size={11} aria-hidden="true" /> : <CircleDashed size={11} aria-hidden="true" />}
      {NOTE_STATE_TEXT[state]}
    </span>
  );
}

const today = () => new Date().toLocaleDateString(undefined, { weekday: "long", month: "long", day: "numeric" }).toUpperCase();

function Home(
  props: WorkspacePageProps & {
    privacy: boolean;
    notes: NoteListItem[];
    loading: boolean;
    latest: NoteListItem | null;
    onOpen: (item: NoteListItem) => void;
  },
) {
  const snapshot = useStore(companion.store, (s) => s.snapshot);
  const storedTranscript = useStore(workspaceRecording.store, (s) => transcriptFor(s, props.user.uid));
  const aiScribe = useStore(settings.store, (s) => s.settings?.ai_scribe_enabled !== false);
  const emr = useStore(emrContext.store, (s) => s);
  const ready = useStore(readiness.store, (s) => s);
  const v = useRecordingView();
  const [chartOpen, setChartOpen] = useState(false);
  const transcript = (snapshot?.transcript as string | undefined) || storedTranscript;
  const chart = emrContext.contextFor(props.user.uid);
  const level = useAudioLevel(v.recording && !v.paused, snapshot?.operationId);
  void emr;

  // A new operation clears the previous recording's transcript and error.
  const lastOperation = useRef(snapshot?.operationId ?? null);
  useEffect(() => {
    const id = snapshot?.operationId ?? null;
    if (id && id !== lastOperation.current) workspaceRecording.set({ transcript: "", error: null });
    lastOperation.current = id;
  }, [snapshot?.operationId]);

  const start = () =>
    startRecording({ uid: props.user.uid, setNotice: props.setNotice, openSetup: props.openSetup, showHome: () => props.navigate("home") });

  const status = homeStatus(v, ready);
  const recordButton = useRef<HTMLButtonElement>(null);
  const recordDisabled = v.pending || v.preparing || (!v.recording && !v.accountReady);
  useKeepFocus(recordButton, recordDisabled);
  const placeholder = v.paused
    ? "Paused. Resume to continue this visit."
    : v.recording
      ? "Listening…"
      : v.preparing
        ? "Preparing your transcript…"
        : v.complete
          ? "Recording complete."
          : "Start a recording. Your live transcript will appear here.";
  const hint = snapshot?.previewError
    ? "Live preview is delayed. Your audio will be transcribed on Finish."
    : v.busy
      ? "Finish this visit to change mode or microphone."
      : v.complete
        ? "Your transcript stays here until the next recording."
        : "Choose a mode and microphone, then start recording.";
  const primaryText = v.preparing ? "Preparing…" : v.recording ? "Finish recording" : v.complete ? "New recording" : "Start recording";

  return (
    <section className="home" aria-labelledby="home-title">
      <header className="page-header">
        <p className="eyebrow">{today()}</p>
        <h1 id="home-title">Your day, with less admin.</h1>
        <p className="page-description">Be present. We’ll help with the notes.</p>
      </header>
      <section className="recording-card" aria-label="Recording" data-status={status}>
        <div className="card-toolbar">
          <ModeSwitch
            aiScribe={aiScribe}
            disabled={v.busy || v.pending || !snapshot}
            onChange={(on) => void companion.send("set_recording_mode", { aiScribe: on })}
          />
          <div className="card-status">
            <LevelMeter level={level} recording={v.recording && !v.paused} />
            <span className="status-word" role="status">
              {status}
            </span>
            <span className="status-clock" aria-label="Recording duration">
              {clock(v.elapsed)}
            </span>
          </div>
        </div>
        <LiveTranscript
          text={transcript}
          view={v.busy ? snapshot?.transcriptView : null}
          placeholder={placeholder}
          operationId={snapshot?.operationId}
        />
        <p className="hint">{hint}</p>
        {!props.privacy && chart && (
          <div className="chart-context" title={`${chart.appName} - ${chart.windowTitle}`}>
            <span>
              Chart context: <b>{chart.appName}</b>
              {chart.windowTitle && chart.windowTitle !== chart.appName ? ` · ${chart.windowTitle}` : ""}
            </span>
            <button type="button" className="text-button" onClick={() => setChartOpen(true)}>
              Review
            </button>
            <button type="button" className="text-button" onClick={() => emrContext.clear()}>
              Clear
            </button>
          </div>
        )}
        <div className="card-footer">
          <div className="card-inputs">
            <MicrophoneMenu snapshot={snapshot} disabled={v.busy || v.pending} send={companion.send} />
            <HomeTemplatePicker disabled={v.busy || v.pending || !snapshot} />
          </div>
          <div className="tools">
            {!props.privacy && (
              <>
                <button
                  type="button"
                  className="secondary-button"
                  disabled={emr.pulling}
                  onClick={() => {
                    props.setNotice(null);
                    smartEmr.smartPull().catch((e) => props.setNotice(failureText(e, "Smart Pull failed.")));
                  }}
                >
                  <Download size={14} aria-hidden="true" /> {emr.pulling ? "Pulling…" : "Smart Pull"}
                </button>
                <button
                  type="button"
                  className="secondary-button"
                  disabled={!props.latest}
                  title={props.latest ? `Smart Push "${props.latest.title}" into your open EMR` : "Generate a note first to Smart Push"}
                  onClick={() => props.latest && notesView.set({ push: { note: props.latest } })}
                >
                  <Send size={14} aria-hidden="true" /> Smart Push
                </button>
              </>
            )}
            <button
              type="button"
              className="secondary-button"
              disabled={!transcript}
              onClick={() =>
                invoke("copy_markdown_formatted", { markdown: transcript }).catch(() => props.setNotice("Couldn’t copy the transcript."))
              }
            >
              <ClipboardCopy size={14} aria-hidden="true" /> Copy transcript
            </button>
            <button type="button" className="secondary-button" onClick={() => void companion.send("use_floating_bar")}>
              <AppWindow size={14} aria-hidden="true" /> Use Overlay
            </button>
          </div>
        </div>
        <div className="card-actions">
          <button
            type="button"
            className="secondary-button"
            disabled={v.pending || !v.recording || v.preparing}
            onClick={(e) => e.detail <= 1 && pauseOrResume(v.paused)}
          >
            {v.paused ? <Play size={14} aria-hidden="true" /> : <Pause size={14} aria-hidden="true" />} {v.paused ? "Resume visit" : "Pause visit"}
          </button>
          <button
            type="button"
            ref={recordButton}
            className="primary-button record-button"
            disabled={recordDisabled}
            onClick={(e) => {
              if (e.detail > 1) return;
              if (v.recording) void finishRecording();
              else void start();
            }}
          >
            {v.preparing ? (
              <LoaderCircle className="spinner-icon" size={14} aria-hidden="true" />
            ) : v.recording ? (
              <Square size={13} aria-hidden="true" />
            ) : (
              <span className="record-dot" aria-hidden="true" />
            )}{" "}
            {primaryText}
          </button>
        </div>
      </section>
      {ready.checked && !isRecordingPermissionsReady(ready) && (
        <button type="button" className="permissions-nudge" onClick={props.openSetup}>
          <ShieldCheck size={15} aria-hidden="true" /> Manage microphone, call audio &amp; insertion permissions
        </button>
      )}
      {chartOpen && chart && (
        <WorkspaceDialog label="Pulled chart context" onClose={() => setChartOpen(false)}>
          <div className="modal-card chart-dialog">
            <header>
              <h2>Pulled chart context</h2>
              <button type="button" className="icon-button" aria-label="Close chart context" onClick={() => setChartOpen(false)}>
                <X size={15} aria-hidden="true" />
              </button>
            </header>
            <p className="hint">
              Source: {chart.appName}
              {chart.windowTitle !== chart.appName ? ` · ${chart.windowTitle}` : ""}
            </p>
            <p>Included automatically with your next cloud note generation. Edit or trim anything before recording.</p>
            <textarea
              rows={10}
              aria-label="Pulled chart context text"
              value={chart.content}
              onChange={(e) => emrContext.setContent(e.target.value)}
            />
            <div className="modal-actions">
              <button
                type="button"
                className="secondary-button"
                onClick={() => {
                  emrContext.clear();
                  setChartOpen(false);
                }}
              >
                Clear context
              </button>
              <button type="button" className="primary-button" onClick={() => setChartOpen(false)}>
                Done
              </button>
            </div>
          </div>
        </WorkspaceDialog>
      )}
    </section>
  );
}

function NoteView(props: {
  note: NoteListItem;
  uid: string;
  privacy: boolean;
  onClose: () => void;
  onSaved: (item: NoteListItem) => void;
  onPush: (note: NoteListItem) => void;
  onSavedLocally: () => void;
}) {
  const note = props.note;
  const [tab, setTab] = useState<"note" | "transcript">("note");
  const [editing, setEditing] = useState<NoteListItem | null>(null);
  const [title, setTitle] = useState("");
  const [text, setText] = useState("");
  const [saving, setSaving] = useState(false);
  const [copied, setCopied] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const hasTabs = note.transcript.trim() !== "" && note.transcript !== note.content;
  const shownText = hasTabs && tab === "transcript" ? note.transcript : note.content;
  const state = useStore(generatingNotes, (s) => noteState(note, s.ids));

  useEffect(() => {
    if (!editing) return;
    const dirty = title !== editing.title || text !== editing.content;
    workspaceState.set({ unsavedEdits: dirty });
    const onLeave = (e: BeforeUnloadEvent) => {
      if (dirty) e.preventDefault();
    };
    window.addEventListener("beforeunload", onLeave);
    return () => window.removeEventListener("beforeunload", onLeave);
  }, [editing, title, text]);
  useEffect(() => () => workspaceState.set({ unsavedEdits: false }), []);
  // The note's heading takes the focus the list row (or the edit's buttons) left behind when the
  // note opens and when an edit ends.
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => {
    if (editing || (document.activeElement !== null && document.activeElement !== document.body)) return;
    heading.current?.focus({ preventScroll: true });
  }, [editing]);

  const copy = async () => {
    setError(null);
    try {
      await invoke("copy_markdown_formatted", { markdown: shownText });
      setCopied(true);
      setTimeout(() => setCopied(false), 2000);
    } catch {
      setError("Couldn’t copy this note. Please try again.");
    }
  };
  const save = async () => {
    if (!editing) return;
    setSaving(true);
    setError(null);
    const newTitle = title.trim() || "Untitled note";
    try {
      await saveNoteEdit(
        {
          invoke: (command, args) => invoke(command, args ?? {}),
          currentUid: () => identity().currentUser?.uid ?? null,
          getDoc: (path) => cloudDatabase().getDoc(path),
          setDoc: (path, data) => cloudDatabase().setDoc(path, data),
          path: layout.conversation,
        },
        // The version the editor started from, not a newer one the list delivered meanwhile.
        editing,
        newTitle,
        text,
        props.uid,
      );
      workspaceState.set({ unsavedEdits: false });
      setEditing(null);
      props.onSaved({ ...note, title: newTitle, content: text });
    } catch (e) {
      setError(failureText(e, "Couldn’t save. Your changes are still here."));
    } finally {
      setSaving(false);
    }
  };

  const sourceText = note.source === "local" ? "On this device" : note.pending ? "Syncing" : state ? "Synced transcript" : "Synced note";
  return (
    <article className="note-view" data-note-id={note.id} aria-labelledby="note-view-title">
      <div className="note-toolbar">
        <button type="button" className="text-button back-button" disabled={!!editing} onClick={props.onClose}>
          <ArrowLeft size={15} aria-hidden="true" /> My notes
        </button>
        <div className="note-actions">
          {!editing ? (
            <>
              <button
                type="button"
                className="secondary-button"
                onClick={() => {
                  setEditing(note);
                  setTitle(note.title);
                  setText(note.content);
                }}
              >
                <Pencil size={14} aria-hidden="true" /> Edit note
              </button>
              <button type="button" className="secondary-button" onClick={() => void copy()}>
                {copied ? <Check size={14} aria-hidden="true" /> : <Copy size={14} aria-hidden="true" />} {copied ? "Copied" : "Copy note"}
              </button>
              {!props.privacy && (
                <button type="button" className="primary-button" onClick={() => props.onPush(note)}>
                  <Send size={14} aria-hidden="true" /> Smart Push
                </button>
              )}
            </>
          ) : (
            <>
              <button
                type="button"
                className="secondary-button"
                disabled={saving}
                onClick={() => {
                  setEditing(null);
                  workspaceState.set({ unsavedEdits: false });
                }}
              >
                Cancel
              </button>
              <button type="button" className="primary-button" disabled={saving} onClick={() => void save()}>
                {saving ? "Saving…" : "Save changes"}
              </button>
            </>
          )}
        </div>
      </div>
      <p className="note-meta">
        {note.source === "local" ? <Laptop size={13} aria-hidden="true" /> : <Cloud size={13} aria-hidden="true" />}
        <span>{sourceText}</span>
        <span aria-hidden="true">·</span>
        <span>{new Date(note.created).toLocaleDateString(undefined, { month: "long", day: "numeric", year: "numeric" })}</span>
        {state && (
          <>
            <span aria-hidden="true">·</span>
            <span className="note-state" data-state={state}>
              {NOTE_STATE_TEXT[state]}
            </span>
          </>
        )}
      </p>
      {editing ? (
        <input className="note-title-input" id="note-view-title" aria-label="Note title" value={title} onChange={(e) => setTitle(e.target.value)} />
      ) : (
        <h1 ref={heading} className="note-heading" id="note-view-title" tabIndex={-1}>
          {note.title || "Untitled note"}
        </h1>
      )}
      {error && (
        <p className="inline-error" role="alert">
          {error}
        </p>
      )}
      {state && !editing && <GenerateNotePanel note={note} uid={props.uid} generating={state === "generating"} onSavedLocally={props.onSavedLocally} />}
      {editing ? (
        <div className="note-editor">
          <p className="hint">Edit your note. Markdown headings and lists are supported.</p>
          <textarea autoFocus aria-label="Note content" value={text} onChange={(e) => setText(e.target.value)} />
        </div>
      ) : (
        <>
          {hasTabs && (
            <div role="tablist" aria-label="Note or transcript" className="note-tabs">
              <button type="button" role="tab" aria-selected={tab === "note"} onClick={() => setTab("note")}>
                Note
              </button>
              <button type="button" role="tab" aria-selected={tab === "transcript"} onClick={() => setTab("transcript")}>
                Transcript
              </button>
            </div>
          )}
          <div className="note-body" dangerouslySetInnerHTML={{ __html: noteHtml(shownText) }} />
        </>
      )}
    </article>
  );
}

// A cloud note that holds only its transcript: the note is generated from it here, with the
// template the recording asked for (or another one), into this same note.
function GenerateNotePanel(props: { note: NoteListItem; uid: string; generating: boolean; onSavedLocally: () => void }) {
  const fallback = useStore(settings.store, (s) => (s.settings?.ai_scribe_default_template as string) || DEFAULT_TEMPLATE);
  const [choice, setChoice] = useState<{ name: string; id: string | null } | null>(null);
  const [asked, setAsked] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const name = choice?.name ?? props.note.templateName ?? fallback;
  const busy = asked || props.generating;
  const generate = async () => {
    setError(null);
    setNotice(null);
    setAsked(true);
    try {
      const result = await scribe.generateStoredNote({ noteId: props.note.id, uid: props.uid, templateName: name, templateId: choice?.id ?? null });
      if (!result.success && result.error !== "Generation cancelled") setError(generateFailureText(result.error));
      if (result.success && result.savedLocally) {
        setNotice(SAVED_ON_THIS_DEVICE);
        props.onSavedLocally();
      }
    } finally {
      setAsked(false);
    }
  };
  return (
    <section className="generate-note" aria-labelledby="generate-note-title" aria-busy={busy}>
      <div className="generate-note-text">
        <h2 id="generate-note-title">{busy ? "Generating your note…" : "This note was not generated"}</h2>
        <p>
          {busy
            ? "Your transcript is kept below while the note is prepared."
            : "No note was made from this recording. Your transcript is kept below: choose a template and generate the note from it."}
        </p>
      </div>
      <div className="generate-note-controls">
        <TemplatePicker
          className="note-template-picker"
          label="Note template"
          value={name}
          disabled={busy}
          onSelect={(picked, template) => setChoice({ name: picked, id: template.id })}
        />
        <button type="button" className="primary-button" disabled={busy} onClick={(e) => e.detail <= 1 && void generate()}>
          {busy ? <LoaderCircle className="spinner-icon" size={14} aria-hidden="true" /> : <Sparkles size={14} aria-hidden="true" />}{" "}
          {busy ? "Generating…" : "Generate note"}
        </button>
      </div>
      {(error ?? notice) && (
        <p className={error ? "inline-error" : "hint"} role={error ? "alert" : "status"}>
          {error ?? notice}
        </p>
      )}
    </section>
  );
}

// The frame's row for a failed note list, with "Try again".
export function NoteListError() {
  const feed = useStore(notesView, (s) => s.feed);
  if (!feed.error) return null;
  return (
    <div className="notice-row list-error" role="alert">
      <p>{feed.error}</p>
      <button
        type="button"
        className="secondary-button"
        onClick={() => {
          feed.feed?.retryCloud();
          feed.feed?.refresh();
        }}
      >
        Try again
      </button>
    </div>
  );
}
