// The "Settings" section of the main page: the user's settings in tabs, each control bound to a
// setting of the settings mirror or to a command of its own.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { Check, Mic, NotebookPen, ShieldCheck } from "lucide-react";
import "./theme.css";
import { invoke } from "../lib/bridge";
import { appVersion, openUrl, writeClipboardText } from "../lib/facilities";
import { onMacOS } from "../lib/platform";
import { useStore } from "../lib/store";
import { webAppBase } from "../cloud/config";
import { rememberChosenTemplate } from "../notes/templates";
import { templates } from "../notes/page_pipeline";
import { auth } from "../stores/account";
import { isVisitActive } from "../stores/companion_store";
import { companion, settings } from "../stores/page_stores";
import { enableCallAudio } from "../recording/call_audio";
import type { DictationMacro } from "../stores/ui_settings_store";
import type { WorkspacePageProps } from "../main/page_props";
import { SelectMenu, SettingRow, SettingsGroup, SettingToggle, Spinner } from "./controls";
import { ModelPicker } from "./ModelPicker";
import { LanguagePicker, MicrophonePicker } from "./pickers";
import { PrivacyTab } from "./PrivacyTab";
import {
  addMacro,
  addWords,
  BUSY_TABS,
  canAddWords,
  CLEANUP_STYLES,
  DEFAULT_TEMPLATE,
  settingsTabs,
  shownOverlayPosition,
  shownOverlayVisibility,
  SPECIALTIES,
  tabForKey,
  templateOptions,
  unloadOptions,
  type Tab,
} from "./rules";
import { ShortcutRow } from "./ShortcutRow";
import { UpdateControl } from "./UpdateControl";

export type SettingsTab = Tab;

const useSetting = (key: string) => useStore(settings.store, (s) => s.settings?.[key]);
const useUpdating = (key: string) => useStore(settings.store, (s) => Boolean(s.isUpdating[key]));

function BoundToggle({ setting, label, description, absent = false }: { setting: string; label: string; description: string; absent?: boolean }) {
  const value = useSetting(setting);
  const updating = useUpdating(setting);
  return (
    <SettingToggle
      label={label}
      description={description}
      checked={typeof value === "boolean" ? value : absent}
      isUpdating={updating}
      onChange={(on) => void settings.updateSetting(setting, on)}
    />
  );
}

function RadioGroup({ name, options, selected, disabled, onSelect }: { name: string; options: [string, string][]; selected: string | null; disabled: boolean; onSelect: (v: string) => void }) {
  return (
    <div role="radiogroup" aria-label={name} className="radio-buttons">
      {options.map(([value, label]) => (
        <button
          key={value}
          type="button"
          role="radio"
          aria-checked={selected === value}
          className={selected === value ? "primary-button" : "secondary-button"}
          disabled={disabled}
          onClick={() => onSelect(value)}
        >
          {label}
        </button>
      ))}
    </div>
  );
}

function DictationRows() {
  const live = useSetting("streaming_mode_enabled") === true;
  const mode = useSetting("dictation_mode");
  const style = typeof mode === "string" ? mode : "smart";
  const known = CLEANUP_STYLES.find(([v]) => v === style);
  return (
    <>
      <SettingRow
        title="Dictation Delivery"
        description={
          live
            ? "Streams word-by-word as you speak, then polishes on stop."
            : "Records and inserts cleaned text when you stop (recommended for Smart cleanup & Highlight + Speak)."
        }
      >
        <RadioGroup
          name="Dictation delivery mode"
          options={[
            ["paste", "Paste"],
            ["live", "Live"],
          ]}
          selected={live ? "live" : "paste"}
          disabled={useUpdating("streaming_mode_enabled")}
          onSelect={(v) => void settings.updateSetting("streaming_mode_enabled", v === "live")}
        />
      </SettingRow>
      <SettingRow title="Dictation Cleanup Style" description={(known ?? CLEANUP_STYLES[0])[2]}>
        <RadioGroup
          name="Dictation cleanup style"
          options={CLEANUP_STYLES.map(([v, l]) => [v, l])}
          selected={known ? style : null}
          disabled={useUpdating("dictation_mode")}
          onSelect={(v) => void settings.updateSetting("dictation_mode", v)}
        />
      </SettingRow>
    </>
  );
}

