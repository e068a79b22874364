// The main page's root: the forced-update gate, the start-up screen while the account connects,
// the workspace of the signed-in user, or the sign-in screen.
import { useEffect, useState } from "react";
import { Toaster, toast } from "sonner";
import { cloudDatabase } from "../cloud/database/shared";
import { layout } from "../cloud/database/layout";
import { BuildIdentityLine } from "../lib/BuildIdentity";
import { listen } from "../lib/bridge";
import { useStore } from "../lib/store";
import { auth, setUserDocumentCloser } from "../stores/account";
import { settings } from "../stores/page_stores";
import { mountTranscriptHandlers, scribe } from "../notes/page_pipeline";
import { userOrPrivacyResets } from "./pages";
import { SignInScreen } from "./SignInScreen";
import { ForcedUpdate } from "./shell/ForcedUpdate";
import { InWindowIndicator } from "./shell/InWindowIndicator";
import { StartupScreen } from "./shell/StartupScreen";
import { checkVersionRequirements, type VersionRequirement } from "./shell/version";
import { Workspace } from "./shell/Workspace";

let subscription = 0;
let closeDocument: (() => void) | null = null;

function closeUserDocument() {
  subscription++;
  closeDocument?.();
  closeDocument = null;
}
setUserDocumentCloser(closeUserDocument);

// The live subscription to the user's cloud document; its settings map feeds the settings mirror.
function openUserDocument(uid: string) {
  closeUserDocument();
  const mine = ++subscription;
  try {
    closeDocument = cloudDatabase().watchDoc<{ settings?: Record<string, unknown> }>(
      layout.user(uid),
      (doc) => {
        if (mine !== subscription || !doc?.data?.settings || typeof doc.data.settings !== "object") return;
        const s = doc.data.settings;
        void settings.syncDictationSettingsFromFirestore(uid, s.medicalDictionary, s.dictationMacros, s.dictationMode);
      },
      () => undefined,
    );
  } catch (error) {
    if (!String((error as Error)?.message ?? error).includes("client has already been terminated")) throw error;
  }
}

export function App() {
  const state = useStore(auth.store, (s) => s);
  const [requirement, setRequirement] = useState<VersionRequirement | null>(null);

  // Pages served to a browser lose the application when it ends: say so, and keep the page (a note
  // being written stays there to be copied).
  const [connectionClosed, setConnectionClosed] = useState(false);
  useEffect(() => {
    let live = true;
    let stop: (() => void) | null = null;
    void listen("bridge-closed", () => live && setConnectionClosed(true)).then((unlisten) => {
      if (live) stop = unlisten;
      else unlisten();
    });
    return () => {
      live = false;
      stop?.();
    };
  }, []);

  useEffect(() => {
    void settings.initialize();
    auth.initialize();
    let live = true;
    void checkVersionRequirements().then((r) => live && setRequirement(r));
    return () => {
      live = false;
    };
  }, []);

  const restoredUid = state.restoredUser?.uid ?? null;
  useEffect(() => {
    if (restoredUid) openUserDocument(restoredUid);
    else closeUserDocument();
  }, [restoredUid]);

  // While a user is signed in: the transcript handlers of the note pipeline and the templates.
  const uid = state.user?.uid ?? null;
  useEffect(() => (uid ? mountTranscriptHandlers(uid) : undefined), [uid]);

  // A change of user or of privacy mode (also its pending change) stops any note generation in
  // progress and empties what the areas registered (the live paste queue).
  const privacy = useStore(settings.store, (s) => s.settings?.privacy_mode_enabled === true);
  const privacyPending = useStore(settings.store, (s) => s.isUpdating?.privacy_mode_enabled === true);
  // An absent setting counts as "bottom": the overlay windows show the recording.
  const indicatorInWindow = useStore(settings.store, (s) => s.settings?.overlay_position === "none");
  useEffect(() => {
    scribe.cancelGeneration();
    userOrPrivacyResets.forEach((reset) => reset());
  }, [uid, privacy, privacyPending]);

  // Ctrl+Shift+D (or Meta+Shift+D) toggles debug mode, and says so.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.shiftKey && e.key.toLowerCase() === "d") {
        e.preventDefault();
        const on = settings.getSetting("debug_mode") !== true;
        void settings.updateSetting("debug_mode", on).then(() => {
          const now = settings.getSetting("debug_mode") === true;
          toast(now ? "Debug mode is on" : "Debug mode is off", {
            description: now ? "More detail goes to the log; personal data is still removed." : undefined,
          });
        });
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  return (
    <>
      {/* A bar across the top of the page: it pushes the page down rather than covering it. */}
      {connectionClosed && (
        <div className="notice connection-closed" role="alert">
          <p>The connection to the application was closed. Start Quillharbor again, then reload this page.</p>
          <button type="button" className="secondary-button" onClick={() => window.location.reload()}>
            Reload
          </button>
        </div>
      )}
      {requirement ? (
        <ForcedUpdate requirement={requirement} />
      ) : state.isLoading || state.initializationError ? (
        <StartupScreen
          step="Connecting your account…"
          error={state.initializationError}
          onRetry={() => auth.retryInitialization()}
        />
      ) : (
        <>
          <Toaster theme="dark" position="bottom-right" />
          {state.user && indicatorInWindow && <InWindowIndicator key={state.user.uid} />}
          {state.user ? <Workspace key={state.user.uid} user={state.user} /> : <SignInScreen />}
        </>
      )}
      <BuildIdentityLine />
    </>
  );
}
