// A release of the program published on the local release host (the double's file store): the
// manifest "latest.json" and an installer for each system, signed with a minisign key made at
// test time.
import { createHash, generateKeyPairSync, randomBytes, sign } from "node:crypto";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const INSTALLERS = { "linux-x86_64": "installer.AppImage", "windows-x86_64": "installer.exe" };
export const installer = Buffer.from("#!/bin/sh\necho new release\n".repeat(2000));

// A minisign key: `pubkey` is the base64 of its public-key file, `signature(data)` the base64 of a
// signature file over `data` (prehashed).
export function minisignKey() {
  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  const id = randomBytes(8);
  const raw = Buffer.from(publicKey.export({ format: "jwk" }).x, "base64url");
  const b64 = (s) => Buffer.from(s).toString("base64");
  const line = Buffer.concat([Buffer.from("Ed"), id, raw]).toString("base64");
  return {
    pubkey: b64(`untrusted comment: minisign public key\n${line}\n`),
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

// A release host for one test: `publish(signature, version)` puts the installers and a manifest of
// `version` on the store; `close()` removes the test's files.
export function releaseHost({ store, double }) {
  const work = mkdtempSync(join(tmpdir(), "qh-release-"));
  return {
    async publish(signature, version = "99.0.0") {
      const platforms = {};
      for (const [name, file] of Object.entries(INSTALLERS)) {
        writeFileSync(join(work, file), installer);
        await store(`put ${file} ${join(work, file)}`);
        platforms[name] = { url: `${double.storeOrigin}/${file}`, signature };
      }
      writeFileSync(
        join(work, "latest.json"),
        JSON.stringify({ version, notes: "Fixes", pub_date: "2026-12-01T00:00:00Z", platforms }),
      );
      await store(`put latest.json ${join(work, "latest.json")}`);
    },
    close() {
      rmSync(work, { recursive: true, force: true });
    },
  };
}

// The sentence with which a build that has no installer to run answers a finished download.
export function notInstalledPattern(version, system) {
  const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  return new RegExp(
    `^Quillharbor ${escape(version)} was downloaded and verified, but this copy of Quillharbor cannot ` +
      `install updates by itself\\. Install it from .*updates[\\\\/]quillharbor-${escape(version)}-` +
      `${escape(INSTALLERS[system])}, then start Quillharbor again\\.$`,
  );
}
