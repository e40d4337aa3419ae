// PostgreSQL storage for several server instances on one database. Each
// transaction runs SERIALIZABLE on a pooled connection: the endpoint logic
// was written for SQLite's one-writer-at-a-time, and serializable isolation
// keeps that reasoning true (revisions, limits and membership checks stay
// correct when two instances race) at the price of retries, which the
// service runs when Tx::Retryable says so.
#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "server/db.h"
#include "server/schema.h"

namespace server {
namespace {

// Type identifiers from PostgreSQL's catalog (pg_type.oid), stable across
// versions.
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25,
              kNumeric = 1700;

// One server connection with the statements prepared on it.
struct Conn {
  PGconn* pg = nullptr;
  std::unordered_map<std::string, std::string> prepared;  // sql + parameter types -> name
  ~Conn() {
    if (pg) PQfinish(pg);
  }
};

std::string message(PGconn* pg) {
  std::string m = pg ? PQerrorMessage(pg) : "no connection";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

Result<std::unique_ptr<Conn>> connect(const std::string& url) {
  auto c = std::make_unique<Conn>();
  c->pg = PQconnectdb(url.c_str());
  if (PQstatus(c->pg) != CONNECTION_OK) return Unavailable("postgres connect: " + message(c->pg));
  // Notices ("relation already exists, skipping") are not for the
  // server's output; errors come back with each result.
  PQsetNoticeProcessor(c->pg, [](void*, const char*) {}, nullptr);
  return c;
}

// Runs a statement without parameters; fails unless it succeeded.
Status plain(PGconn* pg, const char* sql) {
  PGresult* res = PQexec(pg, sql);
  ExecStatusType st = PQresultStatus(res);
  std::string err = PQresultErrorMessage(res);
  PQclear(res);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
    return Unavailable(std::string("postgres: ") + sql + ": " + err);
  return {};
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// A column in text form, turned into the storage seam's value.
Value decode(Oid type, const char* text, int len) {
  switch (type) {
    case kInt8: case kInt4: case kInt2: case kNumeric:
      return int64_t(std::strtoll(text, nullptr, 10));
    case kBool:
      return int64_t(text[0] == 't');
    case kBytea: {
      // Hex output ("\x0a1b…"), the server default since 9.0.
      Bytes out;
      if (len >= 2 && text[0] == '\\' && text[1] == 'x') {
        out.reserve((len - 2) / 2);
        for (int i = 2; i + 1 < len; i += 2)
          out.push_back(uint8_t(hexDigit(text[i]) * 16 + hexDigit(text[i + 1])));
      }
      return out;
    }
    default:
      return std::string(text, len);
  }
}

class PgDb;

class PgTx : public Tx {
 public:
  PgTx(PgDb* db, std::unique_ptr<Conn> conn) : db_(db), conn_(std::move(conn)) {}
  ~PgTx() override;
  Result<Rows> Query(std::string_view sql, std::initializer_list<Value> params) override {
    return run(sql, params, nullptr);
  }
  Result<int64_t> Exec(std::string_view sql, std::initializer_list<Value> params) override {
    int64_t changed = 0;
    auto r = run(sql, params, &changed);
    if (!r) return std::move(r).error();
    return changed;
  }
  Status Commit() override;
  bool Retryable() const override { return retryable_; }

 private:
  Result<Rows> run(std::string_view sql, std::initializer_list<Value> params, int64_t* changed);
  ApiError failed(PGresult* res, std::string_view what);

  PgDb* db_;
  std::unique_ptr<Conn> conn_;
  bool done_ = false;
  bool retryable_ = false;
};

class PgDb : public Db {
 public:
  PgDb(std::string url, int maxConnections) : url_(std::move(url)), max_(maxConnections) {}

  Status Open() {
    auto c = connect(url_);
    if (!c) return std::move(c).error();
    PGconn* pg = (*c)->pg;
    // Instances starting together would race on the catalog; the advisory
    // lock (a fixed key, held for this connection) lets one create the
    // schema while the others wait and then find it there.
    if (auto st = plain(pg, "SELECT pg_advisory_lock(7301)"); !st) return st;
    Status result;
    for (const char* stmt : kSchema) {
      std::string sql = stmt;
      replaceWord(sql, "BLOB", "BYTEA");
      replaceWord(sql, "INTEGER", "BIGINT");
      if (auto st = plain(pg, sql.c_str()); !st) {
        result = st;
        break;
      }
    }
    (void)plain(pg, "SELECT pg_advisory_unlock(7301)");
    if (!result) return result;
    release(std::move(c).value());
    return {};
  }

  Result<std::unique_ptr<Tx>> Begin() override {
    auto conn = acquire();
    if (!conn) return std::move(conn).error();
    auto c = std::move(conn).value();
    // A connection the server dropped since its last use is made anew once.
    if (PQstatus(c->pg) != CONNECTION_OK || !plain(c->pg, "BEGIN ISOLATION LEVEL SERIALIZABLE")) {
      auto fresh = connect(url_);
      if (!fresh) {
        lost();
        return std::move(fresh).error();
      }
      c = std::move(fresh).value();
      if (auto st = plain(c->pg, "BEGIN ISOLATION LEVEL SERIALIZABLE"); !st) {
        lost();
        return st.error();
      }
    }
    return std::unique_ptr<Tx>(new PgTx(this, std::move(c)));
  }

  // Back to the pool, or closed when it broke.
  void release(std::unique_ptr<Conn> c) {
    bool ok = c && PQstatus(c->pg) == CONNECTION_OK &&
              PQtransactionStatus(c->pg) == PQTRANS_IDLE;
    std::unique_ptr<Conn> drop;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (ok) idle_.push_back(std::move(c));
      else {
        drop = std::move(c);
        --open_;
      }
    }
    cv_.notify_one();
  }

 private:
  // An idle connection, a new one while fewer than max_ are open, or the
  // next one released. The lock is never held while connecting.
  Result<std::unique_ptr<Conn>> acquire() {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (!cv_.wait_for(lock, std::chrono::seconds(10),
                        [&] { return !idle_.empty() || open_ < max_; }))
        return Unavailable("postgres: no free connection after 10 s");
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
      ++open_;
    }
    auto c = connect(url_);
    if (!c) lost();
    return c;
  }
  void lost() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      --open_;
    }
    cv_.notify_one();
  }

