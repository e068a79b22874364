import { describe, expect, it, vi } from "vitest";
import { makeAuthorizedWebFetch, type WebFetchOptions } from "./web_fetch";

const URL_ = "https://app.quillharbor.example/api/chat/generate?mode=NORMAL";

function setup(
  options: {
    user?: boolean;
    zone?: string;
    answer?: (args: Record<string, unknown>) => Promise<unknown>;
    token?: () => Promise<string>;
  } = {},
) {
  let issued = 0;
  const getIdToken = vi.fn(options.token ?? (async () => `token-${++issued}`));
  const invoke = vi.fn(async (_cmd: string, args: Record<string, unknown>) =>
    options.answer ? options.answer(args) : [200, "ok"],
  );
  const fetch = makeAuthorizedWebFetch({
    currentUser: () => (options.user === false ? null : { getIdToken }),
    invoke: invoke as never,
    timeZone: () => ("zone" in options ? options.zone : "Europe/Berlin"),
  });
  return { fetch, invoke, getIdToken };
}

describe("authorizedWebFetch", () => {
  it.each<{ name: string; options: WebFetchOptions; zone: string | undefined; sent: Record<string, unknown> }>([
    {
      name: "GET without headers sends the token and the time zone",
      options: {},
      zone: "Europe/Berlin",
      sent: { method: "GET", url: URL_, headers: { authorization: "Bearer token-1", "x-timezone": "Europe/Berlin" } },
    },
    {
      name: "GET without a known time zone sends only the token",
      options: {},
      zone: undefined,
      sent: { method: "GET", url: URL_, headers: { authorization: "Bearer token-1" } },
    },
    {
      name: "POST with an object body sends JSON",
      options: { method: "post", body: { prompt: "p", conversation: [] } },
      zone: "UTC",
      sent: {
        method: "POST",
        url: URL_,
        headers: { "content-type": "application/json", authorization: "Bearer token-1", "x-timezone": "UTC" },
        body: '{"prompt":"p","conversation":[]}',
      },
    },
    {
      name: "a caller's Authorization is replaced, its time zone and content type are kept",
      options: {
        method: "PUT",
        headers: { Authorization: "Bearer stale", "X-Timezone": "America/Chicago", "Content-Type": "text/plain" },
        body: "raw text",
      },
      zone: "UTC",
      sent: {
        method: "PUT",
        url: URL_,
        headers: { authorization: "Bearer token-1", "x-timezone": "America/Chicago", "content-type": "text/plain" },
        body: "raw text",
      },
    },
    {
      name: "other headers are passed on in lower case",
      options: { headers: { Accept: "application/json" } },
      zone: undefined,
      sent: { method: "GET", url: URL_, headers: { accept: "application/json", authorization: "Bearer token-1" } },
    },
  ])("$name", async ({ options, zone, sent }) => {
    const { fetch, invoke } = setup({ zone });
    await fetch(URL_, options);
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(invoke).toHaveBeenCalledWith("native_http_request", sent);
  });

  it("gets a freshly refreshed token for every call", async () => {
    const { fetch, invoke, getIdToken } = setup();
    await fetch(URL_);
    await fetch(URL_);
    expect(getIdToken).toHaveBeenNthCalledWith(1, true);
    expect(getIdToken).toHaveBeenNthCalledWith(2, true);
    expect((invoke.mock.calls[1][1] as { headers: Record<string, string> }).headers.authorization).toBe("Bearer token-2");
  });

  it("answers the status and body whatever the status", async () => {
    const { fetch } = setup({ answer: async () => [502, "upstream down"] });
    const response = await fetch(URL_, { method: "POST", body: {} });
    expect(response.status).toBe(502);
    expect(response.ok).toBe(false);
    expect(await response.text()).toBe("upstream down");
  });

  it.each([
    ["Destination not allowed"],
    ["Unsupported method: TRACE"],
    ["Invalid URL: relative URL without a base"],
    ["error sending request for url (https://app.quillharbor.example/api/smart-pull): timed out"],
  ])("rejects with the core's text %j and does not retry", async (text) => {
    const { fetch, invoke } = setup({ answer: () => Promise.reject(text) });
    await expect(fetch(URL_, { method: "POST", body: {} })).rejects.toBe(text);
    expect(invoke).toHaveBeenCalledTimes(1);
  });

  it("rejects with \"Not authenticated\" without a signed-in user", async () => {
    const { fetch, invoke } = setup({ user: false });
    await expect(fetch(URL_)).rejects.toBe("Not authenticated");
    expect(invoke).not.toHaveBeenCalled();
  });

  it("rejects with the identity provider's error when the token cannot be had", async () => {
    const failure = new Error("auth/network-request-failed");
    const { fetch, invoke } = setup({ token: () => Promise.reject(failure) });
    await expect(fetch(URL_)).rejects.toBe(failure);
    expect(invoke).not.toHaveBeenCalled();
  });
});
