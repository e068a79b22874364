// Home (the visit recorded in the main window, the live transcript and the latest notes) and My
// notes (search, source filter, the merged list, the note view and editor), with Smart Pull and
// Smart Push. The workspace frame mounts the two sections and the workspace-wide piece.
import { useEffect, useRef, useState } from "react";
import { invoke, listen } from "../lib/bridge";
import { createStore, failureText, useStore } from "../lib/store";
import { identity } from "../cloud/identity";
import { cloudDatabase } from "../cloud/database/firestore";
import { layout } from "../cloud/database/layout";
import { isVisitActive } from "../stores/companion_store";
import { companion, settings } from "../stores/page_stores";
import { closeOpenNote, workspaceState } from "../stores/workspace";
import { emrContext, smartEmr } from "../notes/page_pipeline";
import { noteHtml } from "../notes/note_html";
import { saveNoteEdit } from "../notes/note_edit";
import { DEVICE_KEY_MISSING, type FeedState, type NoteListFeed, type NoteListItem } from "../notes/note_list_feed";
import type { WorkspacePageProps } from "../main/pages";
import type { EmrSnapshot } from "../emr/smart_emr";
import { SmartPushDialog, type PushRequest } from "./SmartPushDialog";
import { filterNotes, latestNote, previewLine, withDayLabels, type SourceFilter } from "./note_rules";
import { useNoteFeed } from "./use_note_feed";
import { workspaceRecording } from "./workspace_recording";

const two = (n: number) => String(Math.max(0, Math.floor(n))).padStart(2, "0");
const clock = (seconds: number) => `${two(seconds / 60)}:${two(seconds % 60)}`;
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
  const editing = useStore(workspaceState, (s) => s.unsavedEdits);
  useEffect(() => {
    const open = notesView.get().open;
    if (!open || editing) return;
    const fresh = feed.notes.find((n) => n.source === open.source && n.id === open.id);
    if (fresh && (fresh.updated !== open.updated || fresh.content !== open.content || fresh.title !== open.title)) {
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
        <UnlockDialog
          onClose={() => notesView.set({ unlock: false })}
          onUnlocked={() => {
            notesView.set({ unlock: false });
            feed.feed.refresh();
          }}
        />
      )}
      {view.push && <SmartPushDialog request={view.push} onClose={() => notesView.set({ push: null })} />}
    </>
  );
}

export const HomeSection = (props: WorkspacePageProps) => <NotesArea {...props} section="home" />;
export const NotesSection = (props: WorkspacePageProps) => <NotesArea {...props} section="notes" />;

function NotesArea({ user, section, navigate, setNotice, openSetup }: WorkspacePageProps & { section: "home" | "notes" }) {
  const uid = user.uid;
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

  return (
    <div className="notes-area" data-section={section}>
      {section === "home" && (
        <Home
          uid={uid}
          privacy={privacy}
          notes={shown.slice(0, 6)}
          loading={feed.loading}
          latest={latestNote(feed.notes)}
          onOpen={openItem}
          onViewAll={() => navigate("notes")}
          onPush={(note) => notesView.set({ push: { note } })}
          setNotice={setNotice}
          openSetup={openSetup}
        />
      )}
      {section === "notes" && (
        <section className="my-notes" aria-labelledby="my-notes-title">
          <p className="eyebrow">
            <span aria-hidden="true">🔒</span> YOUR WORKSPACE
          </p>
          <h2 id="my-notes-title">My notes</h2>
          <p>Every conversation, a little clearer.</p>
          <div className="note-search">
            <input
              id="note-search"
              type="search"
              placeholder="Search your notes"
              aria-label="Search your notes"
              value={search}
              onChange={(e) => setSearch(e.target.value)}
            />
            {search && (
              <button type="button" onClick={() => setSearch("")}>
                Clear search
              </button>
            )}
          </div>
          <div role="group" aria-label="Note source">
            {(
              [
                ["all", "All notes"],
                ["cloud", "Synced"],
                ["local", "On this device"],
              ] as const
            )
              .filter(([value]) => !(privacy && value === "cloud"))
              .map(([value, label]) => (
                <button key={value} type="button" aria-pressed={filter === value} onClick={() => notesView.set({ filter: value })}>
                  {label}
                </button>
              ))}
          </div>
          {feed.locked && (
            <button type="button" onClick={() => notesView.set({ unlock: true })}>
              Unlock your local notes
            </button>
          )}
          {feed.error && (
            <p role="alert" className="list-error">
              {feed.error}{" "}
              <button
                type="button"
                onClick={() => {
                  feed.feed?.retryCloud();
                  feed.feed?.refresh();
                }}
              >
                Try again
              </button>
            </p>
          )}
          <NoteList items={shown} loading={feed.loading} searching={search.trim() !== ""} onOpen={openItem} onClear={() => setSearch("")} />
          {feed.hasMore && (
            <button type="button" onClick={() => feed.feed?.loadMore()}>
              Load older notes
            </button>
          )}
        </section>
      )}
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
    />
  );
}

