/*
 * Turns items and progress reports into JSON objects, replacing whatever the target held before.
 * Both times of an item go through one helper, so an unset time still goes out as a string under
 * its key.
 */
#include "transfer/types.h"

namespace transfer {

namespace {
// The zero time as the page expects it for "not yet".
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

base::Json timeJson(const std::optional<base::SystemTime>& t) {
  return t ? base::Json(base::FormatRFC3339(*t)) : base::Json(kZeroTime);
}
}  // namespace

void to_json(base::Json& j, const Item& item) {
  j = base::Json::object();
  j["id"] = item.id;
  j["batchId"] = item.batchId;
  j["sessionId"] = item.sessionId;
  j["direction"] = item.direction;
  j["name"] = item.name;
  j["src"] = item.src;
  j["dst"] = item.dst;
  j["srcDir"] = item.srcDir;
  j["dstDir"] = item.dstDir;
  j["size"] = item.size;
  j["bytes"] = item.bytes;
  j["state"] = item.state;
  j["waiting"] = item.waiting;
  // Marshal gives JSON text; parsing it nests the error as a value instead of a quoted string.
  if (item.error) j["error"] = base::Json::parse(apperr::Marshal(*item.error));
  j["startedAt"] = timeJson(item.startedAt);
  j["finishedAt"] = timeJson(item.finishedAt);
  j["elapsedMs"] = item.elapsedMs;
  if (!item.wrote.empty()) j["wrote"] = item.wrote;
}

void to_json(base::Json& j, const Progress& p) {
  j = base::Json::object();
  j["id"] = p.id;
  j["bytes"] = p.bytes;
  j["total"] = p.total;
  j["rate"] = p.rate;
  // An unknown estimate goes out as -1; the key stays.
  j["etaMs"] = p.etaMs;
}

}  // namespace transfer
