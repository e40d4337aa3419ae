import { describe, expect, it } from "vitest";
import { HEADER_LENGTH, Op, binaryInput, decodeFrame, encodeFrame, rawTermId, resizePayload, textInput } from "./frames";

const termId = "00112233445566778899aabb";

describe("terminal frames", () => {
  it("lays out code, raw id, little-endian sequence number and payload", () => {
    const frame = encodeFrame(Op.Ack, termId, 0x01020304, new Uint8Array([9, 8]));
    expect(Array.from(frame)).toEqual([
      3,
      0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb,
      0x04, 0x03, 0x02, 0x01,
      9, 8,
    ]);
  });

  it.each([
    ["output with payload", Op.Output, 1, [104, 105]],
    ["the largest sequence number", Op.Output, 0xffffffff, []],
    ["release without payload", Op.Release, 0, []],
    ["resize", Op.Resize, 0, [80, 0, 24, 0]],
  ])("decodes what it encodes: %s", (_name, op, seq, payload) => {
    const decoded = decodeFrame(encodeFrame(op, termId, seq, new Uint8Array(payload)));
    expect(decoded).not.toBeNull();
    expect(decoded!.op).toBe(op);
    expect(decoded!.termId).toBe(termId);
    expect(decoded!.seq).toBe(seq);
    expect(Array.from(decoded!.payload)).toEqual(payload);
  });

  it("decodes from an ArrayBuffer and from a view into a larger buffer", () => {
    const frame = encodeFrame(Op.Output, termId, 7, new Uint8Array([1, 2, 3]));
    expect(decodeFrame(frame.buffer as ArrayBuffer)?.seq).toBe(7);
    const larger = new Uint8Array(frame.length + 5);
    larger.set(frame, 5);
    const decoded = decodeFrame(larger.subarray(5));
    expect(decoded?.termId).toBe(termId);
    expect(Array.from(decoded!.payload)).toEqual([1, 2, 3]);
  });

  it("refuses frames shorter than the header", () => {
    expect(decodeFrame(new Uint8Array(HEADER_LENGTH - 1))).toBeNull();
    expect(decodeFrame(new Uint8Array(0))).toBeNull();
    expect(decodeFrame(new Uint8Array(HEADER_LENGTH))?.payload.length).toBe(0);
  });

  it.each([
    ["too short", "00112233445566778899aab"],
    ["too long", "00112233445566778899aabbc"],
    ["not hex", "00112233445566778899aabg"],
    ["empty", ""],
  ])("rejects a terminal id that is %s", (_name, id) => {
    expect(rawTermId(id)).toBeNull();
    expect(() => encodeFrame(Op.Attach, id)).toThrow();
  });

  it("reads upper-case ids and writes them back in lower case", () => {
    const decoded = decodeFrame(encodeFrame(Op.Attach, termId.toUpperCase()));
    expect(decoded?.termId).toBe(termId);
  });

  it("writes columns then rows as unsigned 16-bit numbers, clamped", () => {
    expect(Array.from(resizePayload(300, 50))).toEqual([0x2c, 0x01, 50, 0]);
    expect(Array.from(resizePayload(70000, -3))).toEqual([0xff, 0xff, 0, 0]);
    expect(Array.from(resizePayload(Number.NaN, 24.9))).toEqual([0, 0, 24, 0]);
  });

  it("sends typed text as UTF-8 and binary input one byte per character", () => {
    expect(Array.from(textInput("é€"))).toEqual([0xc3, 0xa9, 0xe2, 0x82, 0xac]);
    // Mouse reports carry bytes above 127 as single characters.
    expect(Array.from(binaryInput("\x1b[M\xa0\u0141"))).toEqual([0x1b, 0x5b, 0x4d, 0xa0, 0x41]);
  });
});
