// The tables every storage engine holds. Times are integers of nanoseconds
// since the Unix epoch; secrets the server must recognise (tokens, codes,
// tickets, auth keys) are stored only as SHA-256 hashes; everything a
// client sealed is an opaque blob.
#pragma once

namespace server {

// Types are written the SQLite way; the PostgreSQL engine maps BLOB to
// BYTEA and INTEGER to BIGINT.
inline constexpr const char* kSchema[] = {
    R"(CREATE TABLE IF NOT EXISTS accounts (
      id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, kdf TEXT NOT NULL,
      auth_hash BLOB NOT NULL, auth_verifier BLOB NOT NULL,
      enc_user_key BLOB NOT NULL, public_key BLOB NOT NULL, enc_private_key BLOB NOT NULL,
      credentials_version INTEGER NOT NULL, last_change_id BLOB,
      personal_vault_id TEXT NOT NULL, created_at INTEGER NOT NULL,
      passphrase_changed_at INTEGER NOT NULL, items_revision INTEGER NOT NULL))",
    R"(CREATE TABLE IF NOT EXISTS sessions (
      id TEXT PRIMARY KEY, token_hash BLOB NOT NULL UNIQUE, account_id TEXT NOT NULL,
      device TEXT NOT NULL, ip TEXT NOT NULL, created_at INTEGER NOT NULL,
      last_seen_at INTEGER NOT NULL, expires_at INTEGER NOT NULL,
      revoked_reason TEXT, revoked_at INTEGER))",
    "CREATE INDEX IF NOT EXISTS sessions_account ON sessions(account_id)",
    // One live code per purpose and key (an e-mail for sign-in and reset,
    // an account id for the account's own steps); target is the address a
    // code for an e-mail change belongs to.
    R"(CREATE TABLE IF NOT EXISTS codes (
      purpose TEXT NOT NULL, key TEXT NOT NULL, code_hash BLOB NOT NULL, target TEXT NOT NULL,
      expires_at INTEGER NOT NULL, misses INTEGER NOT NULL, PRIMARY KEY (purpose, key)))",
    R"(CREATE TABLE IF NOT EXISTS tickets (
      hash BLOB PRIMARY KEY, email TEXT NOT NULL, expires_at INTEGER NOT NULL,
      misses INTEGER NOT NULL))",
    R"(CREATE TABLE IF NOT EXISTS challenges (
      id TEXT PRIMARY KEY, ticket_hash BLOB NOT NULL, nonce BLOB NOT NULL,
      expires_at INTEGER NOT NULL))",
    // Sliding-window counters: code mails, failed proofs, user lookups.
    R"(CREATE TABLE IF NOT EXISTS throttle (
      key TEXT NOT NULL, at INTEGER NOT NULL))",
    "CREATE INDEX IF NOT EXISTS throttle_key ON throttle(key, at)",
    R"(CREATE TABLE IF NOT EXISTS vaults (
      id TEXT PRIMARY KEY, type TEXT NOT NULL, owner_id TEXT NOT NULL, enc_data BLOB NOT NULL,
      key_version INTEGER NOT NULL, revision INTEGER NOT NULL, rotate_needed INTEGER NOT NULL,
      created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL))",
    R"(CREATE TABLE IF NOT EXISTS members (
      vault_id TEXT NOT NULL, account_id TEXT NOT NULL, role TEXT NOT NULL,
      pending INTEGER NOT NULL, rekey INTEGER NOT NULL, enc_key BLOB, sealed_key BLOB,
      member_key_version INTEGER NOT NULL, invited_by TEXT NOT NULL, created_at INTEGER NOT NULL,
      PRIMARY KEY (vault_id, account_id)))",
    "CREATE INDEX IF NOT EXISTS members_account ON members(account_id)",
    R"(CREATE TABLE IF NOT EXISTS items (
      vault_id TEXT NOT NULL, id TEXT NOT NULL, kind TEXT NOT NULL, name TEXT NOT NULL,
      data BLOB, deleted INTEGER NOT NULL, key_version INTEGER NOT NULL,
      revision INTEGER NOT NULL, updated_at INTEGER NOT NULL, updated_by TEXT NOT NULL,
      PRIMARY KEY (vault_id, id)))",
    "CREATE INDEX IF NOT EXISTS items_revision ON items(vault_id, revision)",
    R"(CREATE TABLE IF NOT EXISTS account_items (
      account_id TEXT NOT NULL, id TEXT NOT NULL, kind TEXT NOT NULL, name TEXT NOT NULL,
      data BLOB, deleted INTEGER NOT NULL, revision INTEGER NOT NULL,
      updated_at INTEGER NOT NULL, modified_at INTEGER NOT NULL,
      PRIMARY KEY (account_id, id)))",
    "CREATE INDEX IF NOT EXISTS account_items_revision ON account_items(account_id, revision)",
};

}  // namespace server
