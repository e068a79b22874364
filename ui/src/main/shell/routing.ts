// Where the workspace goes for each trigger.
export type Section = "home" | "notes" | "settings" | "help";
export type SettingsTab = "recording" | "privacy" | "account";

export interface Route {
  // The section to show; none keeps the current one.
  section?: Section;
  settingsTab?: SettingsTab;
  openSetup?: boolean;
}

// The route for a "navigate-to-section" payload; the open note is closed in every case.
export function routeForEvent(target: unknown): Route {
  switch (target) {
    case "setup":
      return { openSetup: true };
    case "home":
    case "help":
    case "notes":
      return { section: target };
    case "privacy":
      return { section: "settings", settingsTab: "privacy" };
    default:
      return { section: "settings", settingsTab: "recording" };
  }
}

export const DISCARD_QUESTION = "Discard your unsaved edits?";

// Leaving a note with unsaved edits needs the user's yes.
export function mayLeave(unsavedEdits: boolean, confirm: (question: string) => boolean = window.confirm.bind(window)): boolean {
  return !unsavedEdits || confirm(DISCARD_QUESTION);
}
