// The answers each kind of prompt sends back, and the list of open prompts.
// Kept apart from the dialogs so the rules are tested without a page.

import { PromptKindValues, type Answer, type PromptRequest } from "../bridge/generated";

export function answer(values: string[], choice = "", always = false): Answer {
  return { values, choice, always };
}

/** How the password question is answered: the password itself, or a key instead. */
export type PasswordMode = "password" | "keypaste" | "keyfile";

export function passwordAnswer(mode: PasswordMode, value: string): Answer {
  return answer([value], mode === "password" ? "" : mode);
}

/**
 * Whether the typed text unlocks the choices of a changed host key: it must
 * be the prompt's confirm text, in any case (spaces around it do not count).
 */
export function confirmMatches(typed: string, confirm: string | undefined): boolean {
  if (!confirm) return true;
  return typed.trim().toLowerCase() === confirm.trim().toLowerCase();
}

/** The actions of the file-exists question, in the order they are offered. */
export const fileExistsChoices = ["overwrite", "resume", "rename", "skip", "cancel"] as const;
export type FileExistsChoice = (typeof fileExistsChoices)[number];

export function fileExistsAnswer(choice: FileExistsChoice, newName: string, always: boolean): Answer {
  return answer(choice === "rename" ? [newName] : [], choice, always);
}

/**
 * A prompt request as the program sent it, or null when the payload cannot be
 * one (no id, or a kind the program does not send): such a payload is dropped.
 */
export function readPromptRequest(payload: unknown): PromptRequest | null {
  if (typeof payload !== "object" || payload === null) return null;
  const req = payload as Partial<PromptRequest>;
  if (typeof req.id !== "string" || req.id === "" || !PromptKindValues.some((k) => k === req.kind)) return null;
  const fields = Array.isArray(req.fields)
    ? req.fields.filter((f) => typeof f === "object" && f !== null && typeof f.label === "string")
    : undefined;
  return {
    ...req,
    id: req.id,
    kind: req.kind,
    sessionId: typeof req.sessionId === "string" ? req.sessionId : "",
    target: typeof req.target === "string" ? req.target : "",
    title: typeof req.title === "string" ? req.title : "",
    ...(fields ? { fields } : {}),
  } as PromptRequest;
}

/** Adds a prompt to the open ones; a request that comes again replaces the old one in place. */
export function withPrompt(open: readonly PromptRequest[], req: PromptRequest): PromptRequest[] {
  const at = open.findIndex((p) => p.id === req.id);
  if (at < 0) return [...open, req];
  const next = [...open];
  next[at] = req;
  return next;
}

export function withoutPrompt(open: readonly PromptRequest[], id: string): PromptRequest[] {
  return open.some((p) => p.id === id) ? open.filter((p) => p.id !== id) : (open as PromptRequest[]);
}
