// The application's name, version and build, as the core reports them.
import { useEffect, useState } from "react";
import { errorText, invoke } from "./bridge";

export interface BuildIdentity {
  buildId: string;
  executable: string | null;
  resumeSetup: boolean;
  version: string;
}

export function BuildIdentityLine() {
  const [state, setState] = useState<{ text: string; status: "loading" | "ready" | "error" }>({
    text: "Loading…",
    status: "loading",
  });
  useEffect(() => {
    let live = true;
    invoke<BuildIdentity>("get_build_identity").then(
      (build) => live && setState({ text: `Quillharbor ${build.version} (${build.buildId})`, status: "ready" }),
      (error) => live && setState({ text: `Could not reach the application: ${errorText(error)}`, status: "error" }),
    );
    return () => {
      live = false;
    };
  }, []);
  return (
    <p id="build-identity" data-state={state.status} className="build-identity">
      {state.text}
    </p>
  );
}
