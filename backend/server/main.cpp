// shellwick-sync: the sync server. One process with an SQLite file and a
// mail outbox under its data folder needs no setup; see README for TLS.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "server/db.h"
#include "server/events.h"
#include "server/http_server.h"
#include "server/instance_link.h"
#include "server/mailer.h"
#include "server/service.h"

namespace {

// The defaults here are typed by hand. The real ones are set in main, HttpOptions and Limits, so
// change both together.
constexpr const char* kHelp = R"(Usage: shellwick-sync --listen HOST:PORT --data DIR [options]

Serves the Shellwick sync protocol. The first line written to standard
output is the server's base address.

Options:
  --listen HOST:PORT   address to listen on (default 127.0.0.1:8443); port 0
                       picks a free port. Plain HTTP only on loopback.
  --data DIR           data folder: the SQLite file sync.db and the mail
                       outbox (default ./shellwick-sync-data)
  --database URL       where the data lives: sqlite:PATH for another SQLite
                       file (default DIR/sync.db), or a PostgreSQL URL
                       (postgresql://user@host:5432/dbname?sslmode=require)
                       shared by several instances behind a load balancer;
                       the schema is created on start, and events reach
                       the streams of every instance through LISTEN/NOTIFY.
                       A password is better given in PGPASSWORD or
                       ~/.pgpass than in the URL.
  --db-connections N   PostgreSQL connections per instance (default 8)
  --networks FILE      table of address ranges and who runs them, for the
                       network hints next to saved hosts and the session
                       list: one range a line, tab-separated FIRST LAST
                       PROVIDER COUNTRY-CODE COUNTRY (IPv4 or IPv6; "#"
                       starts a comment). Without it no network is known.
  --tls-cert FILE      PEM certificate chain; serves HTTPS with --tls-key
  --tls-key FILE       PEM private key of the certificate
  --outbox DIR         where the default mailer writes one file per message
                       (default DIR/outbox)
  --smtp-url URL       send mail through SMTP instead: smtps://host:465 or
                       smtp://host:587 (STARTTLS required off loopback)
  --smtp-user NAME     SMTP login; the password is read from the
                       environment variable SHELLWICK_SYNC_SMTP_PASSWORD
  --smtp-from ADDRESS  sender address of the mails (needed with --smtp-url)
  --threads N          I/O threads (default 2)
  --max-connections N  connections one client address may hold (default 64)
  --max-vaults N       vaults one account may own (default 200)
  --max-items N        live items per vault (default 20000)
  --max-members N      members per vault besides the owner (default 32)
  --session-days N     days a session lives after its last use (default 90)
  --code-cooldown N    seconds between two codes mailed to one address
                       (default 30)
  --log-level LEVEL    debug, info, warn or error (default info)
  --help               this text
)";

// Accepts a whole decimal number from 0 up and leaves out alone on failure. "12x" fails because
// end stops at the x, "-1" because it is negative, and a number too large through errno, which
// strtoll sets but never clears, hence the reset.
bool parseInt(const char* s, int64_t& out) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s, &end, 10);
  if (errno || !end || *end || v < 0) return false;
  out = v;
  return true;
}

}  // namespace

