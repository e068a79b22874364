import { invoke, listen } from "./bridge";
import "./base.css";

export interface BuildIdentity {
  buildId: string;
  executable: string | null;
  resumeSetup: boolean;
  version: string;
}

function line(text: string, id?: string): HTMLElement {
  const p = document.createElement("p");
  if (id) p.id = id;
  p.textContent = text;
  return p;
}

// Shows the build identity obtained from the core and every event of `events` as it arrives.
export async function mountPlaceholder(root: HTMLElement, title: string, events: string[]): Promise<void> {
  const heading = document.createElement("h1");
  heading.textContent = title;
  root.append(heading);
  const identity = line("Loading…", "build-identity");
  root.append(identity);
  const log = document.createElement("ul");
  log.id = "events";
  root.append(log);

  for (const name of events) {
    await listen<unknown>(name, (message) => {
      const item = document.createElement("li");
      item.className = "event";
      item.textContent = `${message.event} ${JSON.stringify(message.payload)}`;
      log.append(item);
    });
  }
  try {
    const build = await invoke<BuildIdentity>("get_build_identity");
    identity.textContent = `Quillharbor ${build.version} (${build.buildId})`;
    identity.dataset.state = "ready";
  } catch (error) {
    identity.textContent = `Could not reach the application: ${String(error)}`;
    identity.dataset.state = "error";
  }
  document.body.dataset.ready = "true";
}
