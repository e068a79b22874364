/// <reference types="vitest/config" />
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";

// Settings of the build that the pages are compiled with (the native build passes its own values
// in these environment variables; the defaults point nowhere real).
const env = process.env;
const cloudConfig = {
  apiKey: env.QH_UI_IDENTITY_API_KEY ?? "AIzaSyQuillharborPlaceholderKey000000000",
  authDomain: env.QH_UI_IDENTITY_AUTH_DOMAIN ?? "quillharbor.firebaseapp.com",
  databaseURL: env.QH_UI_DATABASE_URL ?? "https://quillharbor.firebaseio.com",
  projectId: env.QH_UI_PROJECT_ID ?? "quillharbor",
  storageBucket: env.QH_UI_STORAGE_BUCKET ?? "quillharbor.appspot.com",
  messagingSenderId: env.QH_UI_MESSAGING_SENDER_ID ?? "000000000000",
  appId: env.QH_UI_APP_ID ?? "1:000000000000:web:0000000000000000000000",
  measurementId: env.QH_UI_MEASUREMENT_ID ?? "G-0000000000",
};
// How many times longer this build's tests may wait (set by CTest).
const testTimeScale = Math.max(1, Number(env.QH_TEST_TIME_SCALE ?? "1") || 1);
const webAppOrigin = env.QH_UI_WEB_APP_ORIGIN ?? "https://app.quillharbor.example";
// The product version the native build is made with (its project version), else the package's.
const appVersion =
  env.QH_UI_APP_VERSION ?? (JSON.parse(readFileSync(resolve(__dirname, "package.json"), "utf8")) as { version: string }).version;

// Two pages: the main window's page and the overlay page shared by the overlay windows.
// Every script, style sheet and image lands under assets/ with a content hash in its name;
// the native build compresses the whole output into the executable.
// The toast library injects its style sheet as an inline <style> element, which the pages' content
// security policy refuses; its styles come from its own style sheet file instead (see main.tsx).
const toastStylesFromSheet = {
  name: "toast-styles-from-sheet",
  transform(code: string, id: string) {
    if (!id.includes("/node_modules/sonner/dist/")) return null;
    return code.replace(/^__insertCSS\(".*"\);$/m, "");
  },
};

// The page-test build (mode "pagetest", for page tests of the whole program, which have no cloud
// database) keeps cloud documents in memory: the in-memory database takes the place of the default
// one. The shipped pages (mode "production") carry no such switch.
const pageTestDatabase = {
  name: "page-test-database",
  enforce: "pre" as const,
  async resolveId(this: { resolve: (s: string, i?: string, o?: object) => Promise<{ id: string } | null> }, source: string, importer?: string) {
    if (!source.endsWith("/default_database")) return null;
    const resolved = await this.resolve(source, importer, { skipSelf: true });
    if (!resolved?.id.endsWith("src/cloud/database/default_database.ts")) return null;
    return resolve(__dirname, "src/test/page_test_database.ts");
  },
};

export default defineConfig(({ mode }) => ({
  base: "/",
  plugins: [react(), toastStylesFromSheet, ...(mode === "pagetest" ? [pageTestDatabase] : [])],
  define: {
    __QH_CLOUD_CONFIG__: JSON.stringify(cloudConfig),
    __QH_WEB_APP_ORIGIN__: JSON.stringify(webAppOrigin),
    __QH_APP_VERSION__: JSON.stringify(appVersion),
  },
  build: {
    outDir: env.QH_UI_OUT_DIR ?? "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 2048,
    rollupOptions: {
      input: {
        main: resolve(__dirname, "index.html"),
        overlay: resolve(__dirname, "src/overlay/index.html"),
      },
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
      },
    },
  },
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    // A limit catches a hang, it judges no speed: generous for a busy machine, and longer still in
    // builds whose tests are given more patience.
    testTimeout: 30000 * testTimeScale,
  },
}));
