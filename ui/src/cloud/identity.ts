// The identity provider's client (the auth instance) and the cloud database client, created once
// from the cloud configuration when a page's script loads. The signed-in user survives a restart
// (local persistence) unless the user did not ask to be remembered (in-memory persistence, set
// before each sign-in attempt). The database keeps nothing on disk (memory-only cache).
import { initializeApp, type FirebaseApp } from "firebase/app";
import {
  browserLocalPersistence,
  inMemoryPersistence,
  initializeAuth,
  setPersistence,
  signInWithCustomToken,
  signInWithEmailAndPassword,
  getMultiFactorResolver,
  signOut,
  TotpMultiFactorGenerator,
  type Auth,
  type MultiFactorError,
  type MultiFactorInfo,
  type MultiFactorResolver,
  type User,
} from "firebase/auth";
import { initializeFirestore, memoryLocalCache, type Firestore } from "firebase/firestore";
import { cloudConfig } from "./config";

let app: FirebaseApp | undefined;
let auth: Auth | undefined;
let firestore: Firestore | undefined;

export function cloudApp(): FirebaseApp {
  app ??= initializeApp(cloudConfig);
  return app;
}

export function identity(): Auth {
  auth ??= initializeAuth(cloudApp(), { persistence: [browserLocalPersistence, inMemoryPersistence] });
  return auth;
}

export function cloudFirestore(): Firestore {
  firestore ??= initializeFirestore(cloudApp(), { localCache: memoryLocalCache() });
  return firestore;
}

export function currentIdentityUser(): User | null {
  return identity().currentUser;
}

async function rememberChoice(remember: boolean): Promise<void> {
  await setPersistence(identity(), remember ? browserLocalPersistence : inMemoryPersistence);
}

export async function signInWithPassword(email: string, password: string, remember: boolean): Promise<User> {
  await rememberChoice(remember);
  return (await signInWithEmailAndPassword(identity(), email, password)).user;
}

// The browser sign-in ends with a custom token from the core (`start_browser_signin`).
export async function signInWithToken(customToken: string, remember: boolean): Promise<User> {
  await rememberChoice(remember);
  return (await signInWithCustomToken(identity(), customToken)).user;
}

export function signOutIdentity(): Promise<void> {
  return signOut(identity());
}

export async function setRememberMe(remember: boolean): Promise<void> {
  await rememberChoice(remember);
}

// The pending second factor of a failed sign-in ("auth/multi-factor-auth-required"), or null.
export function pendingSecondFactor(error: unknown) {
  if ((error as { code?: unknown })?.code !== "auth/multi-factor-auth-required") return null;
  const resolver = getMultiFactorResolver(identity(), error as MultiFactorError);
  const totp = resolver.hints.find((h) => h.factorId === "totp");
  const phone = resolver.hints.find((h) => h.factorId === "phone") as (MultiFactorInfo & { phoneNumber?: string }) | undefined;
  return { resolver, totpHintUid: totp?.uid ?? null, phoneHint: phone?.phoneNumber ?? null };
}

export async function resolveTotpSignIn(resolver: unknown, factorUid: string, code: string): Promise<void> {
  const assertion = TotpMultiFactorGenerator.assertionForSignIn(factorUid, code);
  await (resolver as MultiFactorResolver).resolveSignIn(assertion);
}
