// The version gate: the web application may require a newer version of the app.
import { shellFetch } from "../../lib/facilities";
import { webApi, webApiUrl } from "../../cloud/config";
import { withTimeout } from "../../lib/with_timeout";

// The build's version, compiled into the page.
export const CURRENT_VERSION = __QH_APP_VERSION__;

export interface VersionRequirement {
  minVersion: string;
  forceUpdate: true;
  criticalUpdate: true;
  message: string;
}

// Negative when a < b, 0 when equal, positive when a > b; missing or non-numeric parts count as 0.
export function compareVersions(a: string, b: string): number {
  const pa = a.split(".");
  const pb = b.split(".");
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const x = Number.parseInt(pa[i] ?? "0", 10);
    const y = Number.parseInt(pb[i] ?? "0", 10);
    const d = (Number.isNaN(x) ? 0 : x) - (Number.isNaN(y) ? 0 : y);
    if (d !== 0) return d;
  }
  return 0;
}

export function requirementFor(current: string, body: unknown): VersionRequirement | null {
  const min = (body as { minVersion?: unknown } | null)?.minVersion;
  if (typeof min !== "string" || compareVersions(current, min) >= 0) return null;
  return {
    minVersion: min,
    forceUpdate: true,
    criticalUpdate: true,
    message: `Please update to version ${min} to continue using Quillharbor.`,
  };
}

type Fetcher = typeof shellFetch;

// Any failure means no requirement.
export async function checkVersionRequirements(fetcher: Fetcher = shellFetch): Promise<VersionRequirement | null> {
  try {
    const response = await fetcher(webApiUrl(webApi.versionRequirements), {
      method: "GET",
      connectTimeout: 8000,
      timeout: 10000,
    });
    if (response.status < 200 || response.status > 299) return null;
    const body = await withTimeout(Promise.resolve(response.body), 2000, "body");
    return requirementFor(CURRENT_VERSION, JSON.parse(body));
  } catch {
    return null;
  }
}
