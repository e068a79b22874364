// The pickers that bind the settings controls to settings: microphone, speech language, and the
// Home page's note template.
import { useEffect, useRef, useState } from "react";
import { useNamedValue } from "../lib/NamedValue";
import { FileText } from "lucide-react";
import { invoke, listen } from "../lib/bridge";
import { useStore } from "../lib/store";
import { rememberChosenTemplate, type Template } from "../notes/templates";
import { templates } from "../notes/page_pipeline";
import { companion, settings } from "../stores/page_stores";
import { ResetButton, SelectMenu, SettingRow, Spinner, type DescriptionMode } from "./controls";
import { DEFAULT_TEMPLATE, homeTemplateOptions } from "./rules";

export const LANGUAGES: [string, string][] = [
  ["auto", "Auto Detect"], ["en", "English"], ["zh", "Chinese"], ["de", "German"], ["es", "Spanish"],
  ["ru", "Russian"], ["ko", "Korean"], ["fr", "French"], ["ja", "Japanese"], ["pt", "Portuguese"],
  ["tr", "Turkish"], ["pl", "Polish"], ["ca", "Catalan"], ["nl", "Dutch"], ["ar", "Arabic"],
  ["sv", "Swedish"], ["it", "Italian"], ["id", "Indonesian"], ["hi", "Hindi"], ["fi", "Finnish"],
  ["vi", "Vietnamese"], ["he", "Hebrew"], ["uk", "Ukrainian"], ["el", "Greek"], ["ms", "Malay"],
  ["cs", "Czech"], ["ro", "Romanian"], ["da", "Danish"], ["hu", "Hungarian"], ["ta", "Tamil"],
  ["no", "Norwegian"], ["th", "Thai"], ["ur", "Urdu"], ["hr", "Croatian"], ["bg", "Bulgarian"],
  ["lt", "Lithuanian"], ["la", "Latin"], ["mi", "Maori"], ["ml", "Malayalam"], ["cy", "Welsh"],
  ["sk", "Slovak"], ["te", "Telugu"], ["fa", "Persian"], ["lv", "Latvian"], ["bn", "Bengali"],
  ["sr", "Serbian"], ["az", "Azerbaijani"], ["sl", "Slovenian"], ["kn", "Kannada"], ["et", "Estonian"],
  ["mk", "Macedonian"], ["br", "Breton"],
];

export const LOCKED_LANGUAGE_MODEL = "parakeet-tdt-0.6b-v3";

export function MicrophonePicker({ descriptionMode = "inline", grouped = true }: { descriptionMode?: DescriptionMode; grouped?: boolean }) {
  const state = useStore(settings.store, (s) => s);
  const stored = state.settings?.selected_microphone;
  const selected = stored === "default" ? "Default" : typeof stored === "string" && stored ? stored : "Default";
  const updating = Boolean(state.isUpdating.selected_microphone);
  const empty = state.audioDevices.length === 0;
  return (
    <SettingRow title="Microphone" description="Select your preferred microphone device" descriptionMode={descriptionMode} grouped={grouped}>
      <div className="control-with-reset">
        <SelectMenu
          options={state.audioDevices.map((d) => ({ value: d.name, label: d.name }))}
          selectedValue={selected}
          placeholder={state.isLoading || empty ? "Loading..." : "Select microphone..."}
          disabled={updating || state.isLoading || empty}
          onRefresh={() => void settings.refreshAudioDevices()}
          onSelect={(v) => void settings.updateSetting("selected_microphone", v)}
        />
        <ResetButton disabled={updating || state.isLoading} onClick={() => void settings.updateSetting("selected_microphone", "Default")} />
      </div>
    </SettingRow>
  );
}

