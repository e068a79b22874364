// "Help & shortcuts": what the modes do, the road from the EMR to a finished note, the shortcut,
// and short answers.
import { AppWindow, ArrowRight } from "lucide-react";
import { onMacOS } from "../lib/platform";
import { useStore } from "../lib/store";
import type { WorkspacePageProps } from "../main/page_props";
import { companion, settings } from "../stores/page_stores";
import { shortcutText } from "./practice";
import "./theme.css";

function useShortcut(forHelp: boolean): string {
  const bindings = useStore(settings.store, (s) => s.settings?.bindings) as Record<string, { current_binding?: string }> | undefined;
  return shortcutText(bindings?.transcribe?.current_binding, navigator.userAgent.toLowerCase().includes("mac"), forHelp);
}

export function HelpPage({ onTryWalkthrough, onManagePermissions }: { onTryWalkthrough: () => void; onManagePermissions: () => void }) {
  const shortcut = useShortcut(true);
  const bold = <strong>{shortcut}</strong>;
  return (
    <div className="help-page">
      <header className="page-header">
        <p className="eyebrow">YOUR EVERYDAY DICTATION SIDEKICK</p>
        <h1>Stay in the conversation.</h1>
        <p className="page-description">Use Quillharbor from your EMR. The small pill shows real audio activity; its controls open beside it when you need them.</p>
      </header>
      <div className="help-actions">
        <button type="button" className="primary-button" onClick={onTryWalkthrough}>
          Try the walkthrough <ArrowRight size={14} aria-hidden="true" />
        </button>
        <button type="button" className="secondary-button" onClick={() => void companion.send("set_overlay_visibility", { visibility: "always" })}>
          <AppWindow size={14} aria-hidden="true" /> Show Overlay
        </button>
      </div>
      <div className="mode-panels">
        <section>
          <h2>AI Scribe</h2>
          <p>Record a visit or conversation. When you finish, Quillharbor transcribes it and creates a structured note using your selected template.</p>
          <small>Best for consultations, follow-ups, and clinical notes.</small>
        </section>
        <section>
          <h2>Dictation</h2>
          <p>Speak the words you want written. Finish to insert the transcription into the text field you selected—without converting it into a clinical note.</p>
          <small>Best for short entries, messages, and filling individual EMR fields.</small>
        </section>
      </div>
      <h2>From your EMR to a finished note</h2>
      <ol className="help-steps">
        <li>
          <h3>Choose a mode</h3>
          <p>Switch AI Scribe / Dictation on Home or the idle Overlay. For AI Scribe, pick the note template in Recording template, beside the microphone on Home (the same choice as AI Note Template in Settings). Turn on call audio for a video visit; leave it off for an in-person visit.</p>
        </li>
        <li>
          <h3>Select the field, then record</h3>
          <p>
            Click the destination text field in your EMR. Press {bold} or hover over the logo and click Record on the Overlay. Its controls keep your external field as the
            destination.
          </p>
        </li>
        <li>
          <h3>Pause whenever you need</h3>
          <p>
            Pause stops new microphone and call-audio capture. Your visit, template, transcript, and destination stay together. Resume continues that same visit; paused
            time does not count toward the recording timer.
          </p>
        </li>
        <li>
          <h3>Finish and insert</h3>
          <p>
            Finish ends the visit, even if paused. AI Scribe prepares your note; Dictation prepares your words. External recordings insert into the original field when it
            is still available. Starting from Home instead saves the result in My notes.
          </p>
        </li>
      </ol>
      <div className="help-callout">
        <p>Your shortcut: {bold}</p>
        <p>
          With toggle recording: press to start, press again to finish. While paused, press to resume. In push-to-talk mode, hold to record and release to finish;
          releasing while paused keeps the visit paused.
        </p>
      </div>
      <h2>A few useful details</h2>
      <div className="help-faq">
        <details>
          <summary>What do the Overlay messages mean?</summary>
          <p>
            <strong>Recording</strong> means audio is being captured. <strong>Paused</strong> means the same visit is waiting. <strong>Transcribing / Preparing note</strong>{" "}
            means your result is being processed. <strong>Inserted</strong> means insertion was verified; <strong>Insertion requested</strong> means the field could not
            confirm it. <strong>Ready to insert</strong> means your result is prepared for insertion into your text field.
          </p>
        </details>
        <details>
          <summary>My field closed or the result wasn’t inserted</summary>
          <p>Your note is ready — select your text field and insert it with your usual shortcut. Use Copy Last Scribe in the tray to retrieve the last completed result.</p>
        </details>
        <details>
          <summary>Hide, move, or bring back the Overlay</summary>
          <p>
            The pill starts near the right edge, a quarter-screen above the bottom. Drag it anywhere; its position is remembered. Hover to open controls, and move away to
            close the panel—recording continues. Audio waves indicate real input while recording and stop when paused. Use Show Overlay in the tray, Help, or Home to
            restore it. Settings → Appearance has visibility and Reset position controls.
          </p>
        </details>
        <details>
          <summary>Finish, pause, and discard are different</summary>
          <p>
            Pause keeps the visit open. Finish processes it. Discard current recording in the Overlay menu cancels it. Finish or discard an active visit before quitting or
            changing recording modes.
          </p>
        </details>
        <details>
          <summary>Microphone, call audio, and permissions</summary>
          <p>
            Microphone captures your voice and people in the room. Call audio adds the other side of a video call — it records audio only, never your screen
            {onMacOS() ? ", and requires macOS 14.2 or later. Accessibility enables insertion into other apps." : "."}
          </p>
          <button type="button" className="secondary-button" onClick={onManagePermissions}>
            Manage permissions
          </button>
        </details>
        <details>
          <summary>Advanced live insertion</summary>
          <p>
            Quick-mode Dictation uses insertion after finishing. Advanced live insertion, if enabled in Settings, inserts words progressively. Previously captured speech may
            finish processing after you pause; new paused audio is not captured.
          </p>
        </details>
      </div>
    </div>
  );
}

// The Help section of the workspace; the workspace opens the walkthrough (not during a visit).
export function HelpSection({ openWalkthrough, openSetup }: WorkspacePageProps) {
  return (
    <section data-section="help">
      <HelpPage onTryWalkthrough={openWalkthrough} onManagePermissions={openSetup} />
    </section>
  );
}
