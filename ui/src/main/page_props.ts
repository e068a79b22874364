// What the workspace frame hands the pages it places (its sections and dialog panels). A module of
// its own, so that the pages and the list of pages (pages.tsx) do not import each other.
import type { IdentityUser } from "../stores/auth_store";
import type { Section, SettingsTab } from "./shell/routing";

// What a page placed in the workspace gets from the frame.
export interface WorkspacePageProps {
  user: IdentityUser;
  // The section shown and the tab Settings opens with.
  section: Section;
  settingsTab: SettingsTab;
  // Goes to another section through the unsaved-edits guard; false when the user said no.
  navigate(section: Section, tab?: SettingsTab): boolean;
  // The one dismissible message at the top of the content (null clears it).
  setNotice(text: string | null): void;
  // Opens the setup panel.
  openSetup(): void;
  // Opens the walkthrough, or says why not while a visit is active.
  openWalkthrough(): void;
  // Which of the frame's dialogs are open (the walkthrough opens by itself only while the setup
  // panel is closed).
  setupOpen: boolean;
  walkthroughOpen: boolean;
}

// A panel shown in a workspace dialog; `onClose` closes it the way its dialog's close does.
export type PanelProps = WorkspacePageProps & { onClose(): void };
