/// <reference types="vite/client" />

// Settings of the build, compiled into the page scripts (see vite.config.ts).
declare const __QH_CLOUD_CONFIG__: {
  apiKey: string;
  authDomain: string;
  databaseURL: string;
  projectId: string;
  storageBucket: string;
  messagingSenderId: string;
  appId: string;
  measurementId: string;
};
declare const __QH_WEB_APP_ORIGIN__: string;
declare const __QH_APP_VERSION__: string;
