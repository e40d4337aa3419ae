#include "term/terminal.h"

#include "base/ids.h"

namespace term {

using apperr::Error;

void to_json(base::Json& j, const ExitInfo& e) {
  j = base::Json::object();
  j["termId"] = e.termId;
  j["status"] = e.status;
  base::SetIfNotEmpty(j, "signal", e.signal);
  j["reason"] = e.reason;
}

apperr::Status CheckSize(int columns, int rows) {
  if (columns > 0 && rows > 0) return {};
  return Error::New(apperr::kInvalidArgument,
                    "The terminal size is not valid. Resize the window and try opening the terminal again.");
}


Terminal::Terminal(session::Session& s, std::shared_ptr<session::ShellStream> shell, ExitCallback onExit,
                   PumpConfig config)
    : session_(s), sessionId_(s.ID()), shell_(std::move(shell)), onExit_(std::move(onExit)) {
  base::RandomBytes(raw_.data(), raw_.size());
  id_ = base::HexEncode(raw_.data(), raw_.size());
  pump_ = std::make_unique<Pump>(raw_, shell_, config);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  closed_ = ctx;
  close_ = cancel;
}

Terminal::~Terminal() = default;

apperr::Result<std::shared_ptr<Terminal>> Terminal::Open(session::Session& s, int columns, int rows,
                                                        std::string termType, ExitCallback onExit,
                                                        Registrar registrar, PumpConfig config) {
  if (auto st = CheckSize(columns, rows); !st) return st.error();
  if (termType.empty()) termType = "xterm-256color";
  std::shared_ptr<Terminal> made;
  auto opened = s.Open([&](const base::Context& ctx,
                           session::Client& client) -> apperr::Result<std::shared_ptr<session::Channel>> {
    auto shell = client.OpenShell(ctx, termType, columns, rows);
    if (!shell.ok()) return shell.error();
    made.reset(new Terminal(s, *shell, std::move(onExit), config));
    return std::shared_ptr<session::Channel>(made);
  });
  if (!opened.ok()) return opened.error();
  if (registrar) registrar(made);

  // The channel hands its output to the pump on the connection's thread; a
  // stream that cannot is read by a task of its own.
  std::weak_ptr<Terminal> weak = made;
  const bool delivered = made->shell_->Deliver([weak](std::string_view bytes) -> std::size_t {
    auto t = weak.lock();
    return t ? t->pump_->Take(bytes) : bytes.size();
  });

  // Counted tasks; if any cannot start, everything started is stopped again
  // so no task waits forever.
  auto self = made;
  bool started = (delivered || s.Go([self](const base::Context&) { self->pump_->ReadLoop(); })) &&
                 s.Go([self](const base::Context&) { self->pump_->FlushLoop(); }) &&
                 s.Go([self](const base::Context& ctx) { self->InputLoop(ctx); }) &&
                 s.Go([self](const base::Context& ctx) { self->WaitLoop(ctx); });
  if (!started) {
    made->Shutdown("closed");
    made->pump_->Close();
    s.Release(*made);
    return Error::New(apperr::kSessionClosed, "This connection is closing. Reconnect to open a terminal.");
  }
  return made;
}

bool Terminal::Input(std::string bytes) {
  {
    base::MutexLock lk(mu_);
    if (closed_.Done() || inputEnded_ || input_.size() >= kInputQueueBlocks) return false;
    if (!input_.empty() || writing_) {
      input_.push_back(std::move(bytes));
      inputCv_.notify_one();
      return true;
    }
    writing_ = true;
  }
  // Nothing queued and no write under way: the shell's Write only queues for
  // the connection's thread, so the keystroke is handed over from here and
  // never waits for the input loop to wake.
  bool ok = shell_->Write(std::move(bytes)).ok();
  base::MutexLock lk(mu_);
  writing_ = false;
  if (!ok) inputEnded_ = true;
  // Blocks queued meanwhile, or the end, are the input loop's to see.
  if (!ok || !input_.empty()) inputCv_.notify_all();
  return true;
}

apperr::Status Terminal::Resize(int columns, int rows) {
  if (auto st = CheckSize(columns, rows); !st) return st;
  return shell_->Resize(columns, rows);
}

void Terminal::InputLoop(const base::Context& ctx) {
  auto wake = [this] {
    base::MutexLock lk(mu_);
    inputCv_.notify_all();
  };
  auto a = ctx.OnDone(wake);
  auto b = closed_.OnDone(wake);
  for (;;) {
    std::string block;
    {
      base::MutexLock lk(mu_);
      while ((input_.empty() || writing_) && !inputEnded_ && !ctx.Done() && !closed_.Done())
        inputCv_.wait(lk.Native());
      if (inputEnded_ || ctx.Done() || closed_.Done()) return;
      block = std::move(input_.front());
      input_.pop_front();
      writing_ = true;
    }
    bool ok = shell_->Write(std::move(block)).ok();
    base::MutexLock lk(mu_);
    writing_ = false;
    if (!ok) {
      inputEnded_ = true;
      return;
    }
  }
}

void Terminal::WaitLoop(const base::Context& ctx) {
  session::ShellExit ended = shell_->Wait();
  // Give the last output a moment to reach the page.
  pump_->WaitIdle(std::chrono::seconds(1), closed_, ctx);
  pump_->Close();
  Shutdown("exited");
  session_.Release(*this);
  ExitInfo info;
  info.termId = id_;
  info.status = ended.hasStatus ? ended.status : -1;
  info.signal = ended.signal;
  {
    base::MutexLock lk(mu_);
    info.reason = reason_;
  }
  if (onExit_) onExit_(info);
}

void Terminal::Shutdown(const std::string& reason) {
  {
    base::MutexLock lk(mu_);
    if (!reason_.empty()) return;
    reason_ = reason;
  }
  close_();
  shell_->Close();
}

}  // namespace term