function NoteList(props: {
  items: NoteListItem[];
  loading: boolean;
  searching: boolean;
  onOpen: (item: NoteListItem) => void;
  onClear: () => void;
}) {
  if (props.loading && props.items.length === 0) {
    return (
      <p className="loading" role="status">
        <span className="spinner" aria-hidden="true" /> Gathering your notes…
      </p>
    );
  }
  if (props.items.length === 0) {
    return props.searching ? (
      <div className="empty">
        <h3>No matching notes</h3>
        <p>Try a different title or a few words from your note.</p>
        <button type="button" onClick={props.onClear}>
          Clear search
        </button>
      </div>
    ) : (
      <div className="empty">
        <h3>A little less typing starts here.</h3>
        <p>Record a conversation. We’ll turn it into a note you can make your own.</p>
      </div>
    );
  }
  return (
    <ul className="note-list">
      {withDayLabels(props.items).map(({ item, label }) => (
        <li key={`${item.source}:${item.id}`} data-note-id={item.id} data-source={item.source}>
          {label && <p className="day-label">{label}</p>}
          <button type="button" className="note-row" onClick={() => props.onOpen(item)}>
            <span aria-hidden="true">{item.locked ? "🔒" : "📝"}</span>
            <span className="note-title">{item.title || "Untitled note"}</span>
            <span className="note-preview">{previewLine(item)}</span>
            <span className="note-source" title={item.source === "local" ? "On this device" : "Synced"}>
              {item.source === "local" ? "💻" : "☁"}
            </span>
            <time>{timeOf(item.created)}</time>
          </button>
        </li>
      ))}
    </ul>
  );
}

