// The page's security policy and the asset middleware that applies it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bridge/http.h"

namespace app {

// The origin from which the native shell serves the page.
inline constexpr const char* kPageOrigin = "shellwick://app";

// The policy text. socketOrigin is the terminal socket's "ws://host:port"
// (left out when empty); devServerPort 0 means normal use.
std::string ContentSecurityPolicy(const std::string& socketOrigin, int devServerPort);
// Page origins allowed to talk to the program's sockets.
std::vector<std::string> WebviewOrigins(int devServerPort);
// <meta http-equiv="Content-Security-Policy" content="...">
std::string CSPMetaTag(const std::string& policy);
// Puts tag right after the first "<head>" (any case), else in front of body.
std::string InsertMetaTag(std::string_view body, const std::string& tag);
// Every response gets the policy header; HTML documents also get the tag.
bridge::AssetHandler CSPMiddleware(std::string policy, std::string metaTag,
                                   bridge::AssetHandler next);

// The development server's port from FRONTEND_DEVSERVER_URL; 0 when unset,
// without a port, or not a URL.
int DevServerPort(const char* url);
// The start URL from SHELLWICK_ROUTE: "/" or "/#" + route without one "#".
std::string StartRoute(const char* route);

}  // namespace app
