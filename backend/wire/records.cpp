/*
 * Turns wire records into JSON values and back, and JSON values into text and back. ToJson runs a
 * record's Visit with a Writer, FromJson with a Reader, and nested records, lists and maps recurse
 * through the same two functions. A Reader keeps its first error and skips the remaining keys, so
 * a failed FromJson can leave a record partly filled. ErrorBody stays outside Visit: its FromJson
 * stops at a fault, while DecodeErrorBody saves what it can. Times travel as RFC 3339 text, with
 * the zero time as the first second of year 1.
 */
#include "wire/records.h"

#include <cstdio>
#include <limits>
#include <type_traits>
#include <utility>

#include "e2ee/keys.h"
#include "wire/record_keys.h"

namespace wire {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::sys_days;

// --- Writing -----------------------------------------------------------------

struct Writer {
  // Starts as an object, because a default Json is null and a record whose keys are all omitted
  // must still come out as {}.
  Json out = Json::object();

  void operator()(const char* k, const std::string& v, Omit o = kAlways) {
    if (o == kAlways || !v.empty()) out[k] = v;
  }
  void operator()(const char* k, const int64_t& v, Omit o = kAlways) {
    if (o == kAlways || v != 0) out[k] = v;
  }
  void operator()(const char* k, const bool& v, Omit o = kAlways) {
    if (o == kAlways || v) out[k] = v;
  }
  void operator()(const char* k, const Bytes& v, Omit o = kAlways) {
    if (o == kAlways || !v.empty()) out[k] = e2ee::Base64Encode(v);
  }
  void operator()(const char* k, const Time& v, Omit o = kAlways) {
    if (o == kAlways || !IsZero(v)) out[k] = FormatTime(v);
  }
  // The omit flag is ignored: the parameters are written whatever it says.
  void operator()(const char* k, const e2ee::KDFParams& v, Omit = kAlways) {
    out[k] = e2ee::ToJson(v);
  }
  void operator()(const char* k, const std::vector<std::string>& v, Omit o = kAlways) {
    if (o == kAlways || !v.empty()) out[k] = v;
  }
  void operator()(const char* k, const std::map<std::string, Network>& v, Omit o = kAlways) {
    if (o == kOmitEmpty && v.empty()) return;
    // Starting from an object makes an empty map under kAlways come out as {} instead of null.
    Json m = Json::object();
    for (const auto& [addr, n] : v) m[addr] = ToJson(n);
    out[k] = std::move(m);
  }
  void operator()(const char* k, const std::optional<User>& v, Omit = kAlways) {
    if (v) out[k] = ToJson(*v);  // a record that is absent is left out
  }
  template <typename T>
  void operator()(const char* k, const std::vector<T>& v, Omit o = kAlways) {
    if (o == kOmitEmpty && v.empty()) return;
    Json a = Json::array();
    for (const auto& r : v) a.push_back(ToJson(r));
    out[k] = std::move(a);
  }
  // Takes nested records. A plain overload beats this template only when the type matches exactly,
  // so an int field would land here and ask for ToJson<int>, which is not instantiated; integer
  // fields must be int64_t.
  template <typename T>
  void operator()(const char* k, const T& v, Omit = kAlways) {
    out[k] = ToJson(v);
  }
};

// --- Reading -----------------------------------------------------------------

e2ee::Error fieldError(std::string_view key, std::string_view what) {
  // For example, key "revision" and what "not a 64-bit integer" give "wire: revision: not a 64-bit
  // integer".
  return e2ee::Invalid("wire: " + std::string(key) + ": " + std::string(what));
}

// Holds the JSON by reference, so the value must outlive the reader. The omit flag is accepted
// only so that the same Visit fits both directions.
struct Reader {
  const Json& in;
  std::optional<e2ee::Error> err;

