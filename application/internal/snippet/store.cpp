/*
 * Keeps the snippet list in memory and mirrors it to one file through file_. Save, Delete and
 * Update share one path: take mu_, copy data_, edit the copy, encode and write it, and only then
 * move it into data_. Save first runs its input through clean(), while Update takes the list as
 * its callback leaves it. Text read back goes through ParseFile into adoptLocked, for Open's load
 * as well as for the key change in Protect. While file_ reports itself withheld, those three
 * methods write nothing.
 */
#include "snippet/store.h"

#include <algorithm>

#include "base/ids.h"
#include "base/text.h"
#include "base/write_atomic.h"

namespace snippet {

namespace {

constexpr const char* kLabel = "shellwick/snippets/v1";
constexpr const char* kNotFound =
    "This snippet could not be found. Refresh the snippet list and try again.";

secretstore::SealedFileSpec fileSpec() {
  return {kLabel, "snippets",
          "We couldn't save your snippets. Check that Shellwick's data folder is writable, then "
          "try again.",
          "Unlock Shellwick before changing snippets."};
}

apperr::Error invalid(const char* message) {
  return apperr::Error::New(apperr::kInvalidArgument, message);
}

// CR LF and lone CR become LF; line feeds at both ends go. Other white
// space stays, indentation included.
std::string normalizeLines(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r') {
      out.push_back('\n');
      // Skips the LF of a CR LF pair, which would otherwise add a blank line: "a\r\nb\rc\n" comes
      // out as "a\nb\nc".
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else {
      out.push_back(in[i]);
    }
  }
  return std::string(base::text::Trim(out, "\n"));
}

struct Cleaned {
  std::string name;
  std::string contents;
};

// The checks run on the cleaned text, which is also what Save stores, and the first to fail picks
// the message. The name limit counts characters but the contents limit counts bytes: 32,768 bytes
// pass, 32,769 do not.
apperr::Result<Cleaned> clean(const Input& in) {
  Cleaned c{std::string(base::text::Trim(in.name)), normalizeLines(in.contents)};
  if (c.name.empty()) return invalid("Please enter a name for the snippet.");
  if (base::text::CountChars(c.name) > kMaxNameChars)
    return invalid("The name is too long. Please use a shorter name.");
  if (base::text::HasControl(c.name))
    return invalid("The name cannot contain tabs or line breaks. Please enter it on one line.");
  // Trimmed only to test for blank contents; the stored text keeps its leading spaces.
  if (base::text::Trim(c.contents).empty())
    return invalid("Please enter the commands for the snippet.");
  if (c.contents.size() > kMaxContentsBytes)
    return invalid("The snippet is too long. Please keep it under 32 KB.");
  // normalizeLines has already turned CR into LF, so text pasted with CR LF endings is not refused
  // here.
  if (base::text::HasControl(c.contents, "\n\t"))
    return invalid(
        "The snippet contains control characters that can't be typed into a terminal. Please "
        "remove them.");
  return c;
}

// "Apt" and "apt" tie in lower case, so their bytes decide: 'A' (65) sorts before 'a' (97). The id
// settles equal names, which keeps the order independent of positions in data_.
bool byName(const Snippet& a, const Snippet& b) {
  std::string la = base::text::Lower(a.name), lb = base::text::Lower(b.name);
  if (la != lb) return la < lb;
  if (a.name != b.name) return a.name < b.name;
  return a.id < b.id;
}

}  // namespace

// EncodeFile reaches this through push_back(s). The keys must match those in from_json, or a saved
// field reads back as its default.
void to_json(base::Json& j, const Snippet& s) {
  j = base::Json::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["contents"] = s.contents;
  j["updatedAt"] = s.updatedAt;
}

namespace {
// A whole number that fits 64 bits, or null for 0. Converting a fraction or
// a huge float to an integer is undefined, so those are refused.
int64_t wholeNumber(const base::Json& v, const char* key) {
  if (v.is_null()) return 0;
  if (auto n = base::WholeNumber(v)) return *n;
  throw std::invalid_argument(std::string("\"") + key + "\" must be a whole number");
}
}  // namespace

// A missing key gives an empty string or 0, but a text field of another type makes value() throw,
// and ParseFile then rejects the whole file.
void from_json(const base::Json& j, Snippet& s) {
  s.id = j.value("id", "");
  s.name = j.value("name", "");
  s.contents = j.value("contents", "");
  auto at = j.find("updatedAt");
  s.updatedAt = at == j.end() ? 0 : wholeNumber(*at, "updatedAt");
}

void from_json(const base::Json& j, Input& in) {
  in.id = j.value("id", "");
  in.name = j.value("name", "");
  in.contents = j.value("contents", "");
}

std::string EncodeFile(const std::vector<Snippet>& snippets) {
  base::Json file = base::Json::object();
  file["version"] = kFileVersion;
  file["snippets"] = base::Json::array();
  for (const auto& s : snippets) file["snippets"].push_back(s);
  // Invalid UTF-8 becomes U+FFFD; with the default strict handler dump() would throw in the middle
  // of a save.
  return file.dump(2, ' ', false, base::Json::error_handler_t::replace) + "\n";
}

Store::Store(std::string path, std::shared_ptr<base::Logger> log, Clock now)
    : file_(std::move(path), fileSpec(), std::move(log)), now_(std::move(now)) {}

