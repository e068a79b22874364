// Note templates: the user's own, the defaults offered to everybody, and templates other users made
// public; and the lookup the note pipeline uses.
import { createStore } from "../lib/store";
import type { CloudDatabase } from "../cloud/database/types";
import { defaultPromptsQuery, publicTemplatesQuery, userPromptsQuery } from "../cloud/database/layout";
import { decodeNoteDocument } from "./cloud_note_document";

export interface Template {
  id: string;
  name?: string;
  description?: string;
  content?: string;
  group?: string;
  itemType?: string | null;
  useCount?: number;
  created?: string | null;
  updated?: string | null;
}

export interface TemplateLists {
  userPrompts: Template[];
  defaultPrompts: Template[];
  publicPrompts: Template[];
}

const byUse = (list: Template[]) =>
  list
    .map((t, i) => ({ t, i }))
    .sort((a, b) => (b.t.useCount ?? 0) - (a.t.useCount ?? 0) || a.i - b.i)
    .map((x) => x.t);

const CHOICE_KEY = "quillharbor-template-choice";

// The pickers call this when the user chooses a template, so a public template is later found by
// its id (never by a name another account may also use).
export function rememberChosenTemplate(template: Pick<Template, "id" | "name">): void {
  localStorage.setItem(CHOICE_KEY, JSON.stringify({ id: template.id, name: template.name ?? "" }));
}

export function chosenTemplateId(settingName: string): string | null {
  try {
    const choice = JSON.parse(localStorage.getItem(CHOICE_KEY) ?? "null") as { id?: unknown; name?: unknown } | null;
    if (choice && typeof choice.id === "string" && typeof choice.name === "string" &&
        choice.name.trim().toLowerCase() === settingName.trim().toLowerCase()) {
      return choice.id;
    }
  } catch {
    // No remembered choice.
  }
  return null;
}

// The template for the setting: the user's own or a default one by name (the user's first); a
// public one only by the chosen template's id.
export function findTemplate(lists: TemplateLists, settingName: string, chosenId: string | null): Template | null {
  const wanted = settingName.trim().toLowerCase();
  const named = (t: Template) => typeof t.name === "string" && t.name.trim() !== "" && t.name.trim().toLowerCase() === wanted;
  return (
    lists.userPrompts.find(named) ??
    lists.defaultPrompts.find(named) ??
    (chosenId ? lists.publicPrompts.find((t) => t.id === chosenId && named(t)) : undefined) ??
    null
  );
}

export function createTemplateStore(db: () => CloudDatabase) {
  const store = createStore<TemplateLists & { loading: boolean; error: string | null }>({
    userPrompts: [],
    defaultPrompts: [],
    publicPrompts: [],
    loading: false,
    error: null,
  });
  let generation = 0;
  let handles: (() => void)[] = [];

  const close = () => {
    generation++;
    for (const h of handles.splice(0)) {
      try {
        h();
      } catch {
        // Ignored.
      }
    }
  };

  return {
    store,
    subscribe(uid: string | null): () => void {
      if (!uid) {
        store.set({ error: "Not authenticated" });
        return () => undefined;
      }
      close();
      const mine = generation;
      const current = () => mine === generation;
      store.set({ loading: true, error: null, userPrompts: [] });
      const open = (
        spec: Parameters<CloudDatabase["watchQuery"]>[0],
        apply: (docs: { id: string; data: Record<string, unknown> }[]) => Promise<void> | void,
        loadError: string,
        openError: string,
      ) => {
        try {
          handles.push(
            db().watchQuery(
              spec,
              (result) => {
                if (current()) void apply(result.docs.map((d) => ({ id: d.id, data: d.data as Record<string, unknown> })));
              },
              (e) => current() && store.set({ error: (e as Error)?.message || loadError, loading: false }),
            ),
          );
        } catch (e) {
          store.set({ error: (e as Error)?.message || openError });
        }
      };
      open(defaultPromptsQuery(), (docs) => {
        store.set({ defaultPrompts: byUse(docs.map((d) => ({ ...d.data, id: d.id }) as Template)), loading: false });
      }, "Failed to load default prompts", "Failed to subscribe to default prompts");
      open(publicTemplatesQuery(), (docs) => {
        store.set({ publicPrompts: byUse(docs.map((d) => ({ ...d.data, id: (d.data.id as string) ?? d.id }) as Template)) });
      }, "Failed to load public prompts", "Failed to subscribe to public prompts");
      open(userPromptsQuery(uid), async (docs) => {
        const decoded = await Promise.all(
          docs.map(async (d) => {
            if (typeof d.data.encrypted !== "string") return { ...d.data, id: d.id } as Template;
            try {
              const record = await decodeNoteDocument(d.data, uid);
              return { ...record, id: (record.id as string) ?? d.id } as Template;
            } catch {
              return { id: d.id, name: "" };
            }
          }),
        );
        if (current()) store.set({ userPrompts: byUse(decoded), loading: false });
      }, "Failed to load user prompts", "Failed to subscribe to user prompts");
      return () => {
        if (current()) close();
      };
    },
    unsubscribe: close,
    clear() {
      close();
      store.set({ userPrompts: [], defaultPrompts: [], publicPrompts: [], loading: false, error: null });
    },
    getAllTemplates(): Template[] {
      const s = store.get();
      return [...s.userPrompts, ...s.defaultPrompts, ...s.publicPrompts];
    },
    lists(): TemplateLists {
      const { userPrompts, defaultPrompts, publicPrompts } = store.get();
      return { userPrompts, defaultPrompts, publicPrompts };
    },
  };
}
