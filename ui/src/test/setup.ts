// Shared set-up of the page tests: nothing yet beyond the DOM of jsdom.
import { afterEach } from "vitest";
import { cleanup } from "@testing-library/react";

afterEach(() => cleanup());
