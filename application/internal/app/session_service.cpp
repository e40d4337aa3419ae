/*
 * Turns a saved host or a typed address into a running session and serves the page's calls on
 * sessions. Connect loads the profile, lets applyAuth fill the target and the credential asker,
 * and hands both to start; QuickConnect gets its target from ParseSpec and uses a fixed list of
 * methods instead. Both paths meet in start, which passes ownership to the session manager and
 * returns the new session's ID, the handle that Disconnect and Log take. The remaining free
 * functions guess the remote system from its files or its SSH version string and don't depend on
 * the service.
 */
#include "app/session_service.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "app/profile_service.h"
#include "base/text.h"
#include "keychain/keychain.h"
#include "profile/store.h"
#include "base/secret_bytes.h"
#include "sshkey/private_key.h"

namespace app {

using apperr::Error;

namespace {

// Double-quoted, with quotes, backslashes and control characters escaped.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  // Read as unsigned, so bytes from 0x80 up aren't negative and don't fall under the control test
  // below; UTF-8 text passes through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // An escape such as \x1b is four characters plus the terminator, so it fits the buffer.
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Splits "host:port" / "[v6]:port" like a network address; false when
// there is no port to split off.
bool SplitHostPort(const std::string& rest, std::string& host, std::string& port) {
  // For "[::1]:2222" the closing bracket is at index 4, so the host is the 3 characters from index
  // 1, "::1", and the port starts at index 6. "[::1]" without a port returns false.
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return false;
    host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
    return port.find(':') == std::string::npos;
  }
  auto colon = rest.find(':');
  // Two or more colons without brackets mean a bare IPv6 address such as "fe80::1", where no colon
  // can be taken as the port separator. The caller then uses the whole text as the host.
  if (colon == std::string::npos || rest.find(':', colon + 1) != std::string::npos) return false;
  host = rest.substr(0, colon);
  port = rest.substr(colon + 1);
  return true;
}

}  // namespace

// Splits off the user first, then the port, then checks the host. "ann@box:2222" gives user "ann",
// host "box" and port 2222; "box" alone gives an empty user and port 22.
apperr::Result<session::Target> ParseSpec(const std::string& text) {
  const Error notValid =
      Error::New(apperr::kInvalidArgument, "The connection address is not valid. Use host, host:port or user@host:port.");
  std::string t(base::text::Trim(text, base::text::kAsciiSpace));
  // The last "@" divides user from host, so a user name may itself hold one: "a@b@box" gives user
  // "a@b" and host "box".
  auto at = t.rfind('@');
  // Refuses an empty user ("@box") and an empty host ("ann@").
  if (at != std::string::npos && (at == 0 || at == t.size() - 1)) return notValid;
  session::Target target;
  target.port = 22;
  std::string rest = t;
  if (at != std::string::npos) {
    target.user = t.substr(0, at);
    rest = t.substr(at + 1);
  }
  std::string host, port;
  if (SplitHostPort(rest, host, port)) {
    // The limit of five digits keeps the value within atoi's range: "99999" converts and then
    // fails the range test, while "100000" is refused before conversion. "box:" ends up here too,
    // with an empty port, and is an error rather than a default to 22.
    bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    int value = digits ? std::atoi(port.c_str()) : 0;
    if (!digits || value < 1 || value > 65535)
      return Error::New(apperr::kInvalidArgument,
                        "Port " + Quote(port) + " isn't a number. Use a number from 1 to 65535.");
    target.port = value;
  } else {
    // No port was split off, so the default stays. One bracket is taken off each end, which turns
    // "[::1]" into "::1".
    host = rest;
    if (!host.empty() && host.front() == '[') host.erase(0, 1);
    if (!host.empty() && host.back() == ']') host.pop_back();
  }
  // Reached by blank input, by "[]" and by ":22", whose port is valid but whose host is empty.
  if (host.empty()) return notValid;
  if (host.find_first_of(" /@") != std::string::npos)
    return Error::New(apperr::kInvalidArgument, "Enter a host name or IP address.");
  target.host = host;
  return target;
}

base::Json SessionInfoJson(const session::Info& info, const std::string& profileId) {
  base::Json j = info;
  base::SetIfNotEmpty(j, "profileId", profileId);
  return j;
}

