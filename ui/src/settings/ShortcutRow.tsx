// The settings row of the recording shortcut: loading and empty states, the editor of the first
// binding, and its reset button.
import { useStore } from "../lib/store";
import { settings } from "../stores/page_stores";
import { ResetButton, SettingRow } from "./controls";
import { ShortcutEditor, type ShortcutBinding } from "./ShortcutEditor";
import type { PlatformKind } from "./shortcut_keys";

export function platformKind(userAgent: string): PlatformKind {
  const ua = userAgent.toLowerCase();
  if (ua.includes("win")) return "windows";
  if (ua.includes("mac")) return "macos";
  if (ua.includes("linux")) return "linux";
  return "unknown";
}

const TITLE = "Quillharbor Shortcuts";
const DESCRIPTION = "Configure keyboard shortcuts to trigger speech-to-text recording";

export function ShortcutRow() {
  const loading = useStore(settings.store, (s) => s.isLoading);
  const bindings = useStore(settings.store, (s) => s.settings?.bindings) as Record<string, ShortcutBinding> | undefined;
  const binding = bindings ? Object.values(bindings)[0] : undefined;
  const updating = useStore(settings.store, (s) => (binding ? Boolean(s.isUpdating[`binding_${binding.id}`]) : false));
  if (loading) {
    return (
      <SettingRow title={TITLE} description={DESCRIPTION}>
        <span>Loading shortcuts...</span>
      </SettingRow>
    );
  }
  if (!binding) {
    return (
      <SettingRow title={TITLE} description={DESCRIPTION}>
        <span>No shortcuts configured</span>
      </SettingRow>
    );
  }
  return (
    <SettingRow title="Quillharbor Shortcut" description="Set the keyboard shortcut to start and stop speech-to-text recording">
      <div className="control-with-reset">
        <ShortcutEditor
          binding={binding}
          platform={platformKind(navigator.userAgent)}
          updateBinding={(id, text) => settings.updateBinding(id, text).then(() => true)}
        />
        <ResetButton disabled={updating} onClick={() => void settings.resetBinding(binding.id)} />
      </div>
    </SettingRow>
  );
}