function CallAudioToggle() {
  const on = useSetting("system_audio_enabled") === true;
  const updating = useUpdating("system_audio_enabled");
  const [error, setError] = useState<string | null>(null);
  const change = async (value: boolean) => {
    setError(null);
    try {
      if (!value) return await settings.updateSetting("system_audio_enabled", false);
      const refusal = await enableCallAudio({
        available: () => invoke<boolean>("is_system_audio_available"),
        requestAccess: () => invoke<boolean>("request_system_audio_permission"),
        turnOn: () => settings.updateSetting("system_audio_enabled", true),
      });
      if (refusal === "unavailable") {
        setError(
          onMacOS()
            ? "Call audio requires macOS 14.2 or later. Microphone recording is still available."
            : "Call audio is unavailable on this device. Microphone recording is still available.",
        );
      } else if (refusal === "not-granted") {
        setError("Call audio access was not granted. You can enable it anytime in Settings.");
      }
    } catch {
      setError("Couldn’t change call audio. Please try again.");
    }
  };
  return (
    <>
      <SettingToggle
        label="Record call audio"
        description={`Include the other person in video calls, alongside your microphone. Captures audio only, never your screen.${onMacOS() ? " Requires macOS 14.2 or later." : ""}`}
        checked={on}
        isUpdating={updating}
        onChange={(v) => void change(v)}
      />
      {error && (
        <p className="inline-error row-error" role="alert">
          {error}
        </p>
      )}
    </>
  );
}

function TemplateRow() {
  const lists = useStore(templates.store, (s) => s);
  const current = (useSetting("ai_scribe_default_template") as string) || DEFAULT_TEMPLATE;
  const updating = useUpdating("ai_scribe_default_template");
  const options = templateOptions(lists);
  return (
    <SettingRow title="AI Note Template" description="Choose which type of medical note to automatically generate when you record">
      <SelectMenu
        variant="template"
        searchable
        options={options}
        selectedValue={current}
        placeholder={lists.loading ? "Loading templates..." : "Select template..."}
        disabled={updating || lists.loading}
        onSelect={(v) => {
          const chosen = options.find((o) => o.value === v);
          if (chosen) rememberChosenTemplate(chosen.template);
          void settings.updateSetting("ai_scribe_default_template", v);
        }}
      />
      {lists.loading && <span className="row-note">Loading...</span>}
      {!lists.loading && lists.error && (
        <span className="row-note" title="Error loading templates">
          Templates unavailable
        </span>
      )}
    </SettingRow>
  );
}

function ModeCards() {
  const scribe = useSetting("ai_scribe_enabled") !== false;
  const updating = useUpdating("ai_scribe_enabled");
  const card = (value: boolean, label: string, icon: ReactNode) => {
    const selected = scribe === value;
    return (
      <button
        type="button"
        className={selected ? "mode-card selected" : "mode-card"}
        aria-pressed={selected}
        disabled={updating}
        onClick={() => !selected && void settings.updateSetting("ai_scribe_enabled", value)}
      >
        {icon} {label}
        {updating ? <Spinner /> : selected && <Check className="check" size={14} aria-hidden="true" />}
      </button>
    );
  };
  return (
    <div className="mode-cards-row">
      <div className="mode-cards">
        {card(false, "Dictation", <Mic size={15} aria-hidden="true" />)}
        {card(true, "AI Scribe", <NotebookPen size={15} aria-hidden="true" />)}
      </div>
      <p className="setting-description">
        {scribe ? "Turn conversations into structured clinical notes using your chosen template." : "Transcribe and insert your words exactly as spoken."}
      </p>
    </div>
  );
}

function VocabularyRows() {
  const specialty = useSetting("medical_specialty");
  const updating = useUpdating("medical_specialty");
  return (
    <>
      <SettingRow
        title="Medical vocabulary"
        description="Common medications and specialty terms guide local English recognition. Select English as the transcription language to enable this dictionary. Changes apply to the next recording."
      >
        <SelectMenu
          label="Medical specialty"
          searchable
          options={SPECIALTIES.map(([value, label]) => ({ value, label }))}
          selectedValue={typeof specialty === "string" ? specialty : "general"}
          disabled={updating}
          onSelect={(v) => void settings.updateSetting("medical_specialty", v)}
        />
      </SettingRow>
      <DictionaryRow />
    </>
  );
}

