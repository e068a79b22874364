// The offline password of the local notes: the settings row with its status, and the set-up and
// unlock dialogs (the Home and My notes pages use the unlock dialog as well).
import { useCallback, useContext, useEffect, useState, type ReactNode } from "react";
import { CircleAlert, Eye, EyeOff, Lock, TriangleAlert, X } from "lucide-react";
import { InsideWorkspaceDialog, WorkspaceDialog } from "../main/shell/WorkspaceDialog";
import { offlineLockChanged } from "../stores/offline_lock";
import { errorText, invoke } from "../lib/bridge";
import { SettingRow } from "./controls";
import { passwordProblem } from "./rules";

export interface OfflinePasswordStatus {
  is_set: boolean;
  is_unlocked: boolean;
}

const DESCRIPTION =
  "Add additional protection for local data by setting your own password. Recommended for shared devices. Password is stored in memory only and required each time you restart the app.";

function PasswordField({
  label,
  placeholder,
  value,
  onChange,
  autoFocus,
  onEnter,
}: {
  label: string;
  placeholder: string;
  value: string;
  onChange: (v: string) => void;
  autoFocus?: boolean;
  onEnter?: () => void;
}) {
  const [visible, setVisible] = useState(false);
  return (
    <label className="password-field">
      <span>{label}</span>
      <span className="password-input">
        <input
          type={visible ? "text" : "password"}
          placeholder={placeholder}
          value={value}
          autoFocus={autoFocus}
          onChange={(e) => onChange(e.target.value)}
          onKeyDown={(e) => e.key === "Enter" && onEnter?.()}
        />
        <button type="button" className="icon-button" aria-label={visible ? `Hide ${label}` : `Show ${label}`} onClick={() => setVisible((v) => !v)}>
          {visible ? <EyeOff size={15} aria-hidden="true" /> : <Eye size={15} aria-hidden="true" />}
        </button>
      </span>
    </label>
  );
}

// A password dialog: a workspace dialog of its own, or only its card inside another workspace
// dialog (My notes' "Unlock local notes").
function Modal({ title, onClose, children }: { title: string; onClose?: () => void; children: ReactNode }) {
  const nested = useContext(InsideWorkspaceDialog);
  const card = (
    <>
      <header>
        <Lock size={16} aria-hidden="true" />
        <h2>{title}</h2>
        {onClose && (
          <button type="button" className="icon-button" aria-label="Close" onClick={onClose}>
            <X size={15} aria-hidden="true" />
          </button>
        )}
      </header>
      {children}
    </>
  );
  if (nested) return <div className="modal-card">{card}</div>;
  return (
    <WorkspaceDialog label={title} onClose={onClose ?? (() => undefined)} className="modal-card" backdropClassName="workspace-modal password-modal">
      {card}
    </WorkspaceDialog>
  );
}

export function OfflinePasswordSetupDialog({ onComplete, onCancel }: { onComplete: () => void; onCancel: () => void }) {
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const submit = async () => {
    setError(null);
    const problem = passwordProblem(password, confirm);
    if (problem) {
      setError(problem);
      return;
    }
    setRunning(true);
    try {
      await invoke("setup_offline_password", { password, passwordConfirm: confirm });
      offlineLockChanged();
      onComplete();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setRunning(false);
    }
  };
  return (
    <Modal title="Set Offline Password" onClose={onCancel}>
      <div className="notice-box">
        <strong>Store your password securely</strong>
        <p>This password encrypts your local notes and dictations. If you forget it, you'll need to reset and delete all local data. There is no recovery option.</p>
      </div>
      {error && (
        <p className="inline-error" role="alert">
          {error}
        </p>
      )}
      <PasswordField label="Password" placeholder="Enter password" value={password} onChange={setPassword} />
      <p className="hint">Minimum 8 characters, 1 number, 1 symbol</p>
      <PasswordField label="Confirm Password" placeholder="Confirm password" value={confirm} onChange={setConfirm} />
      <div className="modal-actions">
        <button type="button" className="secondary-button" onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className="primary-button" disabled={running || !password || !confirm} onClick={() => void submit()}>
          {running ? "Setting up..." : "Set Password"}
        </button>
      </div>
    </Modal>
  );
}

const FORGOT_FIRST = "⚠️ Forgot your password?\n\nThe only option is to RESET and DELETE ALL local notes and dictations.\n\nThis action cannot be undone. Continue?";
const FORGOT_SECOND = "⚠️ FINAL WARNING\n\nAll offline data will be permanently deleted.\n\nAre you absolutely sure?";

