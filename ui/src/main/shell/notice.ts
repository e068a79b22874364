// The workspace's one notice line: the page's own notice, else the workspace recording's error,
// else the companion mirror's error, else the errors the core's companion snapshot carries (the
// capture's, then the last output's). The snapshot's errors live in the core until the next
// recording; dismissing one hides that very text until the snapshot drops or changes it.
export interface SnapshotErrors {
  captureError?: string | null;
  outputError?: string | null;
}

export interface DismissedErrors {
  capture: string | null;
  output: string | null;
}

export const NOTHING_DISMISSED: DismissedErrors = { capture: null, output: null };

export function noticeText(
  notice: string | null,
  recordingError: string | null,
  companionError: string | null,
  snapshot: SnapshotErrors | null | undefined,
  dismissed: DismissedErrors,
): string | null {
  const capture = snapshot?.captureError ?? null;
  const output = snapshot?.outputError ?? null;
  return (
    notice ??
    recordingError ??
    companionError ??
    (capture !== dismissed.capture ? capture : null) ??
    (output !== dismissed.output ? output : null) ??
    null
  );
}

// What the dismiss button hides of the snapshot: the errors it shows now.
export function dismissSnapshotErrors(snapshot: SnapshotErrors | null | undefined): DismissedErrors {
  return { capture: snapshot?.captureError ?? null, output: snapshot?.outputError ?? null };
}

// A dismissed text is forgotten once the snapshot no longer carries it, so that the same failure
// reported again later shows again.
export function stillDismissed(dismissed: DismissedErrors, snapshot: SnapshotErrors | null | undefined): DismissedErrors {
  const capture = dismissed.capture !== null && dismissed.capture === (snapshot?.captureError ?? null) ? dismissed.capture : null;
  const output = dismissed.output !== null && dismissed.output === (snapshot?.outputError ?? null) ? dismissed.output : null;
  return capture === dismissed.capture && output === dismissed.output ? dismissed : { capture, output };
}
