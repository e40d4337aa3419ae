// The program's secret store on Linux: the desktop keyring reached over the
// Secret Service D-Bus API (libsecret). GLib stays out of this header so that
// modules using the store do not see it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/mutex.h"
#include "secretstore/store.h"

namespace secretstore {

// Each value is one item in the default keyring: schema
// "com.shellwick.Secret", attributes service = "Shellwick" and name = the
// secret's name, label "Shellwick:" + name, the secret being the Base64 text
// of the bytes (so `secret-tool lookup service Shellwick name NAME` shows it).
//
// The store never asks the user anything: a default keyring that is missing
// or locked makes every operation fail as unavailable (the user unlocks it in
// the desktop's own tools), and so does a session bus or Secret Service that
// cannot be reached. Only an unlocked default keyring holding no such item
// yields ErrNotFound.
class OsStore : public Store {
 public:
  OsStore();
  ~OsStore() override;
  OsStore(const OsStore&) = delete;
  OsStore& operator=(const OsStore&) = delete;

  apperr::Result<std::string> Get(const std::string& name) override;
  apperr::Status Set(const std::string& name, const std::string& value) override;
  apperr::Status Delete(const std::string& name) override;

 private:
  struct Connection;
  struct Call;
  // Runs op, with mu_ held, against a connected Secret Service and the
  // unlocked default keyring. A kept connection that fails (the keyring
  // daemon may have restarted) is dropped and op runs once more on a new one.
  apperr::Result<std::string> Run(const std::function<apperr::Result<std::string>(Call&)>& op) EXCLUDES(mu_);

  base::Mutex mu_;
  std::unique_ptr<Connection> conn_ GUARDED_BY(mu_);  // opened on first use, dropped after a failure
};

}  // namespace secretstore
