// The application's components, for tests that set up or check state
// below the bound services.
#pragma once

#include <string>

#include "app/app.h"
#include "profile/store.h"
#include "snippet/store.h"

namespace app {

struct AppInternals {
  static hostkey::Verifier& HostKeys(App& a) { return a.hostKeys_; }
  static session::Manager& Sessions(App& a) { return a.sessions_; }
  static profile::Store& Profiles(App& a) { return *a.profiles_; }
  static snippet::Store& Snippets(App& a) { return *a.snippets_; }
  static keychain::Store& Keychain(App& a) { return a.keychain_; }
  static const std::string& DataDir(const App& a) { return a.dataDir_; }
};

}  // namespace app
