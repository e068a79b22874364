// Turning call audio on, the one way every page does it: the capture must be available on this
// device and the user must grant access; only then does the setting change. Each page says in its
// own words why call audio stayed off; a failed step rejects as it did.
export type CallAudioRefusal = "unavailable" | "not-granted";

export interface CallAudioSteps {
  // Whether this device can capture call audio.
  available(): Promise<boolean>;
  // Asks the operating system for access; true when granted.
  requestAccess(): Promise<boolean>;
  // Turns the setting on.
  turnOn(): Promise<void>;
}

// Null once call audio is on, else why it stayed off.
export async function enableCallAudio(steps: CallAudioSteps): Promise<CallAudioRefusal | null> {
  if ((await steps.available()) !== true) return "unavailable";
  if ((await steps.requestAccess()) !== true) return "not-granted";
  await steps.turnOn();
  return null;
}