function Home(props: {
  uid: string;
  privacy: boolean;
  notes: NoteListItem[];
  loading: boolean;
  latest: NoteListItem | null;
  onOpen: (item: NoteListItem) => void;
  onViewAll: () => void;
  onPush: (note: NoteListItem) => void;
  setNotice: (notice: string | null) => void;
  openSetup: () => void;
}) {
  const snapshot = useStore(companion.store, (s) => s.snapshot);
  const pending = useStore(companion.store, (s) => s.pending);
  const recordingState = useStore(workspaceRecording.store, (s) => s);
  const aiScribe = useStore(settings.store, (s) => s.settings?.ai_scribe_enabled !== false);
  const emr = useStore(emrContext.store, (s) => s);
  const [starting, setStarting] = useState(false);
  const [chartOpen, setChartOpen] = useState(false);
  const phase = snapshot?.phase ?? "idle";
  const recording = phase === "recording" || phase === "paused";
  const paused = phase === "paused";
  const preparing = starting || ["starting", "transcribing", "generating"].includes(phase);
  const busy = starting || isVisitActive(snapshot);
  const complete = !busy && ["finished", "inserted", "sent", "copied"].includes(phase);
  const transcript = (snapshot?.transcript as string | undefined) || recordingState.transcript;
  const chart = emrContext.contextFor(props.uid);
  void emr;

  // A new operation clears the previous recording's transcript and error.
  const lastOperation = useRef(snapshot?.operationId ?? null);
  useEffect(() => {
    const id = snapshot?.operationId ?? null;
    if (id && id !== lastOperation.current) workspaceRecording.set({ transcript: "", error: null });
    lastOperation.current = id;
  }, [snapshot?.operationId]);

  const start = async () => {
    if (starting || busy || pending) return;
    if (workspaceState.get().unsavedEdits && !window.confirm("Discard your unsaved edits?")) return;
    setStarting(true);
    workspaceState.set({ unsavedEdits: false });
    props.setNotice(null);
    try {
      if (snapshot && snapshot.recordingReady === false) {
        if (snapshot.needsPermissions) props.openSetup();
        else props.setNotice("Getting recording ready. You can browse your notes while this finishes.");
        return;
      }
      workspaceRecording.set({ owner: props.uid, phase: "starting", transcript: "", error: null });
      const ok = await companion.send("start_workspace_recording");
      workspaceRecording.set({ phase: ok ? "recording" : "error" });
    } catch (error) {
      workspaceRecording.set({ phase: "error", error: failureText(error, "Recording could not start.") });
    } finally {
      setStarting(false);
    }
  };
  const finish = async () => {
    const ok = await companion.send("finish_recording");
    if (ok && workspaceRecording.store.get().phase === "recording") workspaceRecording.set({ phase: "processing" });
  };

  const status = paused ? "Paused" : recording ? "Recording" : preparing ? "Preparing…" : complete ? "Complete" : "Ready";
  const placeholder = paused
    ? "Paused. Resume to continue this visit."
    : recording
      ? "Listening…"
      : preparing
        ? "Preparing your transcript…"
        : complete
          ? "Recording complete."
          : "Start a recording. Your live transcript will appear here.";
  const hint = snapshot?.previewError
    ? "Live preview is delayed. Your audio will be transcribed on Finish."
    : busy
      ? "Finish this visit to change mode or microphone."
      : complete
        ? "Your transcript stays here until the next recording."
        : "Choose a mode and microphone, then start recording.";
  const today = new Date().toLocaleDateString(undefined, { weekday: "long", month: "long", day: "numeric" }).toUpperCase();

  return (
    <section className="home" aria-labelledby="home-title">
      <p className="eyebrow">{today}</p>
      <h2 id="home-title">Your day, with less admin.</h2>
      <p>Be present. We’ll help with the notes.</p>
      <div className="recording-card" aria-label="Recording">
        <div className="toolbar">
          <label>
            <input
              type="checkbox"
              role="switch"
              checked={aiScribe}
              disabled={busy || pending || !snapshot}
              onChange={(e) => void companion.send("set_recording_mode", { aiScribe: e.target.checked })}
            />{" "}
            {aiScribe ? "AI Scribe" : "Dictation"}
          </label>
          <span className="status" data-status={status}>
            {status}
          </span>
          <span aria-label="Recording duration">{clock(Number(snapshot?.elapsed ?? 0))}</span>
        </div>
        <div className="live-transcript" aria-live="polite">
          {transcript ? transcript : <span className="placeholder">{placeholder}</span>}
        </div>
        <p className="hint">{hint}</p>
        {recordingState.error && <p role="alert">{recordingState.error}</p>}
        {!props.privacy && chart && (
          <div className="chart-context" title={`${chart.appName} - ${chart.windowTitle}`}>
            Chart context: <b>{chart.appName}</b>
            {chart.windowTitle && chart.windowTitle !== chart.appName ? ` · ${chart.windowTitle}` : ""}
            <button type="button" onClick={() => setChartOpen(true)}>
              Review
            </button>
            <button type="button" onClick={() => emrContext.clear()}>
              Clear
            </button>
          </div>
        )}
        <div className="tools">
          {!props.privacy && (
            <>
              <button
                type="button"
                disabled={emr.pulling}
                onClick={() => {
                  props.setNotice(null);
                  smartEmr.smartPull().catch((e) => props.setNotice(failureText(e, "Smart Pull failed.")));
                }}
              >
                {emr.pulling ? "Pulling…" : "Smart Pull"}
              </button>
              <button
                type="button"
                disabled={!props.latest}
                title={props.latest ? `Smart Push "${props.latest.title}" into your open EMR` : "Generate a note first to Smart Push"}
                onClick={() => props.latest && props.onPush(props.latest)}
              >
                Smart Push
              </button>
            </>
          )}
          <button
            type="button"
            disabled={!transcript}
            onClick={() =>
              invoke("copy_markdown_formatted", { markdown: transcript }).catch(() => props.setNotice("Couldn’t copy the transcript."))
            }
          >
            Copy transcript
          </button>
          <button type="button" onClick={() => void companion.send("use_floating_bar")}>
            Use Overlay
          </button>
        </div>
        <div className="actions">
          <button
            type="button"
            disabled={pending || !recording || preparing}
            onClick={(e) => e.detail <= 1 && void companion.send("pause_visit", { paused: !paused })}
          >
            {paused ? "Resume visit" : "Pause visit"}
          </button>
          <button
            type="button"
            className="primary"
            disabled={pending || preparing}
            onClick={(e) => {
              if (e.detail > 1) return;
              if (recording) void finish();
              else void start();
            }}
          >
            {preparing ? "Preparing…" : recording ? "Finish recording" : complete ? "New recording" : "Start recording"}
          </button>
        </div>
      </div>
      <div className="recent-notes">
        <h3>Recent notes</h3>
        <button type="button" onClick={props.onViewAll}>
          View all
        </button>
        <NoteList items={props.notes} loading={props.loading} searching={false} onOpen={props.onOpen} onClear={() => undefined} />
      </div>
      {chartOpen && chart && (
        <div role="dialog" aria-modal="true" aria-label="Pulled chart context" className="workspace-dialog">
          <h3>Pulled chart context</h3>
          <p>
            Source: {chart.appName}
            {chart.windowTitle !== chart.appName ? ` · ${chart.windowTitle}` : ""}
          </p>
          <button type="button" aria-label="Close chart context" onClick={() => setChartOpen(false)}>
            ×
          </button>
          <p>Included automatically with your next cloud note generation. Edit or trim anything before recording.</p>
          <textarea
            rows={10}
            aria-label="Pulled chart context text"
            value={chart.content}
            onChange={(e) => emrContext.setContent(e.target.value)}
          />
          <button
            type="button"
            onClick={() => {
              emrContext.clear();
              setChartOpen(false);
            }}
          >
            Clear context
          </button>
          <button type="button" onClick={() => setChartOpen(false)}>
            Done
          </button>
        </div>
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

  return (
    <article className="note-view" data-note-id={note.id}>
      <div className="toolbar">
        <button type="button" disabled={!!editing} onClick={props.onClose}>
          My notes
        </button>
        {!editing ? (
          <>
            <button
              type="button"
              onClick={() => {
                setEditing(note);
                setTitle(note.title);
                setText(note.content);
              }}
            >
              Edit note
            </button>
            <button type="button" onClick={() => void copy()}>
              {copied ? "Copied" : "Copy note"}
            </button>
            {!props.privacy && (
              <button type="button" onClick={() => props.onPush(note)}>
                Smart Push
              </button>
            )}
          </>
        ) : (
          <>
            <button
              type="button"
              disabled={saving}
              onClick={() => {
                setEditing(null);
                workspaceState.set({ unsavedEdits: false });
              }}
            >
              Cancel
            </button>
            <button type="button" disabled={saving} onClick={() => void save()}>
              {saving ? "Saving…" : "Save changes"}
            </button>
          </>
        )}
      </div>
      <p className="note-meta">
        {note.source === "local" ? "On this device" : note.pending ? "Syncing" : "Synced note"} ·{" "}
        {new Date(note.created).toLocaleDateString(undefined, { month: "long", day: "numeric", year: "numeric" })}
      </p>
      {editing ? (
        <input aria-label="Note title" value={title} onChange={(e) => setTitle(e.target.value)} />
      ) : (
        <h2>{note.title || "Untitled note"}</h2>
      )}
      {error && <p role="alert">{error}</p>}
      {editing ? (
        <>
          <p className="hint">Edit your note. Markdown headings and lists are supported.</p>
          <textarea autoFocus aria-label="Note content" value={text} onChange={(e) => setText(e.target.value)} />
        </>
      ) : (
        <>
          {hasTabs && (
            <div role="tablist">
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

function UnlockDialog(props: { onClose: () => void; onUnlocked: () => void }) {
  const [password, setPassword] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  return (
    <div role="dialog" aria-modal="true" aria-label="Unlock local notes" className="workspace-dialog">
      <form
        onSubmit={async (e) => {
          e.preventDefault();
          setBusy(true);
          setError(null);
          try {
            await invoke("unlock_offline_session", { password });
            props.onUnlocked();
          } catch (err) {
            setError(failureText(err, "Couldn’t unlock your notes."));
          } finally {
            setBusy(false);
          }
        }}
      >
        <label>
          Offline password <input type="password" value={password} onChange={(e) => setPassword(e.target.value)} />
        </label>
        {error && <p role="alert">{error}</p>}
        <button type="button" onClick={props.onClose}>
          Cancel
        </button>
        <button type="submit" disabled={busy || !password}>
          Unlock
        </button>
      </form>
    </div>
  );
}
