// The OpenSSL passphrase format the notes share with the web application: base64 of "Salted__",
// an 8-byte salt and the AES-256-CBC cipher text (PKCS#7 padding), with key and IV from
// EVP_BytesToKey over MD5 with one iteration. Readable by `openssl enc -d -aes-256-cbc -md md5 -a`.
import { md5 } from "./md5";

const MAGIC = new TextEncoder().encode("Salted__");

function concat(...parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

export function bytesToKey(password: Uint8Array, salt: Uint8Array): { key: Uint8Array; iv: Uint8Array } {
  let derived: Uint8Array = new Uint8Array(0);
  let block: Uint8Array = new Uint8Array(0);
  while (derived.length < 48) {
    block = md5(concat(block, password, salt));
    derived = concat(derived, block);
  }
  return { key: derived.slice(0, 32), iv: derived.slice(32, 48) };
}

function toBase64(bytes: Uint8Array): string {
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

function fromBase64(text: string): Uint8Array | null {
  const clean = text.replace(/\s+/g, "");
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(clean) || clean.length % 4 !== 0) return null;
  try {
    return Uint8Array.from(atob(clean), (c) => c.charCodeAt(0));
  } catch {
    return null;
  }
}

async function aesKey(key: Uint8Array, usage: KeyUsage) {
  return crypto.subtle.importKey("raw", key as BufferSource, { name: "AES-CBC" }, false, [usage]);
}

export async function encryptPassphrase(plain: string, passphrase: string, salt?: Uint8Array): Promise<string> {
  const s = salt ?? crypto.getRandomValues(new Uint8Array(8));
  const { key, iv } = bytesToKey(new TextEncoder().encode(passphrase), s);
  const cipher = new Uint8Array(
    await crypto.subtle.encrypt({ name: "AES-CBC", iv: iv as BufferSource }, await aesKey(key, "encrypt"), new TextEncoder().encode(plain) as BufferSource),
  );
  return toBase64(concat(MAGIC, s, cipher));
}

export class DecryptError extends Error {}

// The plain text, or DecryptError when the text is not in the format, the padding is wrong or the
// result is not UTF-8.
export async function decryptPassphrase(stored: string, passphrase: string): Promise<string> {
  const bytes = fromBase64(stored);
  if (!bytes || bytes.length < 32 || (bytes.length - 16) % 16 !== 0 || MAGIC.some((b, i) => bytes[i] !== b)) {
    throw new DecryptError("Not an encrypted note");
  }
  const { key, iv } = bytesToKey(new TextEncoder().encode(passphrase), bytes.slice(8, 16));
  let plain: ArrayBuffer;
  try {
    plain = await crypto.subtle.decrypt({ name: "AES-CBC", iv: iv as BufferSource }, await aesKey(key, "decrypt"), bytes.slice(16) as BufferSource);
  } catch {
    throw new DecryptError("Wrong key or damaged note");
  }
  try {
    return new TextDecoder("utf-8", { fatal: true }).decode(plain);
  } catch {
    throw new DecryptError("The note is not UTF-8 text");
  }
}