export function LanguagePicker({ descriptionMode = "inline", grouped = true }: { descriptionMode?: DescriptionMode; grouped?: boolean }) {
  const named = useNamedValue("Language");
  const stored = useStore(settings.store, (s) => s.settings?.selected_language);
  const updating = useStore(settings.store, (s) => Boolean(s.isUpdating.selected_language));
  const [model, setModel] = useState("");
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const root = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let live = true;
    const read = () => invoke<string>("get_current_model").then((m) => live && setModel(m ?? ""), () => undefined);
    void read();
    let off: (() => void) | undefined;
    listen("model-state-changed", () => void read()).then((u) => (live ? (off = u) : u()), () => undefined);
    return () => {
      live = false;
      off?.();
    };
  }, []);

  useEffect(() => {
    if (!open) return;
    const press = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) {
        setOpen(false);
        setSearch("");
      }
    };
    window.addEventListener("mousedown", press);
    return () => window.removeEventListener("mousedown", press);
  }, [open]);

  const locked = model === LOCKED_LANGUAGE_MODEL;
  const value = typeof stored === "string" ? stored : "auto";
  const shownLabel = locked ? "Auto" : LANGUAGES.find(([v]) => v === value)?.[1] ?? "Auto";
  const matches = LANGUAGES.filter(([, l]) => l.toLowerCase().includes(search.toLowerCase()));
  const choose = (v: string) => {
    void settings.updateSetting("selected_language", v);
    setOpen(false);
    setSearch("");
  };
  return (
    <SettingRow
      title="Language"
      descriptionMode={descriptionMode}
      grouped={grouped}
      description={
        locked
          ? "Quillharbor model automatically detects the language. No manual selection is needed."
          : "Select the language for speech recognition. Auto will automatically determine the language, while selecting a specific language can improve accuracy for that language."
      }
    >
      <div className="control-with-reset language-picker" ref={root}>
        <button
          type="button"
          className="qh-select"
          aria-labelledby={named.labelledBy}
          aria-expanded={open}
          disabled={locked || updating}
          onClick={() => setOpen((o) => !o)}
        >
          {named.purpose}
          <span id={named.valueId}>{shownLabel}</span>
        </button>
        {updating && <Spinner />}
        <ResetButton disabled={updating || locked} onClick={() => void settings.resetSetting("selected_language")} />
        {open && (
          <div className="qh-select-menu language-menu">
            <input
              className="qh-select-search"
              autoFocus
              placeholder="Search languages..."
              aria-label="Search languages..."
              value={search}
              onChange={(e) => setSearch(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter" && matches[0]) choose(matches[0][0]);
                if (e.key === "Escape") {
                  setOpen(false);
                  setSearch("");
                }
              }}
            />
            {matches.length === 0 ? (
              <p className="qh-select-empty">No languages found</p>
            ) : (
              matches.map(([v, l]) => (
                <button key={v} type="button" className={v === value ? "qh-option current" : "qh-option"} onClick={() => choose(v)}>
                  {l}
                </button>
              ))
            )}
          </div>
        )}
      </div>
    </SettingRow>
  );
}

// The template picker of Home and of a note's "Generate note": the user's, the default and the
// public templates by name, searchable. `value` is the chosen template's name.
export function TemplatePicker({
  value,
  label,
  onSelect,
  disabled = false,
  title,
  className = "",
}: {
  value: string;
  label: string;
  onSelect: (name: string, template: Template) => void;
  disabled?: boolean;
  title?: string;
  className?: string;
}) {
  const lists = useStore(templates.store, (s) => s);
  const options = homeTemplateOptions(lists);
  const wanted = value.trim().toLowerCase();
  const selected = options.find((o) => o.value.trim().toLowerCase() === wanted)?.value ?? value;
  const placeholder = lists.loading ? "Loading templates…" : lists.error && options.length === 0 ? "Templates unavailable" : `${value} (unavailable)`;
  return (
    <div className={`home-template-picker ${className}`.trim()} title={title}>
      <FileText size={15} aria-hidden="true" />
      <SelectMenu
        variant="template"
        searchable
        label={label}
        options={options}
        selectedValue={selected}
        placeholder={placeholder}
        disabled={disabled || lists.loading || options.length === 0}
        onSelect={(v) => {
          const chosen = options.find((o) => o.value === v);
          if (chosen) onSelect(v, chosen.template);
        }}
      />
    </div>
  );
}

export function HomeTemplatePicker({ disabled = false }: { disabled?: boolean }) {
  const enabled = useStore(settings.store, (s) => s.settings?.ai_scribe_enabled !== false);
  const current = useStore(settings.store, (s) => (s.settings?.ai_scribe_default_template as string) || DEFAULT_TEMPLATE);
  if (!enabled) return null;
  return (
    <TemplatePicker
      value={current}
      label="Recording template"
      disabled={disabled}
      title={disabled ? "Finish this visit to change the template." : undefined}
      onSelect={(name, template) => {
        rememberChosenTemplate(template);
        void companion.send("change_ai_scribe_default_template_setting", { template: name });
      }}
    />
  );
}