namespace {

// identityAuth picks between these lists by whether the identity has a signer; both key modes
// always use the second, and a saved password always the first.
const std::vector<std::string> kPasswordMethods{"keyboard-interactive", "password"};
const std::vector<std::string> kKeyMethods{"publickey", "keyboard-interactive", "password"};

// Signs in with a Keychain identity. The target and the asker are written only after every check
// has passed, so a failure leaves both as they were.
apperr::Status identityAuth(session::Target& t, prompts::UICredentials& asker, const profile::Profile& p,
                            const keychain::Store& kc) {
  const std::string& name = p.name;
  const Error missing = Error::New(
      apperr::kNotFound, "The identity for " + name +
                             " no longer exists. Identities are kept in memory and are cleared "
                             "when Shellwick quits; edit the host to choose another.");
  const Error otherVault =
      Error::New(apperr::kInvalidArgument, "The identity for " + name +
                                               " is in another vault. Edit the host to pick an "
                                               "identity from its own vault.");
  const Error keyOtherVault =
      Error::New(apperr::kInvalidArgument, "The identity for " + name +
                                               " uses an SSH key from another vault. Edit the "
                                               "identity to pick a key from its own vault.");
  auto identity = kc.Get(p.identityId);
  // Any failed look-up is reported as a missing identity, whatever the error was.
  if (!identity.ok()) return missing;
  // An identity may serve only hosts of its own vault, and the same holds between an identity and
  // its key. A key that can't be found is let through by the next check and left for Credentials
  // to judge.
  if (identity->vaultId != p.vaultId) return otherVault;
  if (!identity->keyId.empty())
    if (auto key = kc.GetKey(identity->keyId); key.ok() && key->vaultId != identity->vaultId)
      return keyOtherVault;
  // The store is asked again with the host's vault, so its own answer decides, not just the
  // separate look-ups above.
  auto creds = kc.Credentials(p.identityId, p.vaultId);
  if (!creds.ok()) {
    // Changed by sync between the look-ups above and here.
    if (creds.error().HasCode(apperr::kNotFound)) return missing;
    // The prepared error is copied because it is const; the store's error goes along as the cause.
    return Error(otherVault).WithCause(creds.error());
  }
  // A user name set on the host wins over the identity's. Connect tests for an empty user only
  // after applyAuth because this line may still fill it.
  if (t.user.empty()) t.user = creds->username;
  asker.SetSavedPassword(creds->password.str());
  t.identityFiles.clear();
  // An identity may have no signer, in which case it signs in by password alone.
  if (creds->signer) {
    t.signers.push_back(creds->signer);
    t.methods = kKeyMethods;
  } else {
    t.methods = kPasswordMethods;
  }
  return {};
}

// Signs in with a Keychain key chosen directly on the host. It checks existence and vault as
// identityAuth does, but leaves the user name and the asker's saved password alone.
apperr::Status keyAuth(session::Target& t, const profile::Profile& p, const keychain::Store& kc) {
  const std::string& name = p.name;
  const Error missing = Error::New(
      apperr::kNotFound, "The Keychain key for " + name +
                             " no longer exists. Keys are kept in memory and are cleared when "
                             "Shellwick quits; edit the host to pick another.");
  const Error otherVault =
      Error::New(apperr::kInvalidArgument, "The Keychain key for " + name +
                                               " is in another vault. Edit the host to pick a key "
                                               "from its own vault.");
  auto key = kc.GetKey(p.keyId);
  if (!key.ok()) return missing;
  if (key->vaultId != p.vaultId) return otherVault;
  auto signer = kc.KeySigner(p.keyId, p.vaultId);
  // The key may have changed since GetKey, so the failure is sorted again into missing or wrong
  // vault.
  if (!signer.ok()) {
    if (signer.error().HasCode(apperr::kNotFound)) return missing;
    return Error(otherVault).WithCause(signer.error());
  }
  t.signers.push_back(*signer);
  t.identityFiles.clear();
  t.methods = kKeyMethods;
  return {};
}

// Signs in with a private key file on this computer. In a shared vault the path must have been
// picked for the same user, host and port: a file picked for "ann@box:22" is refused once the port
// becomes 2222. The file is read only after the path has passed these checks, and the target
// changes only on success.
apperr::Status keyFileAuth(session::Target& t, const profile::Profile& p, const LocalData& d) {
  const std::string& name = p.name;
  const std::string& path = p.keyPath;
  if (path.empty())
    return Error::New(apperr::kNotFound,
                      "Choose a key file for " + name +
                          ". Key files stay on each computer, so edit the host and pick the key "
                          "file on this computer.");
  // A shared vault carries the hosts of other computers: a key path counts
  // only when it was picked here for this very target.
  if (sharedVault(d, p.vaultId) &&
      p.keyPathFor != p.user + "@" + p.host + ":" + std::to_string(p.port))
    return Error::New(apperr::kInvalidArgument,
                      "Choose the key file for " + name +
                          " on this computer. Edit the host and pick the key file again before "
                          "connecting.");
  if (!IsLocalKeyPath(path))
    return Error::New(apperr::kInvalidArgument,
                      "The key file for " + name +
                          " isn't on this computer. Edit the host and choose a key file saved on "
                          "this computer.");
  // The session's own reader, run once here so a bad file is reported with
  // the host's name.
  auto bytes = sshkey::ReadKeyFile(path);
  if (!bytes.ok()) {
    const Error& err = bytes.error();
    if (err.HasCode(sshkey::kKeyFileTooLarge))
      return Error::New(apperr::kInvalidArgument,
                        "The key file for " + name +
                            " is too large to be a private key. Edit the host to choose another "
                            "file.")
          .WithCause(err);
    // The read has already failed; stat only helps to choose the message. ENOTDIR counts as
    // missing too, since it means a parent in the path isn't a directory. errno is read only when
    // stat fails, as it means nothing after a success.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
      return Error::New(apperr::kNotFound, "The key file for " + name + " isn't at " + path +
                                               " anymore. Edit the host to choose another file.")
          .WithCause(err);
    // Something exists at the path but isn't a regular file, for example a directory.
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return Error::New(apperr::kInvalidArgument,
                        "The key file for " + name +
                            " isn't a private key file. Edit the host to choose another file.")
          .WithCause(err);
    // What remains is mostly a file that exists but can't be read, such as one without read
    // permission.
    return Error::New(apperr::kNotFound, "We couldn't open the key file for " + name +
                                             ". Check that you can open " + path +
                                             ", or edit the host to choose another file.")
        .WithCause(err);
  }
  // Only the path travels on with the target, so the key bytes read for the check are wiped
  // instead of being left in memory.
  base::Wipe(bytes.value());
  t.identityFiles = {path};
  t.methods = kKeyMethods;
  return {};
}

}  // namespace

