// The update control against the real program and a local release host: a release signed with the
// trusted key is downloaded, verified and offered; one signed with another key is refused, and the
// page says why. The release has an installer for each system; the program takes the one of the
// system it was built for (--system: the release manifest's name of it, default linux-x86_64).
import { createHash, generateKeyPairSync, randomBytes, sign } from "node:crypto";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { check, openSettingsTab, patience, signIn, watchErrors, withProgram } from "./harness.mjs";

// A minisign key made at test time.
function minisignKey() {
  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  const id = randomBytes(8);
  const raw = Buffer.from(publicKey.export({ format: "jwk" }).x, "base64url");
  const b64 = (s) => Buffer.from(s).toString("base64");
  const line = Buffer.concat([Buffer.from("Ed"), id, raw]).toString("base64");
  return {
    pubkey: b64(`untrusted comment: minisign public key\n${line}\n`),
    // Base64 of the signature file over `data` (prehashed).
    signature(data) {
      const digest = createHash("blake2b512").update(data).digest();
      const sig = sign(null, digest, privateKey);
      const trusted = "timestamp:1";
      const global = sign(null, Buffer.concat([sig, Buffer.from(trusted)]), privateKey);
      const body = Buffer.concat([Buffer.from("ED"), id, sig]).toString("base64");
      return b64(`untrusted comment: signature\n${body}\ntrusted comment: ${trusted}\n${global.toString("base64")}\n`);
    },
  };
}

const trusted = minisignKey();
const other = minisignKey();
const installer = Buffer.from("#!/bin/sh\necho new release\n".repeat(2000));
const INSTALLERS = { "linux-x86_64": "installer.AppImage", "windows-x86_64": "installer.exe" };
const systemAt = process.argv.indexOf("--system");
const system = systemAt < 0 ? "linux-x86_64" : process.argv[systemAt + 1];

await withProgram(
  async ({ context, address, store, double }) => {
    const work = mkdtempSync(join(tmpdir(), "qh-release-"));
    const publish = async (signature) => {
      const platforms = {};
      for (const [name, file] of Object.entries(INSTALLERS)) {
        writeFileSync(join(work, file), installer);
        await store(`put ${file} ${join(work, file)}`);
        platforms[name] = { url: `${double.storeOrigin}/${file}`, signature };
      }
      writeFileSync(
        join(work, "latest.json"),
        JSON.stringify({ version: "99.0.0", notes: "Fixes", pub_date: "2026-12-01T00:00:00Z", platforms }),
      );
      await store(`put latest.json ${join(work, "latest.json")}`);
    };
    try {
      const errors = [];
      const page = await context.newPage();
      watchErrors(page, errors);
      page.setDefaultTimeout(patience(20000));
      await page.goto(address);
      await signIn(page);

      // Signed with the trusted key: offered.
      await publish(trusted.signature(installer));
      await openSettingsTab(page, "Account");
      await page.click("[data-row='App updates'] button >> text=Update available");
      const offered = await page.waitForSelector("[data-row='App updates'] [role=status]");
      const text = await offered.textContent();
      check(text.startsWith("Update downloaded and verified: ") && /updates[\\/]quillharbor-99\.0\.0-/.test(text) &&
            text.endsWith(`-${INSTALLERS[system]}`), `offered: ${text}`);

      // Signed with another key: refused.
      await publish(other.signature(installer));
      await openSettingsTab(page, "Appearance");
      await openSettingsTab(page, "Account");
      await page.click("[data-row='App updates'] button >> text=Update available");
      const refusal = await page.waitForSelector("[data-row='App updates'] [role=alert]");
      check((await refusal.textContent()) === "The signature was created with a different key than the one provided",
            `refusal: ${await refusal.textContent()}`);
      check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
    } finally {
      rmSync(work, { recursive: true, force: true });
    }
  },
  { env: { QUILLHARBOR_UPDATE_PUBKEY: trusted.pubkey } },
);
