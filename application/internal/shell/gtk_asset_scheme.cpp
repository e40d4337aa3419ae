// The page's own origin, shellwick://app/: every request under it is
// answered by the asset handler (the security-policy middleware included).
#include "shell/gtk_private.h"

namespace shell::native {

// Recognises addresses of the page's origin, builds them from paths within the page, and answers
// requests for them. ServeAsset uses IsAppUri to turn foreign addresses away with a not-found
// error, then copies method and path into a plain request and calls the asset handler
// synchronously. The status, headers and body it fills in are repackaged as a WebKit response.
// PageUri works the other way, turning a path or fragment into a full address.
bool IsAppUri(std::string_view uri) {
  if (uri.substr(0, kOrigin.size()) != kOrigin) return false;
  // The origin must end the address or be followed by a slash, so a longer host that merely begins
  // with the same text is refused.
  return uri.size() == kOrigin.size() || uri[kOrigin.size()] == '/';
}

apperr::Result<std::string> PageUri(const std::string& url) {
  bool fragment = url.empty() || url[0] == '#';
  // A leading "//" is refused because URL syntax reads what follows as a host, not a path.
  if (!fragment && (url[0] != '/' || url.rfind("//", 0) == 0))
    return apperr::Error::New(apperr::kInvalidArgument, "The window address is not valid.")
        .WithDetail("url must be a path within the page: " + url);
  // Appended in place: g++ 12 warns (wrongly) about origin + "/" here.
  std::string uri(kOrigin);
  // An empty url gives the origin plus "/", and "#tab" gives the origin plus "/#tab".
  if (fragment) uri += '/';
  uri += url;
  return uri;
}

void NativeApplication::ServeAsset(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri || !IsAppUri(uri)) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  bridge::HttpRequest req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method && *method ? method : "GET";
  const char* path = webkit_uri_scheme_request_get_path(request);
  req.path = path && *path ? path : "/";

  bridge::HttpResponse resp;
  try {
    options_.assets(req, resp);
  } catch (const std::exception& e) {
    log_->Error("shell: asset handler failed", {{"path", req.path}, {"error", e.what()}});
    // The handler may have filled in part of the response before it threw, so none of that is
    // sent.
    resp = bridge::HttpResponse{};
    resp.status = 500;
  }

  // The bytes below point into this string without copying it, so it lives on the heap until the
  // last reference to them is dropped.
  auto* body = new std::string(std::move(resp.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(resp.status), nullptr);
  if (std::string type = resp.Header("Content-Type"); !type.empty())
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : resp.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace shell::native
