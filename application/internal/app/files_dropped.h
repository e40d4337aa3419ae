// Files dropped on a window become "files:dropped" for that window when they
// land on an element that names a session and a folder.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "bridge/events.h"

namespace app {

struct FilesDroppedEvent {
  std::string sessionId;
  std::string dir;
  std::vector<std::string> paths;
};
void to_json(base::Json& j, const FilesDroppedEvent& e);

void HandleFilesDropped(bridge::Events& events, const std::string& window,
                        const std::vector<std::string>& paths,
                        const std::map<std::string, std::string>& attrs);

}  // namespace app
