// The AuthStore: keeps the identity provider's session and the core's session in step. Every change
// of the provider's user is handed to the core one at a time (a serial chain), newest wins (a
// transition number), and the page counts a user as signed in only after the core accepted its
// ID token. Sign-out is the core's two-phase logout around the provider's sign-out.
import { createStore, failureText } from "../lib/store";
import { withTimeout } from "../lib/with_timeout";
import { identityErrorCode, identityErrorText } from "../cloud/identity_errors";

export interface IdentityUser {
  uid: string;
  email: string | null;
  displayName: string | null;
  getIdToken(forceRefresh?: boolean): Promise<string>;
}

export interface PendingMfa {
  resolver: unknown;
  email: string;
  rememberMe: boolean;
  totpHintUid: string | null;
  phoneHint: string | null;
}

export interface AuthState {
  user: IdentityUser | null;
  restoredUser: IdentityUser | null;
  isLoading: boolean;
  isAuthenticated: boolean;
  error: string | null;
  initializationError: string | null;
  pendingMfa: PendingMfa | null;
}

export interface AuthDeps {
  invoke: <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
  currentUser(): IdentityUser | null;
  onAuthStateChanged(next: (user: IdentityUser | null) => void, error: (e: unknown) => void): () => void;
  onIdTokenChanged(next: (user: IdentityUser | null) => void): () => void;
  setPersistence(remember: boolean): Promise<void>;
  signInWithPassword(email: string, password: string): Promise<unknown>;
  // The pending second factor of a failed sign-in, or null when the failure is another one.
  mfaFromError(error: unknown): Omit<PendingMfa, "email" | "rememberMe"> | null;
  resolveTotp(resolver: unknown, factorUid: string, code: string): Promise<unknown>;
  signInWithCustomToken(token: string): Promise<unknown>;
  signOut(): Promise<void>;
  // Clearing of the account's page state (note pipeline, live stores, note list, chart context).
  clearAll(): void;
  clearTemplates(): void;
  closeUserDocument(): void;
  // Writes a line to the application log (the identity provider's error codes go there).
  log?(message: string): void;
}

const CONNECT_FAILED = "Couldn’t connect your account. Please retry.";

