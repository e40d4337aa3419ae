// A throwaway PostgreSQL cluster for tests, started on first use by
// scripts/pg-test-cluster.sh in a temporary folder (Unix socket only) and
// stopped when the test program ends. Each caller gets a database of its
// own in it. Where PostgreSQL is not installed, Available() is false and
// Why() says so, for a skip message.
#pragma once

#include <fcntl.h>
#include <libpq-fe.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

extern char** environ;

namespace server::pgtest {

class PgCluster {
 public:
  static PgCluster& Shared() {
    static PgCluster cluster;
    return cluster;
  }

  bool Available() const { return !url_.empty(); }
  const std::string& Why() const { return why_; }

  // A new, empty database; its URL, or "" with the reason in Why().
  std::string NewDatabase() {
    if (!Available()) return "";
    static std::atomic<int> counter{0};
    std::string name = "t" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    PGconn* pg = PQconnectdb(url_.c_str());
    bool ok = PQstatus(pg) == CONNECTION_OK;
    if (ok) {
      PGresult* r = PQexec(pg, ("CREATE DATABASE " + name).c_str());
      ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
    }
    if (!ok) why_ = std::string("cannot create a test database: ") + PQerrorMessage(pg);
    PQfinish(pg);
    if (!ok) return "";
    // The cluster's URL names the "postgres" database right after "///".
    std::string url = url_;
    url.replace(url.find("/postgres?"), 9, "/" + name);
    return url;
  }

 private:
  PgCluster() {
    char tmpl[] = "/tmp/shellwick-pg-XXXXXX";
    if (!mkdtemp(tmpl)) {
      why_ = "cannot make a temporary folder";
      return;
    }
    dir_ = tmpl;
    int status = run("start", url_);
    while (!url_.empty() && (url_.back() == '\n' || url_.back() == '\r')) url_.pop_back();
    if (status != 0) {
      url_.clear();
      std::ifstream log(dir_ + ".errors");
      std::string text((std::istreambuf_iterator<char>(log)), {});
      why_ = (status == 77 ? "PostgreSQL is not installed here: " : "PostgreSQL did not start: ") + text;
    }
  }
  ~PgCluster() {
    std::string ignored;
    if (!dir_.empty()) {
      run("stop", ignored);
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      std::filesystem::remove(dir_ + ".errors", ec);
    }
  }

  // Runs the script; its standard output lands in out, its errors in a file.
  int run(const char* cmd, std::string& out) {
    std::string script = SHELLWICK_PG_CLUSTER_SCRIPT;
    std::vector<char*> argv = {script.data(), const_cast<char*>(cmd), dir_.data(), nullptr};
    // Close-on-exec, so the server the script leaves running does not hold
    // the pipe open and the read below ends with the script.
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&fa, pipefd[0]);
    // Beside the folder, which the script hands to the postgres user.
    std::string errors = dir_ + ".errors";
    posix_spawn_file_actions_addopen(&fa, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(pipefd[1]);
    if (rc != 0) {
      close(pipefd[0]);
      return -1;
    }
    char buf[512];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, n);
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string dir_, url_, why_;
};

}  // namespace server::pgtest