apperr::Status applyAuth(session::Target& target, prompts::UICredentials& asker, const profile::Profile& p,
                         const LocalData& data) {
  // The password is looked up by the profile's ID, not by its address. The keychain pointer is
  // dereferenced unchecked here and below, so it must be set.
  if (p.auth == profile::kAuthPassword) {
    asker.SetSavedPassword(data.keychain->HostPassword(p.id).str());
    target.identityFiles.clear();
    target.methods = kPasswordMethods;
    return {};
  }
  if (p.auth == profile::kAuthIdentity) return identityAuth(target, asker, p, *data.keychain);
  if (p.auth == profile::kAuthKey) return keyAuth(target, p, *data.keychain);
  if (p.auth == profile::kAuthKeyFile) return keyFileAuth(target, p, data);
  // An unknown sign-in choice is an error; it doesn't fall back to passwords.
  return Error::New(apperr::kInvalidArgument, profile::msg::kAuthInvalid);
}

std::string OSFromServerVersion(const std::string& version) {
  std::string v = version;
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The first name in list order wins, not the first in the text. "SSH-2.0-OpenSSH Ubuntu" gives
  // "ubuntu".
  for (const char* os : {"ubuntu", "debian", "raspbian", "freebsd", "openbsd", "netbsd"})
    if (v.find(os) != std::string::npos) return os;
  if (v.find("windows") != std::string::npos) return "windows";
  return "";
}

namespace {

// The value of os-release's first "ID=" line, unquoted, in lower case.
std::string OSReleaseID(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // The last line may lack a newline; it then runs to the end of the text.
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    // Moved on before the test below, so that continue goes to the next line instead of looping on
    // this one.
    at = end + 1;
    // Matched at the start of the line, which keeps out "VERSION_ID=" and "ID_LIKE=".
    if (line.substr(0, 3) != "ID=") continue;
    line.remove_prefix(3);
    auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!line.empty() && isSpace(line.front())) line.remove_prefix(1);
    while (!line.empty() && isSpace(line.back())) line.remove_suffix(1);
    // Quotes go after the spaces around them, so ID="Fedora" ends as "fedora". An empty value
    // returns "" at once, without trying later lines.
    auto isQuote = [](char c) { return c == '"' || c == '\''; };
    while (!line.empty() && isQuote(line.front())) line.remove_prefix(1);
    while (!line.empty() && isQuote(line.back())) line.remove_suffix(1);
    std::string id(line);
    for (auto& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return id;
  }
  return "";
}

}  // namespace

