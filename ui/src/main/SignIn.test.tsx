import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";

const identity = vi.hoisted(() => ({
  signInWithPassword: vi.fn(),
  signOutIdentity: vi.fn(async () => undefined),
}));
vi.mock("../cloud/identity", () => identity);

import { SignIn } from "./SignIn";

const invoke = vi.fn();
beforeEach(() => {
  invoke.mockReset();
  identity.signInWithPassword.mockReset();
  identity.signOutIdentity.mockClear();
  window.__QUILLHARBOR__ = { invoke, listen: vi.fn() };
  identity.signInWithPassword.mockResolvedValue({ uid: "u1", email: "a@b.example", getIdToken: async () => "id-token" });
});

function submit(remember = true) {
  render(<SignIn />);
  fireEvent.change(screen.getByLabelText("Email"), { target: { value: " a@b.example " } });
  fireEvent.change(screen.getByLabelText("Password"), { target: { value: "pw" } });
  if (!remember) fireEvent.click(screen.getByLabelText("Remember me on this device"));
  fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
}

describe("SignIn", () => {
  it("counts the user as signed in only after the core accepted the token", async () => {
    invoke.mockResolvedValue(null);
    submit(false);
    await screen.findByText("Signed in as a@b.example");
    expect(identity.signInWithPassword).toHaveBeenCalledWith("a@b.example", "pw", false);
    expect(invoke).toHaveBeenCalledWith("set_current_user", { userId: "u1", authToken: "id-token" });
  });

  it("signs out of both sides and shows the core's refusal", async () => {
    invoke.mockImplementation(async (cmd: string) => {
      if (cmd === "set_current_user") throw "Authentication failed: Token has expired";
      return null;
    });
    submit();
    expect((await screen.findByRole("alert")).textContent).toBe("Authentication failed: Token has expired");
    await waitFor(() => expect(identity.signOutIdentity).toHaveBeenCalled());
    expect(invoke).toHaveBeenCalledWith("clear_current_user", {});
    expect(screen.queryByText(/Signed in as/)).toBeNull();
  });
});
