// The main page's AuthStore over the identity provider's client and the core, and the registry of
// what clearing an account's page state empties (each store of the account adds itself).
import { onAuthStateChanged, onIdTokenChanged, signOut } from "firebase/auth";
import { invoke } from "../lib/bridge";
import { forwardLog } from "../cloud/redact";
import {
  identity,
  pendingSecondFactor,
  resolveTotpSignIn,
  setRememberMe,
} from "../cloud/identity";
import { signInWithCustomToken, signInWithEmailAndPassword } from "firebase/auth";
import { createAuthStore } from "./auth_store";

const clearers = new Set<() => void>();
const templateClearers = new Set<() => void>();
let closeUserDoc: () => void = () => undefined;

// Registers a part of the account's page state that a sign-out or a failed hand-over empties.
export function onAccountClear(clear: () => void, templates = false): () => void {
  const set = templates ? templateClearers : clearers;
  set.add(clear);
  return () => set.delete(clear);
}

export function setUserDocumentCloser(close: () => void): void {
  closeUserDoc = close;
}

export const auth = createAuthStore({
  invoke: (command, args) => invoke(command, args ?? {}),
  currentUser: () => identity().currentUser,
  onAuthStateChanged: (next, error) => onAuthStateChanged(identity(), next, error),
  onIdTokenChanged: (next) => onIdTokenChanged(identity(), next),
  setPersistence: setRememberMe,
  signInWithPassword: (email, password) => signInWithEmailAndPassword(identity(), email, password),
  mfaFromError: pendingSecondFactor,
  resolveTotp: resolveTotpSignIn,
  signInWithCustomToken: (token) => signInWithCustomToken(identity(), token),
  signOut: () => signOut(identity()),
  clearAll: () => clearers.forEach((c) => c()),
  clearTemplates: () => templateClearers.forEach((c) => c()),
  closeUserDocument: () => closeUserDoc(),
  log: (message) => void forwardLog("warn", message),
});
