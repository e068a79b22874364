// Sign-in with e-mail and password: the identity provider signs the user in, the core verifies the
// ID token (`set_current_user`), and only then does the page count the user as signed in.
import { useState, type FormEvent } from "react";
import { toast } from "sonner";
import { errorText, invoke } from "../lib/bridge";
import { signInWithPassword, signOutIdentity } from "../cloud/identity";

type State = { kind: "signed-out" } | { kind: "working" } | { kind: "signed-in"; email: string; uid: string };

export function SignIn() {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [remember, setRemember] = useState(true);
  const [state, setState] = useState<State>({ kind: "signed-out" });
  const [error, setError] = useState<string | null>(null);

  async function submit(event: FormEvent) {
    event.preventDefault();
    setError(null);
    setState({ kind: "working" });
    try {
      const user = await signInWithPassword(email.trim(), password, remember);
      const token = await user.getIdToken();
      try {
        await invoke("set_current_user", { userId: user.uid, authToken: token });
      } catch (refused) {
        await invoke("clear_current_user").catch(() => undefined);
        await signOutIdentity().catch(() => undefined);
        throw refused;
      }
      setState({ kind: "signed-in", email: user.email ?? email, uid: user.uid });
      toast.success("Signed in");
    } catch (failure) {
      setState({ kind: "signed-out" });
      setError(errorText(failure));
    }
  }

  if (state.kind === "signed-in") {
    return (
      <p id="signed-in" data-uid={state.uid}>
        Signed in as {state.email}
      </p>
    );
  }
  return (
    <form id="sign-in" onSubmit={submit} aria-label="Sign in">
      <label>
        Email
        <input name="email" type="email" autoComplete="username" value={email} onChange={(e) => setEmail(e.target.value)} />
      </label>
      <label>
        Password
        <input
          name="password"
          type="password"
          autoComplete="current-password"
          value={password}
          onChange={(e) => setPassword(e.target.value)}
        />
      </label>
      <label className="inline">
        <input type="checkbox" checked={remember} onChange={(e) => setRemember(e.target.checked)} />
        Remember me on this device
      </label>
      <button type="submit" disabled={state.kind === "working"}>
        Sign in
      </button>
      {error && (
        <p role="alert" className="error">
          {error}
        </p>
      )}
    </form>
  );
}
