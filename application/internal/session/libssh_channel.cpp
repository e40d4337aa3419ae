#include "session/libssh_channel.h"

#include <algorithm>
#include <cstring>

namespace session {

using apperr::Error;

// ---- shell, terminal-thread side ----

apperr::Result<std::size_t> LibsshShell::Read(char* buf, std::size_t max) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return Held() > 0 || eof_; });
  std::size_t held = Held();
  if (held == 0) return std::size_t{0};
  std::size_t n = std::min(max, held);
  std::memcpy(buf, in_.data() + inHead_, n);
  inHead_ += n;
  if (inHead_ == in_.size()) {
    // Keep a read-ahead's worth of capacity, not a whole window's.
    if (in_.capacity() > 2 * kReadAhead) std::string().swap(in_);
    in_.clear();
    inHead_ = 0;
  }
  bool roomAgain = held >= kReadAhead && held - n < kReadAhead;
  lk.unlock();
  // Output the callback declined may be waiting inside libssh, which no
  // socket event will announce once the window is used up.
  if (roomAgain) reactor_.Wake();
  return n;
}

apperr::Status LibsshShell::Write(std::string data) {
  {
    std::lock_guard lk(mu_);
    if (ended_ || closeRequested_) return Error::Plain("the shell has ended");
    out_.push_back(std::move(data));
  }
  reactor_.Wake();
  return {};
}

apperr::Status LibsshShell::Resize(int columns, int rows) {
  {
    std::lock_guard lk(mu_);
    if (ended_) return Error::Plain("the shell has ended");
    resize_ = {columns, rows};
  }
  reactor_.Wake();
  return {};
}

bool LibsshShell::Deliver(ByteStream::Receiver onBytes) {
  {
    std::lock_guard lk(mu_);
    if (receiver_) return false;
    receiver_ = std::make_shared<const ByteStream::Receiver>(std::move(onBytes));
  }
  reactor_.Wake();  // output already held is passed on from the reactor
  return true;
}

void LibsshShell::Resume() {
  bool gone;
  {
    std::lock_guard lk(mu_);
    gone = ended_;
  }
  // The reactor offers what is held again and looks in libssh for what
  // OnData declined, which no socket event announces once the window is
  // used up. Once the channel is gone the reactor no longer serves it; what
  // is held (and then the end) is passed on from here.
  if (gone) {
    PassOn();
  } else {
    reactor_.Wake();
  }
}

void LibsshShell::Close() {
  {
    std::lock_guard lk(mu_);
    if (ended_) return;
    closeRequested_ = true;
  }
  reactor_.Wake();
}

// ---- shell, reactor side ----

bool LibsshShell::Service(ssh_session) {
  if (!ch_) return false;
  PassOn();
  bool close;
  std::optional<std::pair<int, int>> resize;
  {
    std::lock_guard lk(mu_);
    close = closeRequested_;
    resize.swap(resize_);
  }
  if (close) {
    ssh_channel_close(ch_);
    FreeChannel();
    MarkEnded();
    PassOn();
    return false;
  }
  if (resize) ssh_channel_change_pty_size(ch_, resize->first, resize->second);

  // Input: write what the remote window takes.
  for (;;) {
    std::string chunk;
    {
      std::lock_guard lk(mu_);
      if (out_.empty()) break;
      chunk = out_.front().substr(outOffset_);
      for (std::size_t i = 1; i < out_.size() && chunk.size() + out_[i].size() <= kJoinInput; ++i)
        chunk += out_[i];
    }
    int n = ssh_channel_write(ch_, chunk.data(), static_cast<uint32_t>(chunk.size()));
    if (n == SSH_ERROR) {
      std::lock_guard lk(mu_);
      out_.clear();
      outOffset_ = 0;
      break;
    }
    std::lock_guard lk(mu_);
    for (std::size_t left = static_cast<std::size_t>(n); left > 0;) {
      std::size_t rest = out_.front().size() - outOffset_;
      if (left < rest) {
        outOffset_ += left;
        break;
      }
      left -= rest;
      out_.pop_front();
      outOffset_ = 0;
    }
    if (static_cast<std::size_t>(n) < chunk.size()) break;  // the window is full; try again on the next turn
  }

  // Output comes through OnData. What it declined (or what arrived before
  // the callbacks were set) waits in libssh: take all of it once there is
  // room, in one read, as a read re-grows the window (see kReadAhead).
  // Without a receiver this looks on every turn. With one, only while
  // something may wait there (inLibssh_): the look costs a poll of the
  // socket per stream and turn, and a receiver that takes everything (SFTP)
  // leaves nothing after the first look. The mark is taken before looking,
  // so what OnData declines during the look (it runs inside the poll) marks
  // it again, and put back when there was no room to look.
  auto hasRoom = [&] {
    std::lock_guard lk(mu_);
    return Held() < kReadAhead;
  };
  auto lookAgainLater = [&] {
    std::lock_guard lk(mu_);
    inLibssh_ = true;
  };
  bool lookInLibssh = true;
  {
    std::lock_guard lk(mu_);
    if (receiver_) lookInLibssh = std::exchange(inLibssh_, false);
  }
  for (int stream = 0; lookInLibssh && stream < 2; stream++) {
    if (!hasRoom()) {
      lookAgainLater();
      break;
    }
    // With nothing buffered this handles pending packets (running OnData).
    int n = ssh_channel_poll(ch_, stream);
    if (n <= 0) continue;
    if (!hasRoom()) {
      lookAgainLater();
      continue;
    }
    std::unique_ptr<char[]> waiting(new char[static_cast<std::size_t>(n)]);
    int got = ssh_channel_read_nonblocking(ch_, waiting.get(), static_cast<uint32_t>(n), stream);
    if (got <= 0 || (stdoutOnly_ && stream == 1)) continue;
    {
      std::lock_guard lk(mu_);
      Append(waiting.get(), static_cast<std::size_t>(got));
    }
    cv_.notify_all();
    PassOn();
  }
  bool gone = ssh_channel_is_closed(ch_) || (ssh_channel_is_eof(ch_) && ssh_channel_poll(ch_, 0) <= 0 &&
                                              ssh_channel_poll(ch_, 1) <= 0);
  if (gone) {
    {
      std::lock_guard lk(mu_);
      eof_ = true;
    }
    cv_.notify_all();
    PassOn();
    if (ssh_channel_is_closed(ch_)) {
      FreeChannel();
      {
        std::lock_guard lk(mu_);
        ended_ = true;
      }
      cv_.notify_all();
      endedCv_.notify_all();
      return false;
    }
  }
  return true;
}

}  // namespace session