  static void replaceWord(std::string& s, const std::string& from, const std::string& to) {
    for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
      s.replace(pos, from.size(), to);
  }

  std::string url_;
  int max_;
  std::mutex mu_;  // guards idle_ and open_
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;  // connections in use or idle
};

PgTx::~PgTx() {
  if (!done_) (void)plain(conn_->pg, "ROLLBACK");
  db_->release(std::move(conn_));
}

ApiError PgTx::failed(PGresult* res, std::string_view what) {
  const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  std::string code = state ? state : "";
  std::string detail = "postgres " + std::string(what) + " (" + code + "): " +
                       (res ? PQresultErrorMessage(res) : message(conn_->pg));
  // Serialization failures and deadlocks are another transaction winning a
  // race; a unique violation here is the same race seen from an insert.
  // Running the request again decides it on the committed data.
  if (code == "40001" || code == "40P01" || code == "23505") retryable_ = true;
  // Data the engine refuses (a NUL in text, a value too large to index)
  // came from the request.
  if (code.rfind("22", 0) == 0 || code == "54000") {
    ApiError e = BadRequest("The request holds data the server cannot store.");
    e.detail = std::move(detail);
    return e;
  }
  return Unavailable(std::move(detail));
}

Result<Rows> PgTx::run(std::string_view sqlView, std::initializer_list<Value> params,
                       int64_t* changed) {
  const std::size_t n = params.size();
  std::vector<Oid> types(n);
  std::vector<std::string> texts(n);
  std::vector<const char*> values(n);
  std::vector<int> lengths(n), formats(n);
  std::string key(sqlView);
  key += '\x1f';
  std::size_t i = 0;
  for (const Value& v : params) {
    if (const auto* num = std::get_if<int64_t>(&v)) {
      types[i] = kInt8;
      texts[i] = std::to_string(*num);
      values[i] = texts[i].c_str();
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      types[i] = kText;
      values[i] = s->c_str();
    } else if (const auto* b = std::get_if<Bytes>(&v)) {
      types[i] = kBytea;
      values[i] = b->empty() ? "" : reinterpret_cast<const char*>(b->data());
      lengths[i] = int(b->size());
      formats[i] = 1;  // binary: the bytes as they are
    } else {
      types[i] = 0;  // NULL: the server infers the type
      values[i] = nullptr;
    }
    key += char('0' + (types[i] % 64));
    ++i;
  }

  auto it = conn_->prepared.find(key);
  if (it == conn_->prepared.end()) {
    std::string name = "s" + std::to_string(conn_->prepared.size());
    std::string sql(sqlView);
    PGresult* res = PQprepare(conn_->pg, name.c_str(), sql.c_str(), int(n), types.data());
    bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    if (!ok) {
      ApiError e = failed(res, "prepare");
      PQclear(res);
      return e;
    }
    PQclear(res);
    it = conn_->prepared.emplace(std::move(key), std::move(name)).first;
  }

  PGresult* res = PQexecPrepared(conn_->pg, it->second.c_str(), int(n), values.data(),
                                 lengths.data(), formats.data(), 0);
  ExecStatusType st = PQresultStatus(res);
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
    ApiError e = failed(res, "query");
    PQclear(res);
    return e;
  }
  Rows rows;
  const int nrows = PQntuples(res), ncols = PQnfields(res);
  rows.reserve(nrows);
  for (int r = 0; r < nrows; ++r) {
    Row row;
    row.cols.reserve(ncols);
    for (int c = 0; c < ncols; ++c) {
      if (PQgetisnull(res, r, c)) row.cols.emplace_back(std::monostate{});
      else row.cols.push_back(decode(PQftype(res, c), PQgetvalue(res, r, c), PQgetlength(res, r, c)));
    }
    rows.push_back(std::move(row));
  }
  if (changed) {
    const char* tuples = PQcmdTuples(res);
    *changed = tuples && *tuples ? std::strtoll(tuples, nullptr, 10) : 0;
  }
  PQclear(res);
  return rows;
}

Status PgTx::Commit() {
  done_ = true;
  PGresult* res = PQexec(conn_->pg, "COMMIT");
  Status out;
  if (PQresultStatus(res) != PGRES_COMMAND_OK) {
    out = failed(res, "commit");
  } else if (std::strcmp(PQcmdStatus(res), "COMMIT") != 0) {
    // A transaction an earlier statement aborted answers COMMIT with
    // ROLLBACK: nothing was written.
    out = Unavailable("postgres commit: the transaction was rolled back");
  }
  PQclear(res);
  return out;
}

}  // namespace

Result<std::unique_ptr<Db>> OpenPostgres(const std::string& url, int maxConnections) {
  auto db = std::make_unique<PgDb>(url, std::max(1, maxConnections));
  if (auto st = db->Open(); !st) return st.error();
  return std::unique_ptr<Db>(std::move(db));
}

}  // namespace server
