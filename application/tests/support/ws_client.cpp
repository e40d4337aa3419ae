/*
 * A blocking WebSocket client built from asynchronous Beast calls, plus a raw HTTP exchange for
 * handwritten requests. Each WsClient step goes through Run, which starts one operation, drives
 * the I/O context until it has finished and returns its error code. Connect comes first, then
 * Authenticate where the server wants a token, then reads and writes. RawHttp uses a context and a
 * stream of its own and shares nothing with the client.
 */
#include "support/ws_client.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

#include <functional>
#include <optional>

namespace testsupport {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

tcp::endpoint Loopback(int port) {
  return {net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)};
}

}  // namespace

template <typename Start>
beast::error_code WsClient::Run(Start start) {
  // Stands unless the completion handler overwrites it. The handler ignores arguments after the
  // error code, so connects, reads and writes can share it.
  beast::error_code result = net::error::timed_out;
  beast::get_lowest_layer(ws_).expires_after(10s);
  start([&](beast::error_code ec, auto&&...) { result = ec; });
  // A context that has run out of work stays stopped; without restart the next run would return at
  // once.
  ioc_.restart();
  ioc_.run();
  return result;
}

beast::error_code WsClient::Connect(int port, const std::string& path, const std::string& origin) {
  if (auto ec = Run([&](auto h) { beast::get_lowest_layer(ws_).async_connect(Loopback(port), h); })) return ec;
  beast::error_code ignored;
  // As a browser's WebSocket does: small frames (acks, keystrokes) leave at once.
  beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
  // Must be set before the handshake, which calls the decorator while building its request.
  ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
    if (!origin.empty()) req.set(http::field::origin, origin);
  }));
  ws_.read_message_max(64 * 1024 * 1024);
  return Run([&](auto h) { ws_.async_handshake("127.0.0.1:" + std::to_string(port), path, h); });
}

beast::error_code WsClient::Authenticate(const std::string& token) {
  if (auto ec = SendText(token)) return ec;
  WsMessage ok = Read();
  if (ok.ec) return ok.ec;
  // Any other reply is reported as a closed connection, since there is no error code of its own
  // for a refusal.
  if (!ok.text || ok.data != "ok") return websocket::error::closed;
  return {};
}

WsMessage WsClient::Read() {
  WsMessage m;
  beast::flat_buffer buf;
  m.ec = Run([&](auto h) { ws_.async_read(buf, h); });
  m.text = ws_.got_text();
  m.data = beast::buffers_to_string(buf.data());
  return m;
}

beast::error_code WsClient::Close() {
  return Run([&](auto h) { ws_.async_close(websocket::close_code::normal, h); });
}

void WsClient::Drop() { beast::get_lowest_layer(ws_).close(); }

beast::error_code WsClient::Write(const std::string& s, bool text) {
  // The flag sticks to the stream, so it is set anew for every message.
  ws_.text(text);
  return Run([&](auto h) { ws_.async_write(net::buffer(s), h); });
}

std::string UpgradeRequest(const std::string& path,
                           const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string req = "GET " + path + " HTTP/1.1\r\n";
  // Lines go out exactly as given, and no Host line is added: a caller that wants one passes it.
  for (const auto& [name, value] : headers) req += name + ": " + value + "\r\n";
  req +=
      "Upgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  return req;
}

HttpExchange RawHttp(int port, const std::string& request, std::chrono::milliseconds wait) {
  net::io_context ioc;
  beast::tcp_stream s(ioc);
  HttpExchange out;
  beast::flat_buffer buf;
  std::optional<http::response_parser<http::string_body>> parser;
  std::function<void()> readNext = [&] {
    // A parser serves one message only. buf is kept between answers because it may already hold
    // the start of the next one.
    parser.emplace();
    s.expires_after(wait);
    http::async_read(s, buf, *parser, [&](beast::error_code ec, std::size_t) {
      if (ec) {
        // Any read error but the timeout counts as the server hanging up; a failed connect leaves
        // the flag false and answers empty.
        out.closedByServer = ec != beast::error::timeout;
        return;
      }
      const auto& res = parser->get();
      out.answers.push_back({static_cast<int>(res.result_int()), res.body()});
      // After a 101 the bytes are WebSocket frames, no longer HTTP, so reading ends.
      if (res.result() != http::status::switching_protocols) readNext();
    });
  };
  s.expires_after(wait);
  s.async_connect(Loopback(port), [&](beast::error_code ec) {
    if (ec) return;
    net::async_write(s, net::buffer(request), [&](beast::error_code ec, std::size_t) {
      if (!ec) readNext();
    });
  });
  ioc.run();
  return out;
}

}  // namespace testsupport