function DictionaryRow() {
  const raw = useSetting("custom_words");
  const words = Array.isArray(raw) ? (raw as string[]) : [];
  const updating = useUpdating("custom_words");
  const [text, setText] = useState("");
  // Enter takes the valid pieces even when the button is off for one invalid piece.
  const add = () => {
    if (updating) return;
    const next = addWords(words, text);
    if (next) {
      void settings.updateSetting("custom_words", next);
      setText("");
    }
  };
  return (
    <SettingRow
      title="Medical Dictionary"
      layout="stacked"
      description="Add drug names, diagnoses, or phrases synced across your Quillharbor apps. Separate multiple entries with commas."
    >
      <div className="dictionary">
        <div className="dictionary-add">
          <input
            aria-label="Add a custom word"
            placeholder="e.g. Adalimumab, Secukinumab"
            value={text}
            disabled={updating}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => e.key === "Enter" && add()}
          />
          <button type="button" className="secondary-button" disabled={!canAddWords(text, words.length, updating)} onClick={add}>
            Add
          </button>
        </div>
        <div className="word-chips">
          {words.map((w) => (
            <button
              key={w}
              type="button"
              className="word-chip"
              aria-label={`Remove ${w}`}
              disabled={updating}
              onClick={() => void settings.updateSetting("custom_words", words.filter((x) => x !== w))}
            >
              {w} ×
            </button>
          ))}
        </div>
      </div>
    </SettingRow>
  );
}

function MacrosRow() {
  const raw = useSetting("dictation_macros");
  const macros = Array.isArray(raw) ? (raw as DictationMacro[]) : [];
  const updating = useUpdating("dictation_macros");
  const [open, setOpen] = useState(false);
  const [say, setSay] = useState("");
  const [inserts, setInserts] = useState("");
  const store = (list: DictationMacro[]) => void settings.updateSetting("dictation_macros", list);
  const add = () => {
    if (updating || !say.trim() || !inserts.trim()) return;
    const next = addMacro(macros, say, inserts, Date.now());
    if (!next) return;
    store(next);
    setSay("");
    setInserts("");
  };
  return (
    <SettingRow title="Voice Macros" layout="stacked" description="Spoken shortcuts and punctuation commands synced across your Quillharbor apps.">
      <button type="button" className="secondary-button" onClick={() => setOpen((o) => !o)}>
        {open ? "Hide" : `Manage (${macros.filter((m) => m.enabled).length})`}
      </button>
      {open && (
        <div className="macro-editor">
          <div className="macro-add">
            <input placeholder="Say (e.g. normal exam)" aria-label="Say (e.g. normal exam)" value={say} disabled={updating} onChange={(e) => setSay(e.target.value)} />
            <input
              placeholder="Inserts text..."
              aria-label="Inserts text..."
              value={inserts}
              disabled={updating}
              onChange={(e) => setInserts(e.target.value)}
              onKeyDown={(e) => e.key === "Enter" && add()}
            />
            <button type="button" className="secondary-button" disabled={updating || !say.trim() || !inserts.trim()} onClick={add}>
              Add
            </button>
          </div>
          <ul className="macro-list">
            {macros.map((m) => (
              <li key={m.id}>
                <input
                  type="checkbox"
                  aria-label={`Enable ${m.trigger}`}
                  checked={m.enabled}
                  disabled={updating}
                  onChange={() => store(macros.map((x) => (x.id === m.id ? { ...x, enabled: !x.enabled } : x)))}
                />
                <span>“{m.trigger}”</span> <span>→ {m.replacement.replace(/\r?\n/g, "↵")}</span>
                {!m.id.startsWith("builtin-") && (
                  <button type="button" className="icon-button" aria-label={`Delete ${m.trigger}`} disabled={updating} onClick={() => store(macros.filter((x) => x.id !== m.id))}>
                    ×
                  </button>
                )}
              </li>
            ))}
          </ul>
        </div>
      )}
    </SettingRow>
  );
}

