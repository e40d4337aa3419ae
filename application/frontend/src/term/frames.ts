// The binary frames of the terminal socket. Every frame is one binary
// WebSocket message: an operation code, the terminal's 12 raw id bytes, an
// unsigned 32-bit sequence number (little-endian) and a payload. Pure
// functions only, so the codec is tested without any socket.

export const Op = {
  Output: 1,
  Input: 2,
  Ack: 3,
  Resize: 4,
  Attach: 5,
  Release: 6,
} as const;

export type OpCode = (typeof Op)[keyof typeof Op];

/** Bytes before the payload: code (1), raw id (12), sequence number (4). */
export const HEADER_LENGTH = 17;
export const RAW_ID_LENGTH = 12;

export interface Frame {
  op: number;
  /** The terminal id in its 24-character hexadecimal form. */
  termId: string;
  seq: number;
  payload: Uint8Array;
}

const hexPattern = /^[0-9a-fA-F]{24}$/;

/** The 12 raw bytes of a terminal id, or null when the id is not 24 hex digits. */
export function rawTermId(termId: string): Uint8Array | null {
  if (!hexPattern.test(termId)) return null;
  const raw = new Uint8Array(RAW_ID_LENGTH);
  for (let i = 0; i < RAW_ID_LENGTH; i++) raw[i] = parseInt(termId.slice(2 * i, 2 * i + 2), 16);
  return raw;
}

function hexOf(bytes: Uint8Array): string {
  let out = "";
  for (const byte of bytes) out += byte.toString(16).padStart(2, "0");
  return out;
}

/**
 * One frame for the program. Throws on a malformed terminal id: ids come from
 * the program's own `Open` answer, so a bad one is a bug, not input.
 */
export function encodeFrame(op: OpCode, termId: string, seq = 0, payload: Uint8Array = new Uint8Array(0)): Uint8Array {
  const raw = rawTermId(termId);
  if (!raw) throw new Error(`not a terminal id: ${JSON.stringify(termId)}`);
  const frame = new Uint8Array(HEADER_LENGTH + payload.length);
  frame[0] = op;
  frame.set(raw, 1);
  new DataView(frame.buffer).setUint32(13, seq >>> 0, true);
  frame.set(payload, HEADER_LENGTH);
  return frame;
}

/** Reads one frame from the program; null when it is too short to be one. */
export function decodeFrame(data: ArrayBuffer | Uint8Array): Frame | null {
  const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
  if (bytes.length < HEADER_LENGTH) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return {
    op: bytes[0]!,
    termId: hexOf(bytes.subarray(1, 1 + RAW_ID_LENGTH)),
    seq: view.getUint32(13, true),
    payload: bytes.subarray(HEADER_LENGTH),
  };
}

/** Columns, then rows, each an unsigned 16-bit little-endian number. */
export function resizePayload(columns: number, rows: number): Uint8Array {
  const payload = new Uint8Array(4);
  const view = new DataView(payload.buffer);
  view.setUint16(0, clampUint16(columns), true);
  view.setUint16(2, clampUint16(rows), true);
  return payload;
}

function clampUint16(n: number): number {
  if (!Number.isFinite(n)) return 0;
  return Math.min(0xffff, Math.max(0, Math.trunc(n)));
}

const encoder = new TextEncoder();

/** Typed or pasted text goes to the shell as UTF-8. */
export function textInput(text: string): Uint8Array {
  return encoder.encode(text);
}

/**
 * The emulator's binary input (mouse reports and the like) is a string with
 * one character per byte: each character code modulo 256.
 */
export function binaryInput(data: string): Uint8Array {
  const bytes = new Uint8Array(data.length);
  for (let i = 0; i < data.length; i++) bytes[i] = data.charCodeAt(i) & 0xff;
  return bytes;
}
