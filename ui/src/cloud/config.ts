// The one configuration of the identity provider and the cloud database, and the web
// application's address: settings of the build compiled into the page scripts.
export const cloudConfig = __QH_CLOUD_CONFIG__;

// The web application's origin over HTTPS; web API paths are appended to it.
export const webAppBase: string = __QH_WEB_APP_ORIGIN__;

export const webApi = {
  versionRequirements: "/api/version-requirements",
  dictationSettings: "/api/desktop/dictation-settings",
  generate: "/api/chat/generate?mode=NORMAL",
  smartPull: "/api/smart-pull",
  generateInPlace: "/api/chat/generate/inplace?stream=true",
} as const;

export function webApiUrl(path: string): string {
  return webAppBase + path;
}
