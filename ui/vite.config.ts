import { resolve } from "node:path";
import { defineConfig } from "vite";

// Two pages: the main window's page and the overlay page shared by the overlay windows.
// Every script, style sheet and image lands under assets/ with a content hash in its name;
// the native build compresses the whole output into the executable.
export default defineConfig({
  base: "/",
  build: {
    outDir: process.env.QH_UI_OUT_DIR ?? "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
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
});