apperr::Result<std::unique_ptr<Store>> Store::Open(std::string path,
                                                   std::shared_ptr<base::Logger> log, Clock now) {
  std::unique_ptr<Store> store(new Store(std::move(path), std::move(log), std::move(now)));
  // Declared after store so that, on an error return, the mutex is unlocked before the store that
  // contains it is destroyed.
  base::MutexLock lock(store->mu_);
  base::RemoveInterruptedWrites(store->file_.Path(), store->file_.Log());
  auto loaded = store->file_.Load(
      // Runs inside Load, under the lock taken above; the analysis cannot see that.
      [s = store.get()](std::string_view text) NO_THREAD_SAFETY_ANALYSIS {
    return s->adoptLocked(text);
  });
  if (!loaded) return loaded.error();
  return store;
}

apperr::Result<std::vector<Snippet>> ParseFile(std::string_view text, const std::string& path) {
  std::vector<Snippet> list;
  // Checked before parsing, so text nested too deeply is refused before a JSON tree is built from
  // it.
  if (auto deep = base::CheckNesting(text); !deep)
    return apperr::Error::Wrap("snippets: " + path, apperr::Error::Plain(deep.error().detail()));
  try {
    auto j = base::Json::parse(text);
    if (!j.is_object()) throw std::invalid_argument("the file is not a JSON object");
    int64_t version = 0;
    // A file without a version counts as 0 and is accepted; with kFileVersion at 1, a 2 is
    // refused.
    if (auto v = j.find("version"); v != j.end()) version = wholeNumber(*v, "version");
    if (version > kFileVersion)
      return apperr::Error::Plain("snippets: " + path + " was written by a newer version (" +
                                  std::to_string(version) + ")");
    if (auto s = j.find("snippets"); s != j.end() && !s->is_null())
      list = s->get<std::vector<Snippet>>();
  } catch (const std::exception& e) {
    return apperr::Error::Wrap("snippets: " + path, apperr::Error::Plain(e.what()));
  }
  return list;
}

apperr::Status Store::adoptLocked(std::string_view text) {
  auto list = ParseFile(text, file_.Path());
  if (!list) return list.error();
  // Reached only after a full parse, so a bad file leaves the previous list in place.
  data_ = std::move(*list);
  return {};
}

apperr::Status Store::Protect(std::string_view key) {
  base::MutexLock lock(mu_);
  // Runs inside TakeKey, under this lock; the analysis cannot see that.
  auto adopt = [this](std::string_view text) NO_THREAD_SAFETY_ANALYSIS { return adoptLocked(text); };
  // TakeKey has to come before EncodeFile: adopt may replace data_, and encoding earlier would
  // write the old list over the one just read.
  if (auto st = file_.TakeKey(key, adopt); !st) return st;
  return file_.Write(EncodeFile(data_));
}

apperr::Status Store::Release() {
  base::MutexLock lock(mu_);
  // If the key cannot be dropped, the file is not rewritten.
  if (auto st = file_.DropKey(); !st) return st;
  return file_.Write(EncodeFile(data_));
}

bool Store::Withheld() const {
  base::MutexLock lock(mu_);
  return file_.Withheld();
}

bool Store::HasKey() const {
  base::MutexLock lock(mu_);
  return file_.HasKey();
}

apperr::Status Store::persistLocked(std::vector<Snippet> data) {
  // Writing comes first, so a failed write leaves data_ as it was and memory does not run ahead of
  // the file.
  if (auto st = file_.Write(EncodeFile(data)); !st) return st;
  data_ = std::move(data);
  return {};
}

std::vector<Snippet> Store::List() const {
  base::MutexLock lock(mu_);
  // Sorts a copy, because the order of data_ is the order written to the file.
  std::vector<Snippet> out = data_;
  std::sort(out.begin(), out.end(), byName);
  return out;
}

apperr::Result<Snippet> Store::Get(const std::string& id) const {
  base::MutexLock lock(mu_);
  for (const auto& s : data_)
    if (s.id == id) return s;
  return apperr::Error::New(apperr::kNotFound, kNotFound);
}

apperr::Result<Snippet> Store::Save(const Input& input) {
  auto cleaned = clean(input);
  if (!cleaned) return cleaned.error();

  base::MutexLock lock(mu_);
  std::vector<Snippet> next = data_;
  Snippet saved;
  if (!input.id.empty()) {
    auto it = std::find_if(next.begin(), next.end(), [&](const Snippet& s) { return s.id == input.id; });
    if (it == next.end()) return apperr::Error::New(apperr::kNotFound, kNotFound);
    // An edit that changes nothing after cleaning returns here, so updatedAt stays and the file is
    // not written.
    if (it->name == cleaned->name && it->contents == cleaned->contents) return *it;
    it->name = cleaned->name;
    it->contents = cleaned->contents;
    it->updatedAt = now_();
    saved = *it;
  } else {
    saved = Snippet{base::NewID(), cleaned->name, cleaned->contents, now_()};
    next.push_back(saved);
  }
  if (file_.Withheld()) return file_.WithheldError();
  if (auto st = persistLocked(std::move(next)); !st) return st.error();
  return saved;
}

apperr::Status Store::Delete(const std::string& id) {
  base::MutexLock lock(mu_);
  std::vector<Snippet> next = data_;
  auto it = std::find_if(next.begin(), next.end(), [&](const Snippet& s) { return s.id == id; });
  if (it == next.end()) return apperr::Error::New(apperr::kNotFound, kNotFound);
  if (file_.Withheld()) return file_.WithheldError();
  next.erase(it);
  return persistLocked(std::move(next));
}

apperr::Status Store::Update(const std::function<void(std::vector<Snippet>&)>& fn) {
  base::MutexLock lock(mu_);
  // Tested before fn runs, so a withheld store never calls it.
  if (file_.Withheld()) return file_.WithheldError();
  std::vector<Snippet> next = data_;
  fn(next);
  return persistLocked(std::move(next));
}

}  // namespace snippet
