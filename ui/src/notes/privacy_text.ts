// What the settings page says about how notes are protected. It says only what is true: notes
// synced to the cloud are encrypted with a key made from the account (or shared group) id, which
// the cloud service knows, so that is not end-to-end encryption.
export const PRIVACY_HEADING = "Your Data Stays Private";
export const PRIVACY_TEXT =
  "Quillharbor is designed with healthcare privacy in mind. Notes saved on this device are encrypted with " +
  "AES-256-GCM before they are stored, and the key is kept in your system's credential store and is unique to " +
  "your account. Notes synced to the cloud are encrypted before they are uploaded, with a key derived from your " +
  "account or shared group; this is not end-to-end encryption, so the cloud service that stores them can read " +
  "them. Turn on Offline AI Processing to keep transcripts and notes off the cloud.";
