/*
 * Turns messages and fields into single strings and delivers them through spdlog, or keeps them in
 * a vector. DefaultLogger builds the process logger on first use and hands out shared pointers, so
 * a caller's logger stays alive after SetDefaultLogger swaps in another.
 */
#include "base/log.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>

namespace base {

LogField::LogField(std::string k, double v) : key(std::move(k)) {
  char buf[32];
  // %g keeps six significant digits: 1234567 becomes "1.23457e+06".
  std::snprintf(buf, sizeof buf, "%g", v);
  value = buf;
}

std::string FormatLogLine(std::string_view msg, const LogFields& fields) {
  std::string out(msg);
  for (const auto& f : fields) {
    out += ' ';
    out += f.key;
    out += '=';
    // An empty value is quoted too, so it shows as key="" and not as a bare key=.
    bool quote = f.value.empty() || f.value.find_first_of(" \"=\n\t") != std::string::npos;
    if (!quote) {
      out += f.value;
      continue;
    }
    out += '"';
    for (char c : f.value) {
      // Backslashes are doubled only inside quotes; an unquoted value keeps them as they are. A
      // newline becomes \n, which holds the field on one line.
      if (c == '"' || c == '\\') out += '\\';
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      out += c;
    }
    out += '"';
  }
  return out;
}

namespace {

class SpdLogger : public Logger {
 public:
  explicit SpdLogger(std::shared_ptr<spdlog::logger> l) : l_(std::move(l)) {
    l_->set_pattern("%Y-%m-%dT%H:%M:%S.%e %^%l%$ %v");
    l_->set_level(std::getenv("SHELLWICK_DEBUG") ? spdlog::level::debug : spdlog::level::info);
    // Lines at info and above are flushed at once; debug lines may wait in the buffer until then.
    l_->flush_on(spdlog::level::info);
  }
  void Log(LogLevel level, std::string_view msg, const LogFields& fields) override {
    spdlog::level::level_enum lv = spdlog::level::info;
    switch (level) {
      case LogLevel::Debug: lv = spdlog::level::debug; break;
      case LogLevel::Info: lv = spdlog::level::info; break;
      case LogLevel::Warning: lv = spdlog::level::warn; break;
      case LogLevel::Error: lv = spdlog::level::err; break;
    }
    if (!l_->should_log(lv)) return;
    // Passing the text as an argument keeps braces in msg from being read as format fields.
    l_->log(lv, "{}", FormatLogLine(msg, fields));
  }

 private:
  std::shared_ptr<spdlog::logger> l_;
};

base::Mutex gDefaultMu;
std::shared_ptr<Logger> gDefault GUARDED_BY(gDefaultMu);

std::shared_ptr<Logger> MakeDefault() {
  const char* file = std::getenv("SHELLWICK_LOG_FILE");
  // spdlog throws when it can't open the file, so a bad path moves logging to standard error
  // instead of ending the process.
  try {
    if (file && *file)
      return std::make_shared<SpdLogger>(spdlog::basic_logger_mt("shellwick", file));
  } catch (const std::exception&) {
    // fall back to standard error below
  }
  return std::make_shared<SpdLogger>(spdlog::stderr_color_mt("shellwick-stderr"));
}

}  // namespace

std::shared_ptr<Logger> DefaultLogger() {
  base::MutexLock lk(gDefaultMu);
  // Built under the lock, so threads that arrive together share one logger.
  if (!gDefault) gDefault = MakeDefault();
  return gDefault;
}

void SetDefaultLogger(std::shared_ptr<Logger> logger) {
  base::MutexLock lk(gDefaultMu);
  gDefault = std::move(logger);
}

// The first field with the key wins; an absent key and an empty value look the same.
std::string MemoryLogger::Line::Field(const std::string& key) const {
  for (const auto& f : fields)
    if (f.key == key) return f.value;
  return "";
}

void MemoryLogger::Log(LogLevel level, std::string_view msg, const LogFields& fields) {
  base::MutexLock lk(mu_);
  lines_.push_back({level, std::string(msg), fields});
}

std::vector<MemoryLogger::Line> MemoryLogger::Lines() const {
  base::MutexLock lk(mu_);
  return lines_;
}

}  // namespace base
