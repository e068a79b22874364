// Whether a recording on this device has already captured speech: then the microphone is known to
// work, and the setup panel no longer says that it has not been verified.
import { useEffect, useState } from "react";

const KEY = "quillharbor-microphone-verified";

export function microphoneVerified(): boolean {
  return localStorage.getItem(KEY) === "true";
}

// Called with the transcript a recording produced: a transcript with words proves the capture.
export function noteRecordedTranscript(transcript: unknown): void {
  if (typeof transcript === "string" && transcript.trim() !== "" && !microphoneVerified()) {
    localStorage.setItem(KEY, "true");
    window.dispatchEvent(new Event(KEY));
  }
}

export function useMicrophoneVerified(): boolean {
  const [verified, setVerified] = useState(microphoneVerified);
  useEffect(() => {
    const update = () => setVerified(microphoneVerified());
    window.addEventListener(KEY, update);
    window.addEventListener("storage", update);
    return () => {
      window.removeEventListener(KEY, update);
      window.removeEventListener("storage", update);
    };
  }, []);
  return verified;
}
