// A wait's limit in the page-logic tests: `ms` times how many times longer this build's tests may
// wait (QH_TEST_TIME_SCALE, set by CTest). A limit catches a hang, it judges no speed.
const timeScale = Math.max(1, Number(process.env.QH_TEST_TIME_SCALE ?? "1") || 1);

export const patience = (ms: number): number => ms * timeScale;
