// Small builders of hosts, folders and sessions for the page's tests.

import type { Folder, Identity, Profile, SessionInfo, SessionState } from "../../bridge/generated";

export function host(id: string, fields: Partial<Profile> = {}): Profile {
  return { id, vaultId: "v1", name: id, host: `${id}.example`, port: 22, user: "", auth: "password", ...fields };
}

export function folder(id: string, parentId?: string, fields: Partial<Folder> = {}): Folder {
  return { id, vaultId: "v1", name: id, parentId, ...fields };
}

export function identity(id: string, username: string, name = id): Identity {
  return { id, vaultId: "v1", name, username, hasPassword: false };
}

export function session(id: string, profileId: string, state: SessionState): SessionInfo {
  return { id, target: "", state, latencyMs: 0, profileId };
}
