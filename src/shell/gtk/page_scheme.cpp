/*
 * Answers the web view's requests for the application's scheme from the assets in memory.
 * Registration passes the context to WebKit as callback data; serve() then checks the origin,
 * looks up the path and finishes the request once, with an error or with a 200 response and its
 * headers.
 */
#include "shell/gtk/page_scheme.h"

#include "shell/protocol.h"

namespace kx::shell::gtk {
namespace {

constexpr const char* kScheme = "korvex";

void fail(WebKitURISchemeRequest* request, const char* format, const char* uri) {
  GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, format, uri);
  webkit_uri_scheme_request_finish_error(request, err);
  g_error_free(err);
}

void serve(WebKitURISchemeRequest* request, gpointer ctx_ptr) {
  const auto* ctx = static_cast<const AppContext*>(ctx_ptr);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (origin_of(uri) != kPageOrigin) return fail(request, "unknown host in %s", uri);
  auto answer = serve_asset(ctx->assets, ctx->policy, webkit_uri_scheme_request_get_path(request));
  if (!answer) return fail(request, "no page to serve for %s", uri);
  // The stream can be read after serve() has returned, so the body moves to the heap. The GBytes
  // owns it from here and deletes it when its last reference goes.
  auto* body = new std::string(std::move(answer->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             +[](gpointer b) { delete static_cast<std::string*>(b); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
  // With custom headers set, WebKit reads the content type from them only.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", answer->content_type.c_str());
  if (answer->csp) soup_message_headers_replace(headers, "Content-Security-Policy", answer->csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The response and the stream keep their own references to what they use; these calls drop just
  // the ones taken here.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

std::string origin_of(std::string_view uri) {
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto path = uri.find('/', scheme_end + 3);
  return std::string(uri.substr(0, path));
}

void register_page_scheme(WebKitWebContext* web, const AppContext* ctx) {
  webkit_web_context_register_uri_scheme(web, kScheme, &serve, const_cast<AppContext*>(ctx), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

}  // namespace kx::shell::gtk
