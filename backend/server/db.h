// The server's storage seam: SQL transactions over a small value type. The
// endpoint logic writes portable SQL (numbered "$1" parameters, ON CONFLICT
// upserts); each engine supplies its own schema and connection handling.
// SQLite is the embedded default; PostgreSQL serves several instances.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/result.h"

namespace server {

using Bytes = wire::Bytes;

// NULL, an integer, text or a blob.
using Value = std::variant<std::monostate, int64_t, std::string, Bytes>;

struct Row {
  std::vector<Value> cols;
  bool Null(std::size_t i) const { return std::holds_alternative<std::monostate>(cols.at(i)); }
  int64_t Int(std::size_t i) const;  // 0 for NULL
  std::string Text(std::size_t i) const;  // "" for NULL
  Bytes Blob(std::size_t i) const;  // empty for NULL
};
using Rows = std::vector<Row>;

// One transaction. Dropping it without Commit rolls it back. Not
// thread-safe: it belongs to the request that began it.
class Tx {
 public:
  virtual ~Tx() = default;
  virtual Result<Rows> Query(std::string_view sql, std::initializer_list<Value> params = {}) = 0;
  // Rows changed by the statement.
  virtual Result<int64_t> Exec(std::string_view sql, std::initializer_list<Value> params = {}) = 0;
  virtual Status Commit() = 0;
  // True once a statement or the commit lost a race with a concurrent
  // transaction: nothing of this one holds, and running the whole request
  // again on a new transaction decides it. Never set on SQLite, whose
  // writers take turns.
  virtual bool Retryable() const { return false; }
};

class Db {
 public:
  virtual ~Db() = default;
  // Waits for its turn when the engine serialises writers; transactions are
  // short (no network call or question happens inside one).
  virtual Result<std::unique_ptr<Tx>> Begin() = 0;
};

// The SQLite file at path (created with the schema when new; WAL journal).
// ":memory:" makes a private in-memory database for tests.
Result<std::unique_ptr<Db>> OpenSQLite(const std::string& path);

// The PostgreSQL database at a libpq connection URL ("postgresql://…" or
// "host=… dbname=…"), with the schema created when missing. Up to
// maxConnections transactions run at once; more wait for a free connection.
Result<std::unique_ptr<Db>> OpenPostgres(const std::string& url, int maxConnections);

}  // namespace server