export function createAuthStore(deps: AuthDeps) {
  // The sentence a failed sign-in shows; the provider's code goes to the log.
  const signInFailure = (what: string, failure: unknown, fallback: string) => {
    const code = identityErrorCode(failure);
    if (code) deps.log?.(`${what} failed: ${code}`);
    return identityErrorText(failure, fallback);
  };
  const store = createStore<AuthState>({
    user: null,
    restoredUser: null,
    isLoading: true,
    isAuthenticated: false,
    error: null,
    initializationError: null,
    pendingMfa: null,
  });
  let initialized = false;
  let transition = 0;
  let chain: Promise<void> = Promise.resolve();
  let handler: ((user: IdentityUser | null) => void) | null = null;

  const enqueue = (task: () => Promise<void>) => {
    chain = chain.then(task).catch(() => undefined);
    return chain;
  };
  const clearCore = () =>
    withTimeout(deps.invoke("clear_current_user"), 3000, "Account cleanup timed out").catch(() => undefined);
  const signedOut = (error: string | null) =>
    store.set({ user: null, isAuthenticated: false, isLoading: false, error });

  function handleAuthState(user: IdentityUser | null) {
    const t = ++transition;
    deps.clearAll();
    store.set({
      user: null,
      restoredUser: user,
      isAuthenticated: false,
      isLoading: true,
      error: null,
      initializationError: null,
    });
    void enqueue(async () => {
      if (t !== transition) return;
      try {
        if (!user) {
          deps.clearTemplates();
          deps.closeUserDocument();
          await withTimeout(deps.invoke("clear_current_user"), 3000, "Account cleanup timed out");
          if (t === transition) signedOut(null);
          return;
        }
        const token = await withTimeout(
          user.getIdToken(),
          10000,
          "Connecting your account timed out. Check your connection and retry.",
        );
        if (t !== transition || deps.currentUser()?.uid !== user.uid) return;
        await withTimeout(
          deps.invoke("set_current_user", { userId: user.uid, authToken: token }),
          12000,
          "Account verification timed out. Please retry.",
        );
        if (t !== transition || deps.currentUser()?.uid !== user.uid) {
          await clearCore();
          return;
        }
        store.set({ user, isAuthenticated: true, isLoading: false, error: null });
      } catch (failure) {
        if (t !== transition) return;
        store.set({ initializationError: failureText(failure, CONNECT_FAILED) });
        deps.clearAll();
        deps.clearTemplates();
        await clearCore();
        if (t === transition) signedOut(failureText(failure, "Authentication error"));
      }
    });
  }

  function onListenerError(failure: unknown) {
    initialized = false;
    store.set({ initializationError: failureText(failure, CONNECT_FAILED) });
    const t = ++transition;
    deps.clearAll();
    deps.clearTemplates();
    deps.closeUserDocument();
    void enqueue(async () => {
      if (t !== transition) return;
      await clearCore();
      if (t === transition) signedOut(failureText(failure, "Authentication error"));
    });
  }

  const api = {
    store,
    initialize() {
      if (initialized) return;
      initialized = true;
      try {
        deps.onIdTokenChanged((user) => {
          if (!user?.uid || !store.get().isAuthenticated || deps.currentUser()?.uid !== user.uid) return;
          user
            .getIdToken()
            .then((token) => {
              if (deps.currentUser()?.uid !== user.uid) return;
              return deps.invoke("set_current_user", { userId: user.uid, authToken: token });
            })
            .catch(() => undefined);
        });
        handler = handleAuthState;
        deps.onAuthStateChanged(handleAuthState, onListenerError);
      } catch (failure) {
        initialized = false;
        store.set({
          initializationError: "Couldn’t initialize your account. Please retry.",
          user: null,
          isAuthenticated: false,
          isLoading: false,
          error: failureText(failure, "Failed to initialize authentication"),
        });
      }
    },
    retryInitialization() {
      store.set({ initializationError: null, isLoading: true });
      if (initialized && handler) handler(deps.currentUser());
      else api.initialize();
    },
    async signIn(email: string, password: string, rememberMe: boolean) {
      store.set({ error: null, pendingMfa: null });
      try {
        await deps.setPersistence(rememberMe);
        await deps.signInWithPassword(email, password);
      } catch (failure) {
        const mfa = deps.mfaFromError(failure);
        if (mfa) {
          store.set({ pendingMfa: { ...mfa, email, rememberMe }, error: null });
          return;
        }
        const text = signInFailure("Sign-in", failure, "Sign in failed");
        store.set({ error: text });
        throw new Error(text);
      }
    },
    async verifyTotpMfa(code: string) {
      const pending = store.get().pendingMfa;
      if (!pending?.totpHintUid) throw new Error("No authenticator challenge is active.");
      store.set({ error: null });
      try {
        await deps.setPersistence(pending.rememberMe);
        await deps.resolveTotp(pending.resolver, pending.totpHintUid, code.replace(/\s+/g, ""));
        store.set({ pendingMfa: null, error: null });
      } catch (failure) {
        const text = signInFailure("Verification", failure, "Verification failed. Check your code and try again.");
        store.set({ error: text });
        throw new Error(text);
      }
    },
    async signInWithBrowser(rememberMe: boolean, email?: string) {
      store.set({ error: null });
      try {
        await deps.setPersistence(rememberMe);
        const trimmed = email?.trim();
        const token = await deps.invoke<string>("start_browser_signin", { email: trimmed ? trimmed : null });
        await deps.signInWithCustomToken(token);
        store.set({ pendingMfa: null, error: null });
      } catch (failure) {
        const text = signInFailure("Browser sign-in", failure, "Browser sign-in failed");
        store.set({ error: text });
        throw new Error(text);
      }
    },
    cancelBrowserSignIn() {
      deps.invoke("cancel_browser_signin").catch(() => undefined);
    },
    clearPendingMfa() {
      store.set({ pendingMfa: null, error: null });
    },
    logout(): Promise<void> {
      let outcome: Error | null = null;
      const done = enqueue(async () => {
        const t = ++transition;
        const remembered = deps.currentUser();
        deps.clearAll();
        store.set({ user: null, restoredUser: null, isAuthenticated: false, isLoading: true, error: null });
        const ticket = await deps.invoke<{ userId: string | null; ticket: number }>("begin_logout").catch((e) => {
          outcome = new Error(failureText(e, "Logout failed"));
          return null;
        });
        if (!ticket) return;
        try {
          await deps.signOut();
        } catch (failure) {
          const text = failureText(failure, "Logout failed");
          outcome = new Error(text);
          let resumed = false;
          if (remembered && ticket.userId === remembered.uid) {
            try {
              const token = await remembered.getIdToken(true);
              await deps.invoke("resume_session_after_failed_logout", { userId: remembered.uid, authToken: token });
              resumed = true;
            } catch {
              resumed = false;
            }
          }
          if (resumed && t === transition) {
            store.set({ user: remembered, restoredUser: remembered, isAuthenticated: true, isLoading: false, error: text });
          } else {
            deps.clearAll();
            deps.clearTemplates();
            deps.closeUserDocument();
            signedOut(text);
          }
          return;
        }
        await deps.invoke("commit_logout", { ticket: ticket.ticket }).catch(() => undefined);
        if (t === transition) {
          deps.clearTemplates();
          deps.closeUserDocument();
          store.set({ isLoading: false });
        }
      });
      return done.then(() => {
        if (outcome) throw outcome;
      });
    },
  };
  return api;
}

export type AuthStore = ReturnType<typeof createAuthStore>;
