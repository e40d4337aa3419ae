// SQLite storage: one connection, one transaction at a time. A transaction
// holds the connection's mutex from Begin to Commit or rollback; requests
// keep them short (no network call inside), and SQLite allows one writer
// anyway.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <map>
#include <mutex>

#include "server/db.h"
#include "server/schema.h"

namespace server {

int64_t Row::Int(std::size_t i) const {
  const Value& v = cols.at(i);
  return std::holds_alternative<int64_t>(v) ? std::get<int64_t>(v) : 0;
}
std::string Row::Text(std::size_t i) const {
  const Value& v = cols.at(i);
  if (std::holds_alternative<std::string>(v)) return std::get<std::string>(v);
  if (std::holds_alternative<Bytes>(v)) {
    const auto& b = std::get<Bytes>(v);
    return std::string(b.begin(), b.end());
  }
  // NULL and integers read as an empty string, so a caller cannot tell NULL from empty text here.
  return {};
}
Bytes Row::Blob(std::size_t i) const {
  const Value& v = cols.at(i);
  if (std::holds_alternative<Bytes>(v)) return std::get<Bytes>(v);
  if (std::holds_alternative<std::string>(v)) {
    const auto& s = std::get<std::string>(v);
    return Bytes(s.begin(), s.end());
  }
  return {};
}

namespace {

class SQLiteDb;

class SQLiteTx : public Tx {
 public:
  SQLiteTx(SQLiteDb* db, std::unique_lock<std::mutex> lock) : db_(db), lock_(std::move(lock)) {}
  ~SQLiteTx() override;
  Result<Rows> Query(std::string_view sql, std::initializer_list<Value> params) override;
  Result<int64_t> Exec(std::string_view sql, std::initializer_list<Value> params) override;
  Status Commit() override;

 private:
  // Not owned.
  SQLiteDb* db_;
  std::unique_lock<std::mutex> lock_;
  // Set once Commit has been tried, so that the destructor does not roll back a second time.
  bool done_ = false;
};

// Creates the database file at path with mode 0600 when it does not exist,
// and takes group and other access away from an existing one of this user.
Status MakePrivate(const std::string& path) {
  // SQLite's own names: an in-memory or temporary database, or a URI.
  if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0) return {};
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so the mode
  // change below cannot land on a link's target.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Unavailable("sqlite open: " + path + ": " + std::strerror(errno));
  struct stat st {};
  Status out;
  // Works on the open descriptor, not the path, so the file checked is the file changed. A mode of
  // 0644 becomes 0600; a file of another user keeps its mode, since only the owner may change it.
  if (::fstat(fd, &st) != 0) {
    out = Unavailable("sqlite open: " + path + ": " + std::strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    out = Unavailable("sqlite open: " + path + " is not a regular file");
  } else if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid() && ::fchmod(fd, st.st_mode & 0700) != 0) {
    out = Unavailable("sqlite open: " + path + ": " + std::strerror(errno));
  }
  ::close(fd);
  return out;
}

class SQLiteDb : public Db {
 public:
  ~SQLiteDb() override {
    // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
    // ones.
    for (auto& [sql, st] : stmts_) sqlite3_finalize(st);
    sqlite3_close(db_);
  }