std::string OSFromRemote(const HeadReader& readHead, const std::string& version) {
  // Calling an empty std::function would throw, so without a reader only the version string is
  // used.
  if (readHead) {
    // The second path is read only when the first yields no ID.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"})
      if (std::string id = OSReleaseID(readHead(path)); !id.empty()) return id;
    if (!readHead("/System/Library/CoreServices/SystemVersion.plist").empty()) return "macos";
    // A prefix test: rfind from position 0 can match only at the start.
    if (readHead("/proc/version").rfind("Linux", 0) == 0) return "linux";
  }
  return OSFromServerVersion(version);
}

apperr::Result<std::string> SessionService::Connect(const base::Context& ctx,
                                                     std::string profileId) {
  auto p = data_.profiles->Get(profileId);
  if (!p.ok()) return p.error();
  session::Target target;
  target.host = p->host;
  target.port = p->port;
  target.user = p->user;
  // Shared, because the session takes it over in start while applyAuth still needs it here.
  auto asker = std::make_shared<prompts::UICredentials>(prompts_, p->name);
  if (auto st = applyAuth(target, *asker, *p, data_); !st) return st.error();
  if (target.user.empty()) return Error::New(apperr::kInvalidArgument, kNoUsernameMessage);
  return start(ctx, profileId, std::move(asker), std::move(target));
}

apperr::Result<std::string> SessionService::QuickConnect(const base::Context& ctx, std::string text) {
  auto target = ParseSpec(text);
  if (!target.ok()) return target.error();
  target->methods = {"agent", "keyboard-interactive", "password"};
  // The empty profile ID tells start that there is no saved host to report.
  return start(ctx, "", std::make_shared<prompts::UICredentials>(prompts_, ""), std::move(*target));
}

apperr::Result<std::string> SessionService::start(const base::Context& ctx,
                                                  const std::string& profileId,
                                                  std::shared_ptr<prompts::UICredentials> asker,
                                                  session::Target target) {
  auto s = sessions_.Connect(std::move(target), std::move(asker));
  if (!s.ok()) return s.error();
  (void)ctx;  // the calling window joins the window bookkeeping when it exists
  // Runs only once the manager has returned a session, so a failed connect isn't reported as
  // opened. An unset callback is allowed here, whereas List calls profileOf_ without a test.
  if (!profileId.empty() && opened_) opened_(*s, profileId);
  return (*s)->ID();
}

apperr::Status SessionService::Disconnect(std::string sessionId) {
  auto s = sessions_.Get(sessionId);
  if (!s.ok()) return s.error();
  (*s)->DisconnectAsync();
  return {};
}

apperr::Result<base::Json> SessionService::List() {
  // Starts as an array so that no sessions gives [] and not null.
  base::Json out = base::Json::array();
  for (const auto& info : sessions_.List()) out.push_back(SessionInfoJson(info, profileOf_(info.id)));
  return out;
}

apperr::Result<std::vector<session::LogEntry>> SessionService::Log(std::string sessionId) {
  auto s = sessions_.Get(sessionId);
  if (!s.ok()) return s.error();
  return (*s)->Log();
}

apperr::Result<std::string> SessionService::DefaultTarget() {
  const char* t = std::getenv("SHELLWICK_TARGET");
  // getenv returns null for an unset variable, and a std::string can't be built from null.
  return std::string(t ? t : "");
}

bridge::Service SessionService::Bind() {
  return {"SessionService",
          {bridge::Bind("Connect", this, &SessionService::Connect),
           bridge::Bind("QuickConnect", this, &SessionService::QuickConnect),
           bridge::Bind("Disconnect", this, &SessionService::Disconnect),
           bridge::Bind("List", this, &SessionService::List),
           bridge::Bind("Log", this, &SessionService::Log),
           bridge::Bind("DefaultTarget", this, &SessionService::DefaultTarget)}};
}

}  // namespace app