function RecordingTab({ onOpenSetup }: { onOpenSetup: () => void }) {
  const scribe = useSetting("ai_scribe_enabled") !== false;
  return (
    <>
      <div className="callout">
        <ShieldCheck size={18} aria-hidden="true" />
        <div>
          <strong>Permissions &amp; setup</strong>
          <p>Microphone, call audio, and inserting into other apps.</p>
        </div>
        <button type="button" className="secondary-button" onClick={onOpenSetup}>
          Manage
        </button>
      </div>
      <SettingsGroup title="Recording Mode">
        <ModeCards />
        {scribe ? (
          <>
            <TemplateRow />
            <CallAudioToggle />
            <BoundToggle
              setting="rich_text_enabled"
              absent
              label="Formatted text insertion"
              description="Insert notes with bold text, headings, and lists. Turn off to insert plain text into your EMR."
            />
          </>
        ) : (
          <DictationRows />
        )}
      </SettingsGroup>
      <SettingsGroup title="Audio & Recording">
        <MicrophonePicker />
        <ShortcutRow />
        <BoundToggle setting="audio_feedback" label="Audio Feedback" description="Play sound when recording starts and stops" />
      </SettingsGroup>
      <SettingsGroup title="Transcription">
        <LanguagePicker />
        <VocabularyRows />
        <MacrosRow />
      </SettingsGroup>
    </>
  );
}

function AppearanceTab() {
  const [compact, setCompact] = useState(() => localStorage.getItem("quillharbor-compact") === "true");
  const all = useStore(settings.store, (s) => s.settings ?? {});
  return (
    <SettingsGroup>
      <SettingRow title="Charcoal" description="Neutral charcoal, soft gray, and Quillharbor red.">
        <div className="theme-preview" role="img" aria-label="Charcoal theme selected">
          <span className="swatch" />
          <span className="dots">
            <i />
            <i />
            <i />
          </span>
          <Check className="check" size={14} aria-hidden="true" />
        </div>
      </SettingRow>
      <SettingToggle
        label="Compact note list"
        description="Fit more notes on your screen."
        checked={compact}
        onChange={(on) => {
          const text = on ? "true" : "false";
          localStorage.setItem("quillharbor-compact", text);
          document.documentElement.dataset.compact = text;
          setCompact(on);
        }}
      />
      <SettingRow title="Overlay visibility" description="A small pill with recording activity. Hover to reveal controls.">
        <SelectMenu
          options={[
            { value: "always", label: "Always visible" },
            { value: "recording_only", label: "While recording" },
            { value: "hidden", label: "Hidden" },
          ]}
          selectedValue={shownOverlayVisibility(all)}
          disabled={Boolean(settings.store.get().isUpdating.overlay_visibility)}
          onSelect={(v) => void settings.updateSetting("overlay_visibility", v)}
        />
      </SettingRow>
      <SettingRow title="Overlay position" description="Defaults to the right edge, a quarter-screen above the bottom. Drag the pill to move it.">
        <div className="control-with-reset">
          <SelectMenu
            options={[
              { value: "bottom", label: "Right side (default)" },
              { value: "top", label: "Top" },
            ]}
            selectedValue={shownOverlayPosition(all)}
            onSelect={(v) => void settings.updateSetting("overlay_position", v)}
          />
          <button
            type="button"
            className="icon-button"
            title="Reset Overlay position"
            aria-label="Reset Overlay position"
            onClick={() => void companion.send("change_overlay_position_setting", { position: "bottom" })}
          >
            ↺
          </button>
        </div>
      </SettingRow>
    </SettingsGroup>
  );
}

function SignOutButton({ visitActive }: { visitActive: boolean }) {
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  return (
    <div className="sign-out">
      {error && (
        <p className="inline-error" role="alert">
          {error}
        </p>
      )}
      <button
        type="button"
        className="secondary-button"
        disabled={running || visitActive}
        title={visitActive ? "Finish the current visit before signing out" : undefined}
        onClick={() => {
          setError(null);
          setRunning(true);
          auth
            .logout()
            .catch(() => setError("Couldn’t sign out. Try again."))
            .finally(() => setRunning(false));
        }}
      >
        {running ? "Signing out…" : "Sign out"}
      </button>
    </div>
  );
}

