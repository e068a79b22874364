// The page's client of the core's local chat-completions server (privacy mode): the availability
// probe the privacy settings show, and the operations the note pipeline's local branch uses.
export type Invoke = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

export const DEFAULT_MAX_TOKENS = 32768;
export const NOT_INITIALIZED = "UzuClient not initialized. Call initialize() first.";
export const LOCAL_AI_UNAVAILABLE = "Local AI is unavailable on this device.";
export const LOCAL_AI_CHECK_FAILED = "Could not check local AI availability. Try again.";

export type Availability =
  | { state: "available" }
  | { state: "unavailable"; reason: string }
  | { state: "error"; reason: string };

export interface LocalServerStatus {
  is_running: boolean;
  model_loaded: boolean;
  model_name: string | null;
  port: number | null;
  error: string | null;
}

interface CommandResult {
  success?: boolean;
  message?: string | null;
  error?: string | null;
}

export interface CatalogModel {
  id: string;
  name: string;
  filename: string;
  is_downloaded: boolean;
  engine_type: string;
}

export async function checkLocalAiAvailability(invoke: Invoke): Promise<Availability> {
  try {
    if ((await invoke<boolean>("is_privacy_mode_available")) === true) return { state: "available" };
    const answer = await invoke<{ success?: boolean; status?: Partial<LocalServerStatus> }>("get_uzu_status");
    if (answer?.success === false) throw new Error("status refused");
    return { state: "unavailable", reason: answer?.status?.error || LOCAL_AI_UNAVAILABLE };
  } catch {
    return { state: "error", reason: LOCAL_AI_CHECK_FAILED };
  }
}

// The downloaded local-AI models of the catalog, in catalog order.
export function downloadedLocalModels(models: unknown): CatalogModel[] {
  return (Array.isArray(models) ? (models as CatalogModel[]) : []).filter((m) => m?.engine_type === "Uzu" && m.is_downloaded === true);
}

// The preferred model: the first whose id contains "qwen3-4b", else "qwen3", else "smollm2", else
// the first one.
export function preferredModel(models: CatalogModel[]): CatalogModel | null {
  for (const part of ["qwen3-4b", "qwen3", "smollm2"]) {
    const found = models.find((m) => m.id.includes(part));
    if (found) return found;
  }
  return models[0] ?? null;
}

export function createLocalAiClient(invoke: Invoke) {
  let initialized = false;
  const requireInitialized = () => {
    if (!initialized) throw new Error(NOT_INITIALIZED);
  };

  return {
    get initialized() {
      return initialized;
    },
    async initialize(): Promise<void> {
      await invoke("initialize_uzu_sidecar");
      initialized = true;
    },
    async start(modelPath: string, port?: number): Promise<void> {
      requireInitialized();
      const availability = await checkLocalAiAvailability(invoke);
      if (availability.state !== "available") throw new Error(availability.reason);
      const answer = await invoke<CommandResult>("start_uzu_sidecar", { request: { model_path: modelPath, port: port ?? null } });
      if (answer?.success === false) throw new Error(answer.error || "Failed to start Uzu sidecar");
    },
    // Never fails: a cancel stops the server whether or not one runs.
    async stop(): Promise<void> {
      try {
        const answer = await invoke<CommandResult>("stop_uzu_sidecar");
        if (answer?.success === false) throw new Error(answer.error || "Failed to stop Uzu sidecar");
      } catch {
        // Swallowed.
      }
    },
    async getStatus(): Promise<LocalServerStatus> {
      requireInitialized();
      const answer = await invoke<{ status: LocalServerStatus }>("get_uzu_status");
      return answer.status;
    },
    async generateMedicalNote(transcript: string, templateName: string, templateContent: string, maxTokens?: number): Promise<string> {
      requireInitialized();
      return invoke<string>("generate_uzu_medical_note", {
        transcript,
        templateName: templateName || null,
        templateContent: templateContent || null,
        maxTokens: maxTokens ?? DEFAULT_MAX_TOKENS,
      });
    },
    isAvailable: () => invoke<boolean>("is_privacy_mode_available"),
  };
}

export type LocalAiClient = ReturnType<typeof createLocalAiClient>;
