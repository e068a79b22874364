// The page's store instances over the core, the identity provider and the cloud database.
import { invoke, listen } from "../lib/bridge";
import { storeGet } from "../lib/facilities";
import { webApi, webApiUrl } from "../cloud/config";
import { identity } from "../cloud/identity";
import { cloudDatabase } from "../cloud/database/shared";
import { layout } from "../cloud/database/layout";
import { createSettingsStore } from "./ui_settings_store";
import { createCompanionStore } from "./companion_store";

const SYNCED_USER_KEY = "quillharbor-dictation-sync-user";

export const settings = createSettingsStore({
  invoke: (command, args) => invoke(command, args ?? {}),
  readStoredSettings: () => storeGet<Record<string, unknown>>("settings_store.json", "settings"),
  currentUid: () => identity().currentUser?.uid ?? null,
  writeUserDocument: (uid, fields) => cloudDatabase().updateDoc(layout.user(uid), fields),
  async fetchDictationSettings(uid) {
    const user = identity().currentUser;
    if (!user || user.uid !== uid) return null;
    const token = await user.getIdToken();
    const response = await fetch(webApiUrl(webApi.dictationSettings), {
      headers: { Authorization: `Bearer ${token}`, Accept: "application/json" },
    });
    if (!response.ok) return null;
    return (await response.json()) as Record<string, unknown>;
  },
  syncedUser: {
    get: () => localStorage.getItem(SYNCED_USER_KEY),
    set: (uid) => localStorage.setItem(SYNCED_USER_KEY, uid),
  },
});

export const companion = createCompanionStore({
  invoke: (command, args) => invoke(command, args ?? {}),
  listen: (event, handler) => listen(event, (m) => handler(m.payload as never)),
  settingsChanged: (record) => settings.replaceSettings(record),
  currentSettings: () => settings.store.get().settings,
});