export function OfflinePasswordUnlockDialog({
  onUnlock,
  onCancel,
  onReset,
  allowCancel = true,
}: {
  onUnlock: () => void;
  onCancel?: () => void;
  onReset?: () => void;
  allowCancel?: boolean;
}) {
  const [password, setPassword] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const unlock = async () => {
    if (!password || running) return;
    setError(null);
    setRunning(true);
    try {
      await invoke("unlock_offline_session", { password });
      offlineLockChanged();
      onUnlock();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setRunning(false);
    }
  };
  const forgot = async () => {
    if (!window.confirm(FORGOT_FIRST) || !window.confirm(FORGOT_SECOND)) return;
    setRunning(true);
    try {
      await invoke("reset_offline_data");
      offlineLockChanged();
      (onReset ?? onCancel)?.();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setRunning(false);
    }
  };
  return (
    <Modal title="Unlock Data" onClose={allowCancel && onCancel ? onCancel : undefined}>
      <p className="notice-box">Your local notes and dictations are encrypted. Enter your password to access them.</p>
      {error && (
        <p className="inline-error" role="alert">
          <CircleAlert size={14} aria-hidden="true" /> {error}
        </p>
      )}
      <PasswordField label="Password" placeholder="Enter your password" value={password} onChange={setPassword} autoFocus onEnter={() => void unlock()} />
      <div className="modal-actions">
        {allowCancel && (
          <button type="button" className="secondary-button" onClick={onCancel}>
            Cancel
          </button>
        )}
        <button type="button" className="primary-button" disabled={running || !password} onClick={() => void unlock()}>
          {running ? "Unlocking..." : "Unlock"}
        </button>
      </div>
      <hr />
      <button type="button" className="danger-button wide" onClick={() => void forgot()}>
        Forgot Password? Reset &amp; Delete All Data
      </button>
    </Modal>
  );
}

export function OfflinePasswordRow() {
  const [status, setStatus] = useState<OfflinePasswordStatus | null>(null);
  const [dialog, setDialog] = useState<"setup" | "unlock" | "reset" | null>(null);
  const [resetting, setResetting] = useState(false);
  const read = useCallback(() => {
    invoke<OfflinePasswordStatus>("get_offline_password_status").then(setStatus, () => undefined);
  }, []);
  useEffect(read, [read]);
  const done = () => {
    setDialog(null);
    read();
  };
  const lock = () =>
    void invoke("lock_offline_session").then(() => {
      offlineLockChanged();
      read();
    }, () => undefined);

  if (dialog === "setup") return <OfflinePasswordSetupDialog onComplete={done} onCancel={() => setDialog(null)} />;
  if (dialog === "unlock") return <OfflinePasswordUnlockDialog onUnlock={done} onCancel={() => setDialog(null)} onReset={done} />;

  const reset = async () => {
    setDialog(null);
    setResetting(true);
    try {
      await invoke("reset_offline_data");
      offlineLockChanged();
      read();
      window.alert("All offline data has been deleted and password removed.");
    } catch (e) {
      window.alert("Failed to reset: " + errorText(e));
    } finally {
      setResetting(false);
    }
  };

  if (!status) {
    return (
      <SettingRow title="Local Encryption Password (Recommended)">
        <span>Loading...</span>
      </SettingRow>
    );
  }
  if (!status.is_set) {
    return (
      <SettingRow title="Local Encryption Password (Recommended)" description={DESCRIPTION}>
        <button type="button" className="primary-button" onClick={() => setDialog("setup")}>
          Set Up Password
        </button>
      </SettingRow>
    );
  }
  return (
    <>
      <SettingRow title="Local Encryption Password" description={DESCRIPTION}>
        <div className="password-status">
          <span role="status">
            <Lock size={13} aria-hidden="true" /> Status: {status.is_unlocked ? "Unlocked" : "Locked"}
          </span>
          {status.is_unlocked ? (
            <button type="button" className="secondary-button" onClick={lock}>
              Lock
            </button>
          ) : (
            <button type="button" className="secondary-button" onClick={() => setDialog("unlock")}>
              Unlock
            </button>
          )}
          <button type="button" className="text-button danger" disabled={resetting} onClick={() => setDialog("reset")}>
            {resetting ? "Resetting..." : "Reset & Delete Data"}
          </button>
        </div>
      </SettingRow>
      {dialog === "reset" && (
        <WorkspaceDialog label="Delete All Offline Data?" onClose={() => setDialog(null)} className="modal-card" backdropClassName="workspace-modal">
          <TriangleAlert size={22} className="danger" aria-hidden="true" />
          <h2>Delete All Offline Data?</h2>
          <p>This will permanently delete all local notes, dictations, and your encryption password.</p>
          <p className="danger">This action cannot be undone.</p>
          <div className="modal-actions">
            <button type="button" className="secondary-button" onClick={() => setDialog(null)}>
              Cancel
            </button>
            <button type="button" className="danger-button" onClick={() => void reset()}>
              Delete Everything
            </button>
          </div>
        </WorkspaceDialog>
      )}
    </>
  );
}