function AccountTab({ onPrivacy, visitActive }: { onPrivacy: () => void; visitActive: boolean }) {
  const user = useStore(auth.store, (s) => s.user);
  const [version, setVersion] = useState("0.6.1");
  const [linkError, setLinkError] = useState<string | null>(null);
  const [linkStatus, setLinkStatus] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    appVersion().then((v) => live && setVersion(v), () => undefined);
    return () => {
      live = false;
    };
  }, []);
  return (
    <>
      <div className="account-head">
        <h2>Your account</h2>
        <p>{user?.email}</p>
        <button
          type="button"
          className="secondary-button"
          onClick={() => {
            const host = new URL(webAppBase).host;
            setLinkError(null);
            setLinkStatus("Opening your browser…");
            openUrl(webAppBase).then(
              () => setLinkStatus(`Opened ${host} in your browser.`),
              () => {
                setLinkStatus(null);
                setLinkError(`Couldn’t open your browser. Please visit ${host}.`);
              },
            );
          }}
        >
          Manage account on Quillharbor <span aria-hidden="true">↗</span>
        </button>
        {linkError && (
          <p className="inline-error" role="alert">
            {linkError}
          </p>
        )}
        {linkStatus && (
          <p className="hint" role="status">
            {linkStatus}
          </p>
        )}
      </div>
      <SettingsGroup>
        <SettingRow title="App updates" description={`Quillharbor ${version}`}>
          <UpdateControl visitActive={visitActive} />
        </SettingRow>
        <SettingRow title="Privacy & storage" description="Manage offline processing and local notes.">
          <button type="button" className="secondary-button" onClick={onPrivacy}>
            Manage privacy
          </button>
        </SettingRow>
        {user && (
          <SettingRow
            title="Sign out"
            description={visitActive ? "Finish the current visit before signing out." : "Sign out of this account on this device."}
          >
            <SignOutButton visitActive={visitActive} />
          </SettingRow>
        )}
      </SettingsGroup>
    </>
  );
}

function UnloadRow() {
  const debug = useSetting("debug_mode") === true;
  const value = useSetting("model_unload_timeout");
  return (
    <SettingRow title="Unload Model" description="Automatically free GPU/CPU memory when the model hasn't been used for the specified time">
      <SelectMenu
        options={unloadOptions(debug).map(([v, l]) => ({ value: v, label: l }))}
        selectedValue={typeof value === "string" ? value : "never"}
        onSelect={(v) => {
          invoke("set_model_unload_timeout", { timeout: v }).then(
            () => {
              const current = settings.store.get().settings;
              if (current) settings.store.set({ settings: { ...current, model_unload_timeout: v } });
            },
            () => undefined,
          );
        }}
      />
    </SettingRow>
  );
}

function AdvancedTab() {
  return (
    <>
      <SettingsGroup title="Advanced">
        <BoundToggle setting="start_hidden" label="Start Hidden" description="Launch to system tray without opening the window." />
        <BoundToggle
          setting="compatibility_paste_enabled"
          label="Compatibility insertion"
          description="Insert into the focused field in Citrix or Remote Desktop when exact field detection is unavailable."
        />
        <UnloadRow />
        <VocabularyRows />
      </SettingsGroup>
      <SettingsGroup title="Streaming Transcription">
        <DictationRows />
      </SettingsGroup>
      <SettingsGroup title="Transcription engine">
        <SettingRow title="Model" description="The engine that turns your speech into text.">
          <ModelPicker />
        </SettingRow>
      </SettingsGroup>
    </>
  );
}

function DebugTab() {
  const [path, setPath] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    let live = true;
    invoke<string>("get_app_dir_path").then(
      (p) => live && setPath(p ?? ""),
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
  }, []);
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(t);
  }, [copied]);
  const copy = async () => {
    const text = path ?? "";
    try {
      await writeClipboardText(text);
    } catch {
      try {
        await navigator.clipboard.writeText(text);
      } catch {
        return;
      }
    }
    setCopied(true);
  };
  return (
    <SettingsGroup title="Debug">
      <SettingRow title="App Data Directory" descriptionMode="tooltip" layout="stacked" description="Main directory where application data, settings, and models are stored">
        {failed ? (
          <p className="inline-error">Error loading app directory: Failed to load app directory</p>
        ) : path === null ? (
          <span className="placeholder pulse" />
        ) : (
          <div className="path-box">
            <code>{path || "Not available"}</code>
            <button type="button" className="secondary-button" onClick={() => void copy()}>
              {copied ? <Check size={14} aria-label="Copied" /> : "Copy"}
            </button>
          </div>
        )}
      </SettingRow>
    </SettingsGroup>
  );
}

