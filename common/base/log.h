// The structured logger: a level, a short lower-case phrase and key-value
// fields. Bound-call arguments and secrets never go into fields.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include "base/mutex.h"

namespace base {

enum class LogLevel { Debug, Info, Warning, Error };

struct LogField {
  std::string key;
  std::string value;
  LogField(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  LogField(std::string k, const char* v) : key(std::move(k)), value(v ? v : "") {}
  LogField(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  LogField(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  LogField(std::string k, int v) : key(std::move(k)), value(std::to_string(v)) {}
  LogField(std::string k, long v) : key(std::move(k)), value(std::to_string(v)) {}
  LogField(std::string k, long long v) : key(std::move(k)), value(std::to_string(v)) {}
  LogField(std::string k, unsigned v) : key(std::move(k)), value(std::to_string(v)) {}
  LogField(std::string k, unsigned long v) : key(std::move(k)), value(std::to_string(v)) {}
  LogField(std::string k, unsigned long long v) : key(std::move(k)), value(std::to_string(v)) {}
  LogField(std::string k, double v);
};

using LogFields = std::vector<LogField>;

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Log(LogLevel level, std::string_view msg, const LogFields& fields) = 0;

  void Debug(std::string_view msg, const LogFields& f = {}) { Log(LogLevel::Debug, msg, f); }
  void Info(std::string_view msg, const LogFields& f = {}) { Log(LogLevel::Info, msg, f); }
  void Warn(std::string_view msg, const LogFields& f = {}) { Log(LogLevel::Warning, msg, f); }
  void Error(std::string_view msg, const LogFields& f = {}) { Log(LogLevel::Error, msg, f); }
};

// One line of text: "msg key=value key2=\"value with spaces\"".
std::string FormatLogLine(std::string_view msg, const LogFields& fields);

// The process default: standard error, or SHELLWICK_LOG_FILE when set.
std::shared_ptr<Logger> DefaultLogger();
void SetDefaultLogger(std::shared_ptr<Logger> logger);

// Keeps lines in memory; for tests that check what was logged.
class MemoryLogger : public Logger {
 public:
  struct Line {
    LogLevel level;
    std::string msg;
    LogFields fields;
    std::string Field(const std::string& key) const;
  };
  void Log(LogLevel level, std::string_view msg, const LogFields& fields) override;
  std::vector<Line> Lines() const;

 private:
  mutable base::Mutex mu_;
  std::vector<Line> lines_ GUARDED_BY(mu_);
};

}  // namespace base
