// The recording-mode switch: Dictation or AI Scribe.
export function ModeSwitch({
  aiScribe,
  disabled,
  onChange,
}: {
  aiScribe: boolean;
  disabled: boolean;
  onChange: (aiScribe: boolean) => void;
}) {
  return (
    <div
      className="mode-switch"
      role="group"
      aria-label="Recording mode"
      title={disabled ? "Finish this visit to change mode" : "Recording mode"}
    >
      <button type="button" aria-pressed={!aiScribe} disabled={disabled} onClick={() => onChange(false)}>
        Dictation
      </button>
      <button type="button" aria-pressed={aiScribe} disabled={disabled} onClick={() => onChange(true)}>
        AI Scribe
      </button>
    </div>
  );
}