function BuildInformation() {
  const [build, setBuild] = useState<{ version: string; buildId: string; executable: string } | null>(null);
  useEffect(() => {
    let live = true;
    invoke<{ version: string; buildId: string; executable: string }>("get_build_identity").then((b) => live && setBuild(b), () => undefined);
    return () => {
      live = false;
    };
  }, []);
  if (!build) return null;
  return (
    <details className="build-information">
      <summary>Quillharbor {build.version} · Build information</summary>
      <div>{build.buildId}</div>
      <div>{build.executable}</div>
    </details>
  );
}

export function SettingsPage({
  onOpenSetup,
  initialTab = "recording",
  recordingBusy,
}: {
  onOpenSetup: () => void;
  initialTab?: SettingsTab;
  recordingBusy?: boolean;
}) {
  const debug = useSetting("debug_mode") === true;
  const snapshot = useStore(companion.store, (s) => s.snapshot);
  const visitActive = isVisitActive(snapshot);
  const busy = recordingBusy ?? visitActive;
  const tabs = settingsTabs(debug);
  const ids = tabs.map(([id]) => id);
  const [tab, setTab] = useState<Tab>(ids.includes(initialTab) ? initialTab : "recording");
  const tabRefs = useRef<Partial<Record<Tab, HTMLButtonElement | null>>>({});
  const root = useRef<HTMLDivElement>(null);
  const current = ids.includes(tab) ? tab : "recording";

  const select = (next: Tab, focus = false) => {
    setTab(next);
    root.current?.closest(".content")?.scrollTo?.(0, 0);
    if (focus) tabRefs.current[next]?.focus();
  };

  let content: ReactNode;
  switch (current) {
    case "recording":
      content = <RecordingTab onOpenSetup={onOpenSetup} />;
      break;
    case "privacy":
      content = <PrivacyTab />;
      break;
    case "appearance":
      content = <AppearanceTab />;
      break;
    case "account":
      content = <AccountTab visitActive={visitActive} onPrivacy={() => select("privacy")} />;
      break;
    case "advanced":
      content = <AdvancedTab />;
      break;
    case "debug":
      content = <DebugTab />;
      break;
  }
  const locked = busy && BUSY_TABS.includes(current);

  return (
    <div className="settings-page" ref={root} data-settings-tab={current}>
      <header className="page-header">
        <p className="eyebrow">MAKE YOURSELF AT HOME</p>
        <h1>Settings</h1>
        <p className="page-description">Your workflow, just the way you like it.</p>
      </header>
      <div role="tablist" aria-label="Settings sections" className="settings-tabs">
        {tabs.map(([id, label]) => (
          <button
            key={id}
            ref={(el) => {
              tabRefs.current[id] = el;
            }}
            type="button"
            role="tab"
            id={`settings-tab-${id}`}
            aria-selected={current === id}
            aria-controls="settings-panel"
            tabIndex={current === id ? 0 : -1}
            onClick={() => select(id)}
            onKeyDown={(e) => {
              const next = tabForKey(ids, current, e.key);
              if (next) {
                e.preventDefault();
                select(next, true);
              }
            }}
          >
            {label}
          </button>
        ))}
      </div>
      <div role="tabpanel" id="settings-panel" aria-labelledby={`settings-tab-${current}`} className="settings-panel">
        {locked && <p className="busy-note">Finish this visit to change recording settings. Pausing keeps the same visit open.</p>}
        <fieldset disabled={locked} className={locked ? "tab-content locked" : "tab-content"}>
          {content}
        </fieldset>
      </div>
      <BuildInformation />
    </div>
  );
}

// The Settings section of the workspace: opened again at the tab the workspace asks for.
export function SettingsSection({ settingsTab, openSetup }: WorkspacePageProps) {
  return (
    <section data-section="settings" data-tab={settingsTab}>
      <SettingsPage key={settingsTab} initialTab={settingsTab} onOpenSetup={openSetup} />
    </section>
  );
}