  Status Open(const std::string& path) {
    // The database holds the accounts' e-mail addresses and sealed data:
    // it is made readable by this user alone before SQLite opens it, and
    // SQLite gives its -wal and -shm files the database file's mode.
    if (auto st = MakePrivate(path); !st) return st;
    // NOMUTEX turns off SQLite's own locking of the connection, so mu_ is all that keeps two
    // threads off db_. Open itself runs without it, before the object is shared.
    int rc = sqlite3_open_v2(path.c_str(), &db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) return Unavailable(std::string("sqlite open: ") + sqlite3_errstr(rc));
    // Waits up to five seconds for a lock held by another connection before giving up with a busy
    // error.
    sqlite3_busy_timeout(db_, 5000);
    // With foreign keys off nothing cascades, so handlers delete dependent rows themselves.
    // secure_delete overwrites deleted content with zeros.
    for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
                               "PRAGMA foreign_keys=OFF", "PRAGMA secure_delete=ON"}) {
      if (auto st = execPlain(pragma); !st) return st;
    }
    // Runs at every start, so each schema statement must also succeed on a database that already
    // has its tables.
    for (const char* stmt : kSchema)
      if (auto st = execPlain(stmt); !st) return st;
    return {};
  }

  Result<std::unique_ptr<Tx>> Begin() override {
    std::unique_lock<std::mutex> lock(mu_);
    // IMMEDIATE takes the write lock at once, so a transaction that reads first and writes later
    // cannot fail halfway while upgrading its lock. On failure the local lock frees the mutex on
    // return.
    if (auto st = execPlain("BEGIN IMMEDIATE"); !st) return st.error();
    return std::unique_ptr<Tx>(new SQLiteTx(this, std::move(lock)));
  }

  Status execPlain(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      // Copied before the free, because SQLite allocated the message.
      std::string text = msg ? msg : "unknown error";
      sqlite3_free(msg);
      return Unavailable("sqlite: " + text);
    }
    return {};
  }

  // Runs a statement (prepared once and kept), collecting rows when asked.
  Result<Rows> run(std::string_view sql, std::initializer_list<Value> params, int64_t* changes) {
    sqlite3_stmt* st = nullptr;
    auto it = stmts_.find(std::string(sql));
    if (it != stmts_.end()) {
      st = it->second;
    } else {
      if (sqlite3_prepare_v3(db_, sql.data(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &st,
                             nullptr) != SQLITE_OK)
        return Unavailable(std::string("sqlite prepare: ") + sqlite3_errmsg(db_));
      stmts_.emplace(std::string(sql), st);
    }
    // A kept statement may still carry the state and values of its last use, even after an early
    // return, and binding to one that is not reset fails.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    const Value* args = params.begin();
    int n = sqlite3_bind_parameter_count(st);
    for (int i = 1; i <= n; ++i) {
      const char* name = sqlite3_bind_parameter_name(st, i);  // "$3"
      // The number in the name picks the argument, not the place in the SQL: if "$2" comes first
      // in the text, i is 1 but k is 2 and args[1] is bound. A name used twice is one parameter. A
      // bare "?" has no name and is refused below.
      std::size_t k = name && name[0] == '$' ? std::size_t(std::atoi(name + 1)) : 0;
      if (k == 0 || k > params.size()) return Unavailable("sqlite: parameter out of range");
      const Value& v = args[k - 1];
      if (std::holds_alternative<int64_t>(v)) {
        sqlite3_bind_int64(st, i, std::get<int64_t>(v));
      } else if (std::holds_alternative<std::string>(v)) {
        const auto& s = std::get<std::string>(v);
        sqlite3_bind_text64(st, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      } else if (std::holds_alternative<Bytes>(v)) {
        const auto& b = std::get<Bytes>(v);
        // A zero-length blob, not NULL: empty and absent differ in the schema.
        sqlite3_bind_blob64(st, i, b.empty() ? "" : (const void*)b.data(), b.size(),
                            SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_null(st, i);
      }
    }
    Rows rows;
    for (;;) {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        // The message is taken before the reset, which can replace it.
        std::string msg = sqlite3_errmsg(db_);
        sqlite3_reset(st);
        return Unavailable("sqlite step: " + msg);
      }
      Row row;
      int cols = sqlite3_column_count(st);
      row.cols.reserve(cols);
      for (int c = 0; c < cols; ++c) {
        switch (sqlite3_column_type(st, c)) {
          case SQLITE_INTEGER: row.cols.emplace_back(int64_t(sqlite3_column_int64(st, c))); break;
          case SQLITE_TEXT: {
            // The text is fetched before its length, so that the byte count is that of the UTF-8
            // form.
            auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
            row.cols.emplace_back(std::string(p, sqlite3_column_bytes(st, c)));
            break;
          }
          case SQLITE_BLOB: {
            auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, c));
            row.cols.emplace_back(Bytes(p, p + sqlite3_column_bytes(st, c)));
            break;
          }
          default: row.cols.emplace_back(std::monostate{});
        }
      }
      rows.push_back(std::move(row));
    }
    if (changes) *changes = sqlite3_changes64(db_);
    sqlite3_reset(st);
    return rows;
  }

 private:
  std::mutex mu_;  // one transaction at a time on the one connection
  sqlite3* db_ = nullptr;
  // Keyed by the full SQL text and never evicted, so callers should pass values as parameters and
  // not build them into the text.
  std::map<std::string, sqlite3_stmt*, std::less<>> stmts_;
};

SQLiteTx::~SQLiteTx() {
  // Runs before lock_ is destroyed, so the rollback still happens under the mutex.
  if (!done_) (void)db_->execPlain("ROLLBACK");
}
Result<Rows> SQLiteTx::Query(std::string_view sql, std::initializer_list<Value> params) {
  return db_->run(sql, params, nullptr);
}
Result<int64_t> SQLiteTx::Exec(std::string_view sql, std::initializer_list<Value> params) {
  int64_t changes = 0;
  auto r = db_->run(sql, params, &changes);
  if (!r) return std::move(r).error();
  return changes;
}
Status SQLiteTx::Commit() {
  done_ = true;
  auto st = db_->execPlain("COMMIT");
  // A failed COMMIT can leave the transaction open, and the next BEGIN on this connection would
  // then fail. The caller still gets the COMMIT error.
  if (!st) (void)db_->execPlain("ROLLBACK");
  return st;
}

}  // namespace

Result<std::unique_ptr<Db>> OpenSQLite(const std::string& path) {
  auto db = std::make_unique<SQLiteDb>();
  if (auto st = db->Open(path); !st) return st.error();
  return std::unique_ptr<Db>(std::move(db));
}

}  // namespace server