// Reads the options, then builds database, mailer, hub, link, service and server, each using
// earlier ones, and waits for a signal. Locals are destroyed in reverse, so what is used outlives
// its user. Exit code 2 means a wrong command line, 1 that something could not be opened or
// started.
int main(int argc, char** argv) {
  // Logs go to standard error, because standard output carries the base address for whoever
  // started the server.
  auto logger = spdlog::stderr_color_mt("shellwick-sync");
  spdlog::set_default_logger(logger);

  server::HttpOptions http;
  // Replaces the default of HttpOptions, whose port 0 would pick a different port on each start.
  http.listen = "127.0.0.1:8443";
  server::Limits limits;
  std::string data = "shellwick-sync-data", database, outbox, networksFile;
  int64_t dbConnections = 8;
  server::SmtpOptions smtp;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i past the value, so the loop doesn't read it as an option. The next argument is taken
    // whatever it looks like.
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "shellwick-sync: %s needs a value\n", name);
        std::exit(2);
      }
      return argv[++i];
    };
    auto number = [&](const char* name) {
      int64_t v = 0;
      if (!parseInt(value(name), v)) {
        std::fprintf(stderr, "shellwick-sync: %s needs a whole number\n", name);
        std::exit(2);
      }
      return v;
    };
    // Acts when the loop reaches it, so a bad option earlier on the line is reported instead.
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (a == "--listen") {
      http.listen = value("--listen");
    } else if (a == "--data") {
      data = value("--data");
    } else if (a == "--database") {
      database = value("--database");
    } else if (a == "--db-connections") {
      // Out of range numbers are pulled to the nearest bound: 0 becomes 1 and 1000 becomes 256.
      dbConnections = std::max<int64_t>(1, std::min<int64_t>(256, number("--db-connections")));
    } else if (a == "--networks") {
      networksFile = value("--networks");
    } else if (a == "--tls-cert") {
      http.tlsCert = value("--tls-cert");
    } else if (a == "--tls-key") {
      http.tlsKey = value("--tls-key");
    } else if (a == "--outbox") {
      outbox = value("--outbox");
    } else if (a == "--smtp-url") {
      smtp.url = value("--smtp-url");
    } else if (a == "--smtp-user") {
      smtp.user = value("--smtp-user");
    } else if (a == "--smtp-from") {
      smtp.from = value("--smtp-from");
    } else if (a == "--threads") {
      // Clamped while still 64 bits wide, so the cast to int can't cut a huge number down to a
      // wrong one.
      http.threads = int(std::max<int64_t>(1, std::min<int64_t>(64, number("--threads"))));
    } else if (a == "--max-connections") {
      http.maxPerAddress = int(std::max<int64_t>(1, std::min<int64_t>(100000, number("--max-connections"))));
    } else if (a == "--max-vaults") {
      // The limits from here on are not clamped; 0 is passed on as given.
      limits.ownedVaults = number("--max-vaults");
    } else if (a == "--max-items") {
      limits.itemsPerVault = number("--max-items");
    } else if (a == "--max-members") {
      limits.membersPerVault = number("--max-members");
    } else if (a == "--code-cooldown") {
      limits.codeCooldown = std::chrono::seconds(number("--code-cooldown"));
    } else if (a == "--session-days") {
      // Days become hours: 90 gives 2160.
      limits.sessionTTL = std::chrono::hours(24 * number("--session-days"));
    } else if (a == "--log-level") {
      spdlog::set_level(spdlog::level::from_str(value("--log-level")));
    } else {
      std::fprintf(stderr, "shellwick-sync: unknown option %s (see --help)\n", a.c_str());
      return 2;
    }
  }

  ::mkdir(data.c_str(), 0700);
  std::string dbPath = data + "/sync.db", postgresURL;
  if (!database.empty()) {
    // rfind from position 0 is a prefix test. The prefix is 7 characters long, so
    // "sqlite:/srv/a.db" leaves "/srv/a.db".
    if (database.rfind("sqlite:", 0) == 0) {
      dbPath = database.substr(7);
    } else if (database.rfind("postgresql://", 0) == 0 || database.rfind("postgres://", 0) == 0) {
      // Kept whole, scheme included, since both the database and the event listener connect with
      // it.
      postgresURL = database;
    } else {
      std::fprintf(stderr,
                   "shellwick-sync: --database takes sqlite:PATH or postgresql://… (see --help)\n");
      return 2;
    }
  }
  // Done after the loop, so the default follows --data wherever that stands on the command line.
  if (outbox.empty()) outbox = data + "/outbox";

  // Handled by the wait below, on this thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Must come before any thread starts: threads inherit this mask, and one without it could take
  // the signal and end the process before sigwait sees it.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a connection the peer has closed then fails with an error instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  // The URL may hold a password: it is never printed, only the database kind.
  const std::string dbName = postgresURL.empty() ? dbPath : "PostgreSQL";
  // dbConnections matters only for PostgreSQL. After this line the rest uses the database the same
  // way, apart from the link.
  auto db = postgresURL.empty() ? server::OpenSQLite(dbPath)
                                : server::OpenPostgres(postgresURL, int(dbConnections));
  if (!db) {
    std::fprintf(stderr, "shellwick-sync: cannot open the database %s: %s\n", dbName.c_str(),
                 db.error().detail.c_str());
    return 1;
  }
  std::unique_ptr<server::Mailer> mailer;
  // SMTP replaces the outbox mailer entirely; --outbox then has no effect on where mail goes.
  if (!smtp.url.empty()) {
    // Checked here and not in the loop, because the two options may come in either order.
    if (smtp.from.empty()) {
      std::fprintf(stderr, "shellwick-sync: --smtp-url needs --smtp-from\n");
      return 2;
    }
    // The environment keeps the password out of the argument list, which process listings show.
    // Without the variable smtp.password keeps its default.
    if (const char* pw = std::getenv("SHELLWICK_SYNC_SMTP_PASSWORD")) smtp.password = pw;
    mailer = server::NewSmtpMailer(smtp);
  } else {
    mailer = server::NewOutboxMailer(outbox);
  }
  // Declared before the link, service and server, which all refer to it, so it is destroyed after
  // them.
  server::Hub hub;
  std::unique_ptr<server::InstanceLink> link;
  // With SQLite link stays null and events stay within this process.
  if (!postgresURL.empty()) {
    // Before the server starts, so that the first request's events are already relayed. The
    // listener opens a connection of its own beside those of db.
    auto l = server::InstanceLink::Start(postgresURL, **db, hub);
    if (!l) {
      std::fprintf(stderr, "shellwick-sync: %s\n", l.error().detail.c_str());
      return 1;
    }
    link = std::move(l).value();
  }
  server::Service service(**db, *mailer, hub, limits);
  // Loaded before serving, so no request runs without the table; a file that can't be read stops
  // the start.
  if (!networksFile.empty()) {
    auto table = server::NetworkTable::Load(networksFile);
    if (!table) {
      std::fprintf(stderr, "shellwick-sync: cannot read --networks %s: %s\n", networksFile.c_str(),
                   table.error().detail.c_str());
      return 1;
    }
    // Read before the next line moves the table away.
    spdlog::info("network table ranges={}", (*table)->size());
    service.SetNetworks(std::move(table).value());
  }
  // Requests may arrive as soon as this returns, or sooner, so everything the service needs is set
  // up above.
  auto srv = server::HttpServer::Start(http, service, hub);
  if (!srv) {
    std::fprintf(stderr, "shellwick-sync: %s\n", srv.error().message.c_str());
    return 1;
  }
  // With port 0 the real port is known only now. endl flushes, so a program reading through a pipe
  // gets the address at once.
  std::cout << (*srv)->BaseURL() << std::endl;
  spdlog::info("serving address={} database={} outbox={}", (*srv)->BaseURL(), dbName, outbox);

  int sig = 0;
  // Parks this thread until SIGINT or SIGTERM arrives; the server's own threads do the work
  // meanwhile.
  sigwait(&stopSignals, &sig);
  spdlog::info("stopping signal={}", sig);
  (*srv)->Stop();
  // After Stop has joined the I/O threads, so no request can still be inside the relay when it
  // goes.
  link.reset();  // before the hub it relays for
  return 0;
}
