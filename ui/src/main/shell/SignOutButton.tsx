// "Sign out" of the Account tab: the two-phase sign-out, refused while a visit is active.
import { useState } from "react";
import { useStore } from "../../lib/store";
import { auth } from "../../stores/account";
import { isVisitActive } from "../../stores/companion_store";
import { companion } from "../../stores/page_stores";

export function SignOutButton() {
  const visitActive = useStore(companion.store, (s) => isVisitActive(s.snapshot));
  const [error, setError] = useState<string | null>(null);
  return (
    <>
      <button
        type="button"
        disabled={visitActive}
        onClick={() => {
          setError(null);
          auth.logout().catch(() => setError("Couldn’t sign out. Try again."));
        }}
      >
        Sign out
      </button>
      {error && <p role="alert">{error}</p>}
    </>
  );
}
