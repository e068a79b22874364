import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { DownloadProgressMeter } from "./DownloadProgressMeter";

describe("DownloadProgressMeter", () => {
  it("draws nothing without entries", () => {
    const { container } = render(<DownloadProgressMeter entries={[]} />);
    expect(container.innerHTML).toBe("");
  });

  it("one entry: a clamped bar with its label and speed", () => {
    const { container } = render(
      <DownloadProgressMeter entries={[{ id: "small", percentage: 140, label: "Mini", speed: 2.345 }]} showSpeed showLabel />,
    );
    expect((container.querySelector(".progress-bar") as HTMLElement).style.width).toBe("100%");
    expect(container.textContent).toBe("Mini2.3MB/s");
    const slow = render(<DownloadProgressMeter entries={[{ id: "u", percentage: -3 }]} showSpeed />);
    expect(slow.container.textContent).toBe("Downloading...");
  });

  it("several entries: a tiny bar each and the count", () => {
    const { container } = render(
      <DownloadProgressMeter entries={[{ id: "a", percentage: 10 }, { id: "b", percentage: 20, label: "B" }]} />,
    );
    const bars = container.querySelectorAll(".progress-track");
    expect([...bars].map((b) => b.getAttribute("title"))).toEqual(["10%", "B"]);
    expect(container.textContent).toBe("2 downloading...");
  });
});
