// POSIX path helpers shared by every file system: local paths on Linux and
// remote paths both use "/" and compare names exactly.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace fs {

inline constexpr std::string_view kSep = "/";

// The shortest equivalent path by pure text: repeated "/" become one, "."
// elements go, "x/.." pairs go, ".." at the start of a rooted path goes.
// "" becomes "."; a trailing "/" is dropped except for "/" itself.
std::string Clean(std::string_view path);
// The non-empty parts joined with "/" and cleaned; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> parts);
// Everything before the last element, cleaned: "/a/b" → "/a", "/a" → "/",
// "/" → "/", "a" → ".".
std::string Dir(std::string_view path);
// The last element: trailing "/" removed first; "" → ".", "/" → "/".
std::string Base(std::string_view path);
bool IsAbs(std::string_view path);

// Whether name can be used as exactly one path component: not empty, not
// "." or "..", and holding neither "/" nor NUL. Every name that comes from
// the page into a path passes this before any file system sees it. ":" and
// "\" are ordinary characters in Linux and SFTP names.
bool SafeSegment(std::string_view name);

}  // namespace fs
