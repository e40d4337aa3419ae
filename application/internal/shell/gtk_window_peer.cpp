// A native window's page as a bridge peer: replies and events reach the page
// by running window.__shellwickReceive(text) in it, batched per main-loop turn.
#include "base/json.h"
#include "shell/gtk_private.h"

namespace shell::native {

void WindowPeer::Send(std::string message) {
  bool schedule;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    pending_.push_back(std::move(message));
    schedule = !flushQueued_;
    flushQueued_ = true;
  }
  if (schedule) {
    std::weak_ptr<WindowPeer> weak = weak_from_this();
    PostToMain([weak] {
      if (auto self = weak.lock()) self->Flush();
    });
  }
}

void WindowPeer::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  pending_.clear();
  view_ = nullptr;
}

void WindowPeer::Flush() {
  std::vector<std::string> batch;
  {
    std::lock_guard lk(mu_);
    batch.swap(pending_);
    flushQueued_ = false;
  }
  if (!view_ || batch.empty()) return;
  // A page that has not defined its receiver yet drops the messages; one
  // that throws on a message still gets the ones after it.
  std::string script =
      "(function(m){var r=window.__shellwickReceive;if(typeof r!=='function')return;"
      "for(var i=0;i<m.length;i++){try{r.call(window,m[i]);}catch(e){console.error(e);}}})([";
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i) script += ',';
    script += base::Dump(base::Json(batch[i]));
  }
  script += "]);";
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace shell::native
