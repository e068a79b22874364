import { Toaster } from "sonner";
import logo from "../assets/quillharbor-mark.png";
import { BuildIdentityLine } from "../lib/BuildIdentity";
import { SignIn } from "./SignIn";

export function BasicApp() {
  return (
    <main className="main-page">
      <img src={logo} alt="" width={64} height={64} />
      <h1>Quillharbor</h1>
      <SignIn />
      <BuildIdentityLine />
      <Toaster position="bottom-right" />
    </main>
  );
}
