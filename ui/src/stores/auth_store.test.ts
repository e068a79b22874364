import { describe, expect, it, vi } from "vitest";
import { createAuthStore, type AuthDeps, type IdentityUser } from "./auth_store";

function user(uid: string, token = `token-${uid}`): IdentityUser {
  return { uid, email: `${uid}@x.example`, displayName: null, getIdToken: vi.fn(async () => token) };
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function setup(answer: (command: string, args?: Record<string, unknown>) => Promise<unknown> = async () => null) {
  let stateHandler: (u: IdentityUser | null) => void = () => undefined;
  let current: IdentityUser | null = null;
  const calls: string[] = [];
  const deps: AuthDeps = {
    invoke: vi.fn(async (command: string, args?: Record<string, unknown>) => {
      calls.push(args && "userId" in args ? `${command}:${args.userId}` : command);
      return answer(command, args);
    }) as AuthDeps["invoke"],
    currentUser: () => current,
    onAuthStateChanged: (next) => {
      stateHandler = next;
      return () => undefined;
    },
    onIdTokenChanged: () => () => undefined,
    setPersistence: vi.fn(async () => undefined),
    signInWithPassword: vi.fn(async () => undefined),
    mfaFromError: () => null,
    resolveTotp: vi.fn(async () => undefined),
    signInWithCustomToken: vi.fn(async () => undefined),
    signOut: vi.fn(async () => undefined),
    clearAll: vi.fn(),
    clearTemplates: vi.fn(),
    closeUserDocument: vi.fn(),
    log: vi.fn(),
  };
  const auth = createAuthStore(deps);
  auth.initialize();
  const report = (u: IdentityUser | null) => {
    current = u;
    stateHandler(u);
  };
  const settle = () => new Promise((r) => setTimeout(r, 0));
  return { auth, deps, calls, report, settle, setCurrent: (u: IdentityUser | null) => (current = u) };
}

describe("AuthStore hand-over", () => {
  it("counts the user as signed in only after the core accepted the token", async () => {
    const verdict = deferred<null>();
    const { auth, report, calls, settle } = setup((c) => (c === "set_current_user" ? verdict.promise : Promise.resolve(null)));
    report(user("u1"));
    await settle();
    expect(auth.store.get()).toMatchObject({ user: null, isLoading: true, isAuthenticated: false });
    expect(auth.store.get().restoredUser?.uid).toBe("u1");
    verdict.resolve(null);
    await settle();
    expect(auth.store.get()).toMatchObject({ isLoading: false, isAuthenticated: true, error: null });
    expect(auth.store.get().user?.uid).toBe("u1");
    expect(calls).toEqual(["set_current_user:u1"]);
  });

  it("shows the core's refusal on the start-up screen and tells the core to clear", async () => {
    const { auth, report, calls, settle, deps } = setup(async (c) => {
      if (c === "set_current_user") throw "Authentication failed: Token has expired";
      return null;
    });
    report(user("u1"));
    await settle();
    await settle();
    expect(auth.store.get()).toMatchObject({
      user: null,
      isAuthenticated: false,
      isLoading: false,
      initializationError: "Authentication failed: Token has expired",
      error: "Authentication failed: Token has expired",
    });
    expect(calls).toEqual(["set_current_user:u1", "clear_current_user"]);
    expect(deps.signOut).not.toHaveBeenCalled();
  });

  it("lets the newest report win and clears a late verification of the older user", async () => {
    const first = deferred<null>();
    const { auth, report, calls, settle } = setup((c, a) =>
      c === "set_current_user" && a?.userId === "old" ? first.promise : Promise.resolve(null),
    );
    report(user("old"));
    await settle();
    report(user("new"));
    first.resolve(null);
    await settle();
    await settle();
    expect(auth.store.get().user?.uid).toBe("new");
    expect(calls).toEqual(["set_current_user:old", "clear_current_user", "set_current_user:new"]);
  });

  it("signs the core out when the provider reports no user", async () => {
    const { auth, report, calls, settle, deps } = setup();
    report(null);
    await settle();
    expect(auth.store.get()).toMatchObject({ user: null, isLoading: false, error: null });
    expect(calls).toEqual(["clear_current_user"]);
    expect(deps.closeUserDocument).toHaveBeenCalled();
  });

  it("retry hands the same account over again", async () => {
    let refuse = true;
    const { auth, report, settle, calls } = setup(async (c) => {
      if (c === "set_current_user" && refuse) throw "Authentication failed: network";
      return null;
    });
    report(user("u1"));
    await settle();
    await settle();
    refuse = false;
    auth.retryInitialization();
    await settle();
    expect(auth.store.get()).toMatchObject({ isAuthenticated: true, initializationError: null });
    expect(calls.filter((c) => c.startsWith("set_current_user"))).toHaveLength(2);
  });
});

describe("AuthStore logout", () => {
  it("runs begin, provider sign-out and commit in order", async () => {
    const { auth, report, calls, settle, deps } = setup(async (c) =>
      c === "begin_logout" ? { userId: "u1", ticket: 7 } : null,
    );
    report(user("u1"));
    await settle();
    await auth.logout();
    expect(calls).toEqual(["set_current_user:u1", "begin_logout", "commit_logout"]);
    expect(deps.invoke).toHaveBeenLastCalledWith("commit_logout", { ticket: 7 });
    expect(auth.store.get()).toMatchObject({ user: null, isAuthenticated: false, isLoading: false });
  });

  it("resumes the core session when the provider cannot sign out", async () => {
    const { auth, report, calls, settle, deps } = setup(async (c) =>
      c === "begin_logout" ? { userId: "u1", ticket: 3 } : null,
    );
    const u1 = user("u1");
    report(u1);
    await settle();
    (deps.signOut as ReturnType<typeof vi.fn>).mockRejectedValueOnce(new Error("network down"));
    await expect(auth.logout()).rejects.toThrow("network down");
    expect(calls).toEqual(["set_current_user:u1", "begin_logout", "resume_session_after_failed_logout:u1"]);
    expect(u1.getIdToken).toHaveBeenLastCalledWith(true);
    expect(auth.store.get()).toMatchObject({ isAuthenticated: true, isLoading: false, error: "network down" });
  });
});

describe("AuthStore sign-in", () => {
  it("stores a plain failure sentence, logs the provider's code and keeps a pending second factor without error", async () => {
    const { auth, deps } = setup();
    (deps.signInWithPassword as ReturnType<typeof vi.fn>).mockRejectedValueOnce(new Error("Firebase: Error (auth/invalid-credential)."));
    const sentence = "That e-mail address or password isn’t right. Check both and try again.";
    await expect(auth.signIn("a@b.example", "x", true)).rejects.toThrow(sentence);
    expect(auth.store.get().error).toBe(sentence);
    expect(deps.log).toHaveBeenCalledWith("Sign-in failed: auth/invalid-credential");
    deps.mfaFromError = () => ({ resolver: {}, totpHintUid: "f1", phoneHint: "+1555" });
    (deps.signInWithPassword as ReturnType<typeof vi.fn>).mockRejectedValueOnce({ code: "auth/multi-factor-auth-required" });
    await auth.signIn("a@b.example", "x", false);
    expect(auth.store.get()).toMatchObject({ error: null, pendingMfa: { email: "a@b.example", rememberMe: false, totpHintUid: "f1" } });
    await auth.verifyTotpMfa("123 456");
    expect(deps.resolveTotp).toHaveBeenCalledWith({}, "f1", "123456");
    expect(auth.store.get().pendingMfa).toBeNull();
  });

  it("sends a trimmed e-mail, or null, to the browser sign-in", async () => {
    const { auth, deps } = setup(async (c) => (c === "start_browser_signin" ? "custom" : null));
    await auth.signInWithBrowser(true, "  a@b.example ");
    expect(deps.invoke).toHaveBeenCalledWith("start_browser_signin", { email: "a@b.example" });
    await auth.signInWithBrowser(true, "  ");
    expect(deps.invoke).toHaveBeenLastCalledWith("start_browser_signin", { email: null });
    expect(deps.signInWithCustomToken).toHaveBeenCalledWith("custom");
  });
});
