// Where the other areas' pages go into the main page's workspace. Each area adds one line here
// (an import and one entry); the workspace frame does the rest (routing, guard, notice, dialogs).
import type { ComponentType } from "react";
import type { PanelProps, WorkspacePageProps } from "./page_props";
import type { Section } from "./shell/routing";
import { HelpSection } from "../settings/HelpPage";
import { SettingsSection } from "../settings/SettingsPage";
import { WalkthroughPanel } from "../settings/WalkthroughPanel";
import { HomeSection, NoteListError, NotesSection, OpenNoteView, WorkspaceNotes } from "../home/NotesArea";
import { NewRecordingButton, RecordingDock } from "../home/RecordingBar";
import { ReadinessError, RecordingServices, resetLivePasteQueue, SetupPanel } from "../recording/page_recording";

// The local-storage key that remembers a finished or skipped walkthrough of a user.
export const walkthroughKey = (uid: string) => `quillharbor-walkthrough-v1:${uid}`;

// The content of each section, one line per page. A section without a page shows an empty area
// (Settings then shows the frame's own account tab with "Sign out").
export const sectionPages: { [S in Section]?: ComponentType<WorkspacePageProps> } = {
  home: HomeSection,
  notes: NotesSection,
  settings: SettingsSection,
  help: HelpSection,
};

// The open note (`workspaceState.openNote`), shown instead of the section's content.
export const noteView: ComponentType<WorkspacePageProps> | null = OpenNoteView;

// Pieces of the top bar's right end (the "New recording" button), one line per piece.
export const topBarPieces: ComponentType<WorkspacePageProps>[] = [NewRecordingButton];

// Rows above the content, under the notice, each with its own retry (the note list's error, the
// readiness error), one line per row.
export const contentNotices: ComponentType<WorkspacePageProps>[] = [NoteListError, ReadinessError];

// Bars along the bottom of the workspace (the recording dock), one line per bar.
export const bottomBars: ComponentType<WorkspacePageProps>[] = [RecordingDock];

// Pieces that live as long as the workspace whatever the section (indicators, dialogs of other
// areas, event listeners with a view), one line per piece.
export const workspacePieces: ComponentType<WorkspacePageProps>[] = [RecordingServices, WorkspaceNotes];

// The contents of the workspace's dialogs, one line per panel: `setup` ("Set up Quillharbor"),
// `walkthrough` ("Quillharbor walkthrough"). Without one the dialog holds only a "Close" button.
export const panels: { setup?: ComponentType<PanelProps>; walkthrough?: ComponentType<PanelProps> } = {
  setup: SetupPanel,
  walkthrough: WalkthroughPanel,
};

// What the root empties whenever the signed-in user, privacy mode or its pending change changes
// (note generation is cancelled by the root itself), one line per area: the live paste queue.
export const userOrPrivacyResets: (() => void)[] = [resetLivePasteQueue];
