// The cloud database of the local stand-ins: the stand-in service keeps the documents (and keeps
// them between runs); the page reaches it through the core's web requests, as it reaches the web
// API. Reads and writes are answered by the service; live listeners re-read when the service's
// version changes (it is asked once a poll interval for all listeners) and after every own write,
// so a write has reached its listeners before it resolves. Nothing is pending on the page: a write
// resolves once the service kept it.
import type {
  CloudDatabase,
  DocumentData,
  DocumentSnapshot,
  QueryResult,
  QuerySpec,
  Unsubscribe,
  WriteBatch,
} from "./types";
import { collectWrites, type BatchedWrite } from "./batch";

export type StandInOperation = "get" | "query" | "commit" | "version";

// One call of the stand-in service: answers its JSON reply, rejects with its error text.
export type StandInCall = <T>(operation: StandInOperation, body: Record<string, unknown>) => Promise<T>;

type Write = BatchedWrite;

interface Stored {
  path: string;
  data: DocumentData;
}

const idOf = (path: string) => path.slice(path.lastIndexOf("/") + 1);
const snapshotOf = <T>(d: Stored): DocumentSnapshot<T> => ({ id: idOf(d.path), path: d.path, data: d.data as T, pending: false });

export class StandInDatabase implements CloudDatabase {
  private readonly listeners = new Set<() => Promise<void>>();
  private version: string | null = null;
  private timer: ReturnType<typeof setInterval> | null = null;
  private polling = false;

  constructor(
    private readonly call: StandInCall,
    private readonly pollMs = 1500,
  ) {}

  async getDoc<T = DocumentData>(path: string): Promise<DocumentSnapshot<T> | null> {
    const { document } = await this.call<{ document: Stored | null }>("get", { path });
    return document ? snapshotOf<T>(document) : null;
  }

  setDoc(path: string, data: DocumentData, options: { merge?: boolean } = {}): Promise<void> {
    return this.commit([{ kind: "set", path, data, merge: options.merge ?? false }]);
  }

  updateDoc(path: string, fields: Record<string, unknown>): Promise<void> {
    return this.commit([{ kind: "update", path, fields }]);
  }

  deleteDoc(path: string): Promise<void> {
    return this.commit([{ kind: "delete", path }]);
  }

  watchDoc<T = DocumentData>(
    path: string,
    onNext: (doc: DocumentSnapshot<T> | null) => void,
    onError: (error: unknown) => void,
  ): Unsubscribe {
    return this.watch(() => this.getDoc<T>(path), onNext, onError);
  }

  watchQuery<T = DocumentData>(
    spec: QuerySpec,
    onNext: (result: QueryResult<T>) => void,
    onError: (error: unknown) => void,
  ): Unsubscribe {
    return this.watch(
      async () => {
        const { documents } = await this.call<{ documents: Stored[] }>("query", { query: spec });
        return { docs: documents.map((d) => snapshotOf<T>(d)), pending: false };
      },
      onNext,
      onError,
    );
  }

  batch(): WriteBatch {
    return collectWrites((writes) => this.commit(writes));
  }

  private async commit(writes: Write[]): Promise<void> {
    const { version } = await this.call<{ version: string }>("commit", { writes });
    this.version = version;
    await this.refreshAll();
  }

  private async refreshAll(): Promise<void> {
    await Promise.all([...this.listeners].map((refresh) => refresh()));
  }

  // Delivers the first answer (or the error that ends the listener), then every changed answer.
  private watch<R>(read: () => Promise<R>, onNext: (result: R) => void, onError: (error: unknown) => void): Unsubscribe {
    let active = true;
    let last: string | undefined;
    const refresh = async () => {
      let result: R;
      try {
        result = await read();
      } catch {
        return; // A later poll tries again; the listener stays.
      }
      const text = JSON.stringify(result);
      if (!active || text === last) return;
      last = text;
      onNext(result);
    };
    void read().then(
      (result) => {
        if (!active) return;
        last = JSON.stringify(result);
        onNext(result);
        this.listeners.add(refresh);
        this.startPolling();
      },
      (error) => {
        if (!active) return;
        active = false;
        onError(error);
      },
    );
    return () => {
      active = false;
      this.listeners.delete(refresh);
      if (this.listeners.size === 0) this.stopPolling();
    };
  }

  private startPolling(): void {
    this.timer ??= setInterval(() => void this.poll(), this.pollMs);
  }

  private stopPolling(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  // Re-reads every listener when another page (or window) changed the documents.
  private async poll(): Promise<void> {
    if (this.polling) return;
    this.polling = true;
    try {
      const { version } = await this.call<{ version: string }>("version", {});
      if (version !== this.version) {
        this.version = version;
        await this.refreshAll();
      }
    } catch {
      // The service is away for now; the next poll asks again.
    } finally {
      this.polling = false;
    }
  }
}

interface TokenSource {
  getIdToken(forceRefresh?: boolean): Promise<string>;
}

// Calls of the stand-in service at the web application's address, through the core's
// `native_http_request` (which sends them to the local stand-in), with the user's ID token.
export function standInCall(deps: {
  url: (operation: StandInOperation) => string;
  currentUser: () => TokenSource | null;
  invoke: <T>(command: string, args: Record<string, unknown>) => Promise<T>;
}): StandInCall {
  return async <T>(operation: StandInOperation, body: Record<string, unknown>) => {
    const user = deps.currentUser();
    if (!user) throw new Error("Missing or insufficient permissions: nobody is signed in.");
    const token = await user.getIdToken();
    const [status, text] = await deps.invoke<[number, string]>("native_http_request", {
      method: "POST",
      url: deps.url(operation),
      headers: { "content-type": "application/json", authorization: `Bearer ${token}` },
      body: JSON.stringify(body),
    });
    let reply: unknown = null;
    try {
      reply = JSON.parse(text);
    } catch {
      // Not JSON: the status says what happened.
    }
    if (status < 200 || status > 299) {
      const message = (reply as { error?: unknown } | null)?.error;
      throw new Error(typeof message === "string" ? message : `The stand-in cloud database answered HTTP ${status}.`);
    }
    return reply as T;
  };
}
