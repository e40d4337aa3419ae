/*
 * Checks a drop's attributes and sends its paths on as one event, or drops them silently; to_json
 * sets the payload's keys.
 */
#include "app/files_dropped.h"

namespace app {

void to_json(base::Json& j, const FilesDroppedEvent& e) {
  j = base::Json::object();
  j["sessionId"] = e.sessionId;
  j["dir"] = e.dir;
  j["paths"] = e.paths;
}

void HandleFilesDropped(bridge::Events& events, const std::string& window,
                        const std::vector<std::string>& paths,
                        const std::map<std::string, std::string>& attrs) {
  auto session = attrs.find("data-session-id");
  auto dir = attrs.find("data-drop-dir");
  // An empty folder still passes and is sent as "", while an empty session id ends here.
  if (session == attrs.end() || session->second.empty() || dir == attrs.end() || paths.empty())
    return;
  events.EmitTo(window, "files:dropped", FilesDroppedEvent{session->second, dir->second, paths});
}

}  // namespace app
