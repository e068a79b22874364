// Requests to the web API on behalf of the signed-in user. They go through the core's
// `native_http_request`, which sends only https requests to the web application's host with the
// headers "accept", "x-timezone", "content-type" and "authorization", and limits each to 60 s.
import { invoke } from "../lib/bridge";
import { currentIdentityUser } from "./identity";

export interface WebFetchOptions {
  method?: string;
  headers?: Record<string, string>;
  body?: unknown;
}

export interface WebResponse {
  status: number;
  ok: boolean;
  text(): Promise<string>;
  json<T = unknown>(): Promise<T>;
}

interface TokenSource {
  getIdToken(forceRefresh?: boolean): Promise<string>;
}

export interface WebFetchDeps {
  currentUser: () => TokenSource | null;
  invoke: <T>(command: string, args: Record<string, unknown>) => Promise<T>;
  timeZone: () => string | undefined;
}

// The page's IANA time zone name, when the locale knows one.
export function pageTimeZone(): string | undefined {
  try {
    const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
    return zone || undefined;
  } catch {
    return undefined;
  }
}

export function webResponse(status: number, body: string): WebResponse {
  return {
    status,
    ok: status >= 200 && status <= 299,
    text: async () => body,
    json: async <T>() => JSON.parse(body) as T,
  };
}

export function makeAuthorizedWebFetch(deps: WebFetchDeps) {
  return async function authorizedWebFetch(url: string, options: WebFetchOptions = {}): Promise<WebResponse> {
    const user = deps.currentUser();
    if (!user) throw "Not authenticated";
    // A fresh token on every call; a failure here is the identity provider's error.
    const token = await user.getIdToken(true);

    const headers: Record<string, string> = {};
    for (const [name, value] of Object.entries(options.headers ?? {})) headers[name.toLowerCase()] = value;
    const method = (options.method ?? "GET").toUpperCase();
    if (method !== "GET" && !("content-type" in headers)) headers["content-type"] = "application/json";
    headers["authorization"] = `Bearer ${token}`;
    const zone = deps.timeZone();
    if (zone && !("x-timezone" in headers)) headers["x-timezone"] = zone;

    const args: Record<string, unknown> = { method, url, headers };
    if (options.body !== undefined) {
      args.body = typeof options.body === "string" ? options.body : JSON.stringify(options.body);
    }
    // No retry: a refusal or a transfer failure rejects with the core's text.
    const [status, body] = await deps.invoke<[number, string]>("native_http_request", args);
    return webResponse(status, body);
  };
}

export const authorizedWebFetch = makeAuthorizedWebFetch({
  currentUser: currentIdentityUser,
  invoke,
  timeZone: pageTimeZone,
});
