import { describe, expect, it } from "vitest";
import { BridgeError } from "../bridge/client";
import { errorText } from "./errors";

const generic = "Something went wrong. Try again, and restart Shellwick if it keeps happening.";

describe("the text shown for a failed call", () => {
  it.each([
    ["a record with code and message", new BridgeError("not_found", "The host no longer exists.", false), "The host no longer exists."],
    ["a plain object record", { code: "timeout", message: "This took too long.", retryable: true }, "This took too long."],
    ["an empty code still counts as a string", { code: "", message: "Said." }, "Said."],
    ["a blank message", { code: "internal", message: " \n\t" }, generic],
    ["an empty message", new BridgeError("internal", "", false), generic],
    ["a code that is not a string", { code: 5, message: "Five." }, generic],
    ["a missing code", { message: "No code." }, generic],
    ["a message that is not a string", { code: "x", message: 42 }, generic],
    ["an ordinary exception", new TypeError("undefined is not a function"), generic],
    ["a string", "boom", generic],
    ["nothing", undefined, generic],
    ["null", null, generic],
  ])("%s", (_name, err, shown) => {
    expect(errorText(err)).toBe(shown);
  });

  it("says nothing for a cancelled call, whatever its message", () => {
    expect(errorText(new BridgeError("canceled", "The operation has been cancelled.", false))).toBeNull();
    expect(errorText({ code: "canceled", message: "" })).toBeNull();
  });
});
