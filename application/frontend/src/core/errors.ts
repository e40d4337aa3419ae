// What the page says when a call fails.

import { CANCELED } from "../bridge/client";
import { texts } from "../texts";

/**
 * The text to show for a failed call: the error record's own message when the
 * record has a string code and a non-blank message, the generic text
 * otherwise, and nothing (null) for a cancelled call.
 */
export function errorText(err: unknown): string | null {
  if (typeof err === "object" && err !== null) {
    const { code, message } = err as { code?: unknown; message?: unknown };
    if (code === CANCELED) return null;
    if (typeof code === "string" && typeof message === "string" && message.trim() !== "") return message;
  }
  return texts.genericError;
}