  // The value under k, or nothing when it is absent or null.
  const Json* find(const char* k) {
    // Once an error is set every lookup comes back empty, which turns the rest of the Visit into
    // no-ops and keeps the first error.
    if (err) return nullptr;
    auto it = in.find(k);
    // Absent and null both leave the field untouched, so decoding into a record that was used
    // before keeps its old values for those keys.
    if (it == in.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void fail(const char* k, std::string_view what) {
    if (!err) err = fieldError(k, what);
  }

  void operator()(const char* k, std::string& v, Omit = kAlways) {
    const Json* p = find(k);
    if (!p) return;
    if (!p->is_string()) return fail(k, "not a string");
    v = p->get<std::string>();
  }
  void operator()(const char* k, int64_t& v, Omit = kAlways) {
    const Json* p = find(k);
    if (!p) return;
    // The parser stores non-negative integers as unsigned, and is_number_integer is true for them
    // too, hence the second test. So -5 is read here, 5 in the next branch, while
    // 9223372036854775808 and 5.0 fail.
    if (p->is_number_integer() && !p->is_number_unsigned()) {
      v = p->get<int64_t>();
    } else if (p->is_number_unsigned() &&
               p->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
      v = int64_t(p->get<uint64_t>());
    } else {
      fail(k, "not a 64-bit integer");
    }
  }
  void operator()(const char* k, bool& v, Omit = kAlways) {
    const Json* p = find(k);
    if (!p) return;
    if (!p->is_boolean()) return fail(k, "not true or false");
    v = p->get<bool>();
  }
  void operator()(const char* k, Bytes& v, Omit = kAlways) {
    const Json* p = find(k);
    if (!p) return;
    if (!p->is_string()) return fail(k, "not a base64 string");
    auto b = e2ee::Base64Decode(p->get_ref<const std::string&>());
    if (!b) return fail(k, "not standard base64 with padding");
    v = std::move(b).value();
  }
  void operator()(const char* k, Time& v, Omit = kAlways) {
    const Json* p = find(k);
    if (!p) return;
    if (!p->is_string()) return fail(k, "not an RFC 3339 time");
    auto t = ParseTime(p->get_ref<const std::string&>());
    if (!t) return fail(k, "not an RFC 3339 time");
    v = *t;
  }
  void operator()(const char* k, e2ee::KDFParams& v, Omit = kAlways) {
    const Json* p = find(k);
    if (!p) return;
    auto kdf = e2ee::ParseKDFParams(*p);
    if (!kdf) return fail(k, kdf.error().Text());
    v = std::move(kdf).value();
  }
  void operator()(const char* k, std::vector<std::string>& v, Omit = kAlways) {
    const Json* p = find(k);
    if (!p) return;
    if (!p->is_array()) return fail(k, "not a list");
    // The list replaces what the field held. An error halfway leaves the entries before it: ["a",
    // 1] fails with "a" already stored.
    v.clear();
    v.reserve(p->size());
    for (const auto& e : *p) {
      if (!e.is_string()) return fail(k, "not a list of strings");
      v.push_back(e.get<std::string>());
    }
  }
  void operator()(const char* k, std::map<std::string, Network>& v, Omit = kAlways) {
    const Json* p = find(k);
    if (!p) return;
    if (!p->is_object()) return fail(k, "not an object");
    v.clear();
    for (const auto& [addr, e] : p->items()) {
      Network n;
      if (auto st = FromJson(e, n); !st) return fail(k, st.error().Text());
      v[addr] = std::move(n);
    }
  }
  void operator()(const char* k, std::optional<User>& v, Omit = kAlways) {
    const Json* p = find(k);
    if (!p) return;
    // Read into a local first, so a bad user leaves the optional as it was instead of half filled.
    User u;
    if (auto st = FromJson(*p, u); !st) return fail(k, st.error().Text());
    v = std::move(u);
  }
  template <typename T>
  void operator()(const char* k, std::vector<T>& v, Omit = kAlways) {
    const Json* p = find(k);
    if (!p) return;
    if (!p->is_array()) return fail(k, "not a list");
    v.clear();
    v.reserve(p->size());
    for (const auto& e : *p) {
      // A fresh record for each entry, so keys missing in one entry cannot pick up values from the
      // one before.
      T r{};
      if (auto st = FromJson(e, r); !st) return fail(k, st.error().Text());
      v.push_back(std::move(r));
    }
  }
  template <typename T>
  void operator()(const char* k, T& v, Omit = kAlways) {
    const Json* p = find(k);
    if (!p) return;
    if (auto st = FromJson(*p, v); !st) return fail(k, st.error().Text());
  }
};

// Days from 1970-01-01 of a civil date, and back (std::chrono's calendar).
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // Reads exactly n digits at pos, with no sign or space allowed. The length test comes first, so
  // callers may ask past the end and get false. On failure out may hold a partial number.
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

// Visit wants a non-const record, hence the cast. The move is needed because a member of a local
// is not moved on return by itself and would be copied.
template <typename T>
Json ToJson(const T& record) {
  Writer w;
  Visit(w, const_cast<T&>(record));  // the writer only reads
  return std::move(w.out);
}

template <typename T>
Status FromJson(const Json& j, T& record) {
  if (!j.is_object()) return e2ee::Invalid("wire: not a JSON object");
  Reader r{j, std::nullopt};
  Visit(r, record);
  if (r.err) return *r.err;
  return {};
}

// The records with their JSON form; ErrorBody has its own below.
#define WIRE_RECORD(T)                     \
  template Json ToJson<T>(const T&);       \
  template Status FromJson<T>(const Json&, T&);
// The templates are defined in this file only, so each record needs a line here as well as a
// Visit; without it, code elsewhere that converts the record fails to link.
WIRE_RECORD(Session)
WIRE_RECORD(Account)
WIRE_RECORD(AuthResult)
WIRE_RECORD(SessionAndAccount)
WIRE_RECORD(Ticket)
WIRE_RECORD(PassphraseChallenge)
WIRE_RECORD(SignInRequest)
WIRE_RECORD(Keys)
WIRE_RECORD(NewVault)
WIRE_RECORD(RegisterRequest)
WIRE_RECORD(VaultKeyWrap)
WIRE_RECORD(AccountItemSeal)
WIRE_RECORD(ChangePassphraseRequest)
WIRE_RECORD(SessionInfo)
WIRE_RECORD(User)
WIRE_RECORD(Network)
WIRE_RECORD(Vault)
WIRE_RECORD(Member)
WIRE_RECORD(Item)
WIRE_RECORD(ItemPage)
WIRE_RECORD(Change)
WIRE_RECORD(PushResult)
WIRE_RECORD(AccountItem)
WIRE_RECORD(AccountItemPage)
WIRE_RECORD(AccountChange)
WIRE_RECORD(AccountPushResult)
WIRE_RECORD(RotationMember)
WIRE_RECORD(RotationItem)
WIRE_RECORD(RotateRequest)
WIRE_RECORD(RotateResult)
WIRE_RECORD(Event)
WIRE_RECORD(EmailRequest)
WIRE_RECORD(EmailCodeRequest)
WIRE_RECORD(TicketRequest)
WIRE_RECORD(RecoverPassphraseRequest)
WIRE_RECORD(DeleteAccountRequest)
WIRE_RECORD(NetworksRequest)
WIRE_RECORD(NetworksResult)
WIRE_RECORD(SessionList)
WIRE_RECORD(VaultList)
WIRE_RECORD(MemberList)
WIRE_RECORD(UpdateVaultRequest)
WIRE_RECORD(VaultKeyRequest)
WIRE_RECORD(AddMemberRequest)
WIRE_RECORD(RoleRequest)
WIRE_RECORD(PushRequest)
WIRE_RECORD(AccountPushRequest)
#undef WIRE_RECORD

template <>
Json ToJson<ErrorBody>(const ErrorBody& e) {
  Json j = Json::object();
  j["error"] = Json{{"code", e.Code}, {"message", e.Message}};
  // Conflicts go out only when they are an array, so an unset null is skipped but an empty list is
  // kept.
  if (e.Conflicts.is_array()) j["conflicts"] = e.Conflicts;
  if (e.KeyVersion != 0) j["keyVersion"] = e.KeyVersion;
  return j;
}

// A missing error object is accepted and leaves code and message as they were. Conflicts are
// copied as raw JSON without checking their shape; DecodeErrorBody is what turns them into
// records.
template <>
Status FromJson<ErrorBody>(const Json& j, ErrorBody& e) {
  if (!j.is_object()) return e2ee::Invalid("wire: not a JSON object");
  if (auto it = j.find("error"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return fieldError("error", "not an object");
    Reader r{*it, std::nullopt};
    r("code", e.Code);
    r("message", e.Message);
    if (r.err) return *r.err;
  }
  Reader r{j, std::nullopt};
  r("keyVersion", e.KeyVersion);
  if (r.err) return *r.err;
  if (auto it = j.find("conflicts"); it != j.end() && !it->is_null()) e.Conflicts = *it;
  return {};
}

// Has no failure result: text that is not a JSON object gives a default DecodedError, so callers
// must expect an empty code.
DecodedError DecodeErrorBody(std::string_view text) {
  DecodedError out;
  auto j = ParseJson(text);
  if (!j || !j->is_object()) return out;
  // Field by field, so one bad field does not hide the others.
  if (auto it = j->find("error"); it != j->end() && it->is_object()) {
    Reader r{*it, std::nullopt};
    r("code", out.Body.Code);
    // Without the reset, a code of the wrong type would make the reader skip the message too.
    r.err.reset();
    r("message", out.Body.Message);
  }
  Reader r{*j, std::nullopt};
  r("keyVersion", out.Body.KeyVersion);
  if (auto it = j->find("conflicts"); it != j->end() && !it->is_null()) {
    out.Body.Conflicts = *it;
    // The same list is tried as both kinds of conflict. Missing and unknown keys are no error, so
    // both may be filled, and the caller picks the one that fits its request. Clearing after an
    // error drops the entries read before the bad one.
    Reader c{*j, std::nullopt};
    c("conflicts", out.Conflicts);
    if (c.err) out.Conflicts.clear();
    c.err.reset();
    c("conflicts", out.AccountConflicts);
    if (c.err) out.AccountConflicts.clear();
  }
  return out;
}

// Writes compact text. With the replace handler, invalid UTF-8 in a string becomes the replacement
// character instead of making dump throw.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Result<Json> ParseJson(std::string_view text) {
  // Depth first, without building anything: the parser recurses per level.
  int depth = 0;
  // Brackets inside strings must not count: ["[["] has depth 1. The escaped flag keeps \" from
  // ending a string and lets a double backslash cancel itself out.
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return e2ee::Invalid("wire: JSON nested too deeply");
    } else if (c == ']' || c == '}') {
      // May go below zero on stray closing brackets; the parse below rejects such text anyway.
      --depth;
    }
  }
  // The false turns exceptions off, so bad input comes back as a discarded value, tested next.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return e2ee::Invalid("wire: not valid JSON");
  return j;
}

std::string FormatTime(Time t) {
  if (IsZero(t)) return "0001-01-01T00:00:00Z";
  // floor, not truncation, keeps the rest of the day non-negative before 1970: one second before
  // the epoch is day -1 plus 86399 seconds, giving 1969-12-31T23:59:59Z.
  auto dp = std::chrono::floor<days>(t);
  std::chrono::year_month_day ymd{sys_days(dp)};
  auto rest = std::chrono::duration_cast<nanoseconds>(t - dp).count();
  long long secs = rest / 1000000000, nanos = rest % 1000000000;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", int(ymd.year()),
                        unsigned(ymd.month()), unsigned(ymd.day()), secs / 3600, secs / 60 % 60,
                        secs % 60);
  std::string out(buf, n);
  // Trailing zeros are cut, so 500000000 ns becomes ".5". As nanos is not zero, the loop meets
  // another digit before it can reach the dot.
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", nanos);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

Result<Time> ParseTime(std::string_view s) {
  auto bad = [] { return e2ee::Invalid("wire: not an RFC 3339 time"); };
  int y, mo, d, h, mi, sec;
  // The size test has to come before the indexing that follows. Twenty characters is the shortest
  // valid form, as in 2024-01-02T03:04:05Z.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) ||
      s[7] != '-' || !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, sec))
    return bad();
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo),
                                  std::chrono::day(d)};
  // ok() turns down dates such as February 30. A leap second written as 60 is refused as well.
  if (y < 1 || !ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad();
  std::size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // The weight of the first digit after the dot: ".25" adds 200000000 and 50000000. After nine
    // digits scale is 0, so further digits are accepted but dropped.
    long long scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  long long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    // The offset is local time minus UTC and is subtracted below: 12:00:00+02:00 gives 7200
    // seconds and so 10:00:00 UTC. The sign is read before pos moves on.
    offset = (oh * 3600LL + om * 60LL) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // Must come before the year range check, which would refuse year 1. This is the text FormatTime
  // writes for a zero time, so the value survives a round trip.
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && sec == 0 && nanos == 0 && offset == 0)
    return Time{};
  // Beyond what the clock type holds (about 1678 to 2262) is not a time any
  // record of ours carries.
  if (y < 1678 || y > 2261) return bad();
  // The range check keeps to whole years inside the clock's limits, which leaves room for an
  // offset of up to 23:59 to move the time past either end without overflow.
  auto t = sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
           std::chrono::seconds(sec - offset) + nanoseconds(nanos);
  return std::chrono::time_point_cast<Time::duration>(t);
}

}  // namespace wire
