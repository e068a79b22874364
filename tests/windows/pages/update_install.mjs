// An update that installs itself, driven from the page against the installed Windows program: the
// release host offers a newer installer (--installer, of version --version) with the update
// signature the build made (--signature: base64 of the minisign signature file; --pubkey: base64
// of the public-key file of the build's test key, which the program is told to trust); the update control downloads and verifies it, the program answers that it is installed and
// the page asks for the restart; the program then ends for the installer (its page address stops
// answering) instead of starting this version again. What the installer does next (replace the
// program, start the new version) is checked by cmake/windows/package/update-test, which runs this.
//   node update_install.mjs <harness options> --installer <newer installer.exe> --version <its version>
//                           --signature <installer.sig> --pubkey <public key file>
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { check, openSettingsTab, patience, signIn, watchErrors, withProgram } from "../../ui/pages/harness.mjs";

function argument(name) {
  const at = process.argv.indexOf(`--${name}`);
  if (at < 0 || at + 1 >= process.argv.length) throw new Error(`missing --${name}`);
  return process.argv[at + 1];
}

const installerFile = argument("installer");
const version = argument("version");
const signature = readFileSync(argument("signature"), "utf8").trim();
const pubkey = readFileSync(argument("pubkey"), "utf8").trim();

// Resolves once nothing answers at `address` any more (the program has ended).
async function gone(address, ms) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    try {
      await fetch(address, { signal: AbortSignal.timeout(2000) });
    } catch {
      return;
    }
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  throw new Error(`the program still answers at ${address} after ${ms} ms`);
}

await withProgram(
  async ({ context, address, store, double }) => {
    const work = mkdtempSync(join(tmpdir(), "qh-update-"));
    try {
      const errors = [];
      const page = await context.newPage();
      watchErrors(page, errors);
      page.setDefaultTimeout(patience(60000));
      let restartAsked;
      const restart = new Promise((resolve) => (restartAsked = resolve));
      await page.routeWebSocket(/\/bridge\?/, (ws) => {
        const server = ws.connectToServer();
        ws.onMessage((text) => {
          if (JSON.parse(text).cmd === "restart_current_app") restartAsked();
          server.send(text);
        });
      });
      await page.goto(address);
      await signIn(page);

      // The release: the newer installer and its manifest on the release host.
      await store(`put installer.exe ${installerFile}`);
      const platforms = { "windows-x86_64": { url: `${double.storeOrigin}/installer.exe`, signature } };
      writeFileSync(join(work, "latest.json"),
        JSON.stringify({ version, notes: "Fixes", pub_date: "2026-12-01T00:00:00Z", platforms }));
      await store(`put latest.json ${join(work, "latest.json")}`);

      await openSettingsTab(page, "Account");
      await page.click("[data-row='App updates'] button >> text=Update available");
      await Promise.race([
        restart,
        page.waitForSelector("[data-row='App updates'] [role=status], [data-row='App updates'] [role=alert]")
          .then(async (shown) => { throw new Error(`not installed: ${await shown.textContent()}`); }),
      ]);
      // Until then the page met no error; once the program has ended, its bridge is gone.
      check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
      // The program ends for the installer.
      await gone(new URL(address).origin, patience(60000));
    } finally {
      rmSync(work, { recursive: true, force: true });
    }
  },
  { env: { QUILLHARBOR_UPDATE_PUBKEY: pubkey } },
);
