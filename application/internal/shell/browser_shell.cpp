// Browser mode: the page is served on 127.0.0.1 and the bridge runs over a
// WebSocket at /bridge, both on the loopback server's I/O thread. Bound calls
// run on the dispatcher's workers and queue their replies on the socket.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <mutex>

#include "base/mutex.h"
#include "bridge/dispatcher.h"
#include "loopback/server.h"
#include "shell/shell.h"

namespace shell {
namespace {

namespace net = boost::asio;

constexpr char kBridgePath[] = "/bridge";
// Also how long an idle page connection is kept.
constexpr auto kHttpTimeout = std::chrono::seconds(30);
// How long quitting waits for the pages to answer the close frame.
constexpr auto kCloseGrace = std::chrono::milliseconds(300);

class BrowserApplication;

// One browser page on the bridge socket; it is also the page's Peer.
class BridgePage : public bridge::Peer,
                   public loopback::Handler,
                   public std::enable_shared_from_this<BridgePage> {
 public:
  BridgePage(BrowserApplication& app, std::shared_ptr<loopback::Connection> conn)
      : app_(app), conn_(std::move(conn)) {}

  std::string Window() const override {
    base::MutexLock lk(nameMu_);
    return window_;
  }
  // A page that has gone drops it.
  void Send(std::string message) override { conn_->Send(true, std::move(message)); }

  // I/O thread.
  void Message(bool text, std::string data) override;
  void Closed() override;

 private:
  BrowserApplication& app_;
  const std::shared_ptr<loopback::Connection> conn_;
  mutable base::Mutex nameMu_;
  std::string window_ GUARDED_BY(nameMu_) = "main";
};

class BrowserApplication : public Application {
 public:
  BrowserApplication(AppOptions options, ServeOptions serve)
      : options_(std::move(options)),
        serve_(std::move(serve)),
        log_(options_.log ? options_.log : base::DefaultLogger()),
        dispatcher_(*options_.services, log_),
        signals_(ioc_, SIGINT, SIGTERM) {}

  apperr::Status Listen() {
    loopback::Options lo;
    lo.socketPaths = {kBridgePath};
    lo.http = [this](const loopback::HttpRequest& req, loopback::HttpResponse& res) { ServeAsset(req, res); };
    lo.authenticated = [this](const std::shared_ptr<loopback::Connection>& conn) {
      auto page = std::make_shared<BridgePage>(*this, conn);
      options_.events->Attach(page);
      return page;
    };
    lo.logName = "browser mode";
    lo.listenFailure = "Shellwick could not listen on 127.0.0.1:" + std::to_string(serve_.port) +
                       ". Choose another port with --port.";
    lo.port = serve_.port;
    lo.reuseAddress = true;
    lo.tokenTimeout = serve_.tokenTimeout;
    lo.headerTimeout = kHttpTimeout;
    lo.closeGrace = kCloseGrace;
    auto server = loopback::Server::New(std::move(lo), log_);
    if (!server.ok()) return server.error();
    server_ = std::move(server).value();
    origin_ = "http://" + server_->Host();
    server_->AllowOrigin(origin_);
    return {};
  }

  apperr::Status OpenWindow(const WindowOptions& options) override {
    if (options.name == "main") startUrl_ = options.url;
    return {};
  }

  // Waits on this thread for a signal or Quit; the sockets run on the
  // loopback server's thread meanwhile.
  apperr::Status Run() override {
    auto frag = startUrl_.find('#');
    std::string url = origin_ + "/?token=" + server_->Token() +
                      (frag == std::string::npos ? "" : startUrl_.substr(frag));
    log_->Info("browser mode: serving", {{"address", origin_}});
    if (serve_.onListening) serve_.onListening(url);
    signals_.async_wait([this](const boost::system::error_code& ec, int) {
      if (!ec) ioc_.stop();
    });
    ioc_.run();
    server_->Close("shutdown");  // every page has been detached when it returns
    if (options_.onShutdown) options_.onShutdown();
    dispatcher_.Close();
    return {};
  }

  void Quit() override {
    net::post(ioc_, [this] { ioc_.stop(); });
  }

  bool SetClipboard(const std::string&) override { return false; }

  bridge::Dispatcher& Dispatcher() { return dispatcher_; }
  bridge::Events& Events() { return *options_.events; }

 private:
  void ServeAsset(const loopback::HttpRequest& req, loopback::HttpResponse& res) {
    bridge::HttpRequest areq;
    areq.method = req.method;
    areq.path = req.path;
    bridge::HttpResponse ares;
    options_.assets(areq, ares);
    res.status = ares.status;
    res.headers = std::move(ares.headers);
    res.body = std::move(ares.body);
  }

  AppOptions options_;
  ServeOptions serve_;
  std::shared_ptr<base::Logger> log_;
  bridge::Dispatcher dispatcher_;
  net::io_context ioc_{1};  // signals and Quit
  net::signal_set signals_;
  std::unique_ptr<loopback::Server> server_;
  std::string origin_;
  std::string startUrl_ = "/";
};

void BridgePage::Message(bool text, std::string data) {
  if (!text) return;
  // The transport's own message: the page names its window.
  if (data.find("\"hello\"") != std::string::npos) {
    auto parsed = base::Parse(data);
    if (parsed.ok() && parsed->is_object() && parsed->value("t", "") == "hello") {
      auto w = parsed->find("window");
      if (w != parsed->end() && w->is_string() && !w->get<std::string>().empty() &&
          w->get<std::string>().size() <= 128) {
        base::MutexLock lk(nameMu_);
        window_ = w->get<std::string>();
      }
      return;
    }
  }
  app_.Dispatcher().HandleMessage(shared_from_this(), data);
}

void BridgePage::Closed() {
  app_.Events().Detach(this);
  app_.Dispatcher().PeerClosed(this);
}

}  // namespace

apperr::Result<std::unique_ptr<Application>> NewBrowserApplication(AppOptions options,
                                                                   ServeOptions serve) {
  if (!options.services || !options.events || !options.assets)
    return apperr::Error::New(apperr::kInternal, apperr::kInternalMessage)
        .WithDetail("browser mode needs services, events and assets");
  auto app = std::make_unique<BrowserApplication>(std::move(options), std::move(serve));
  if (auto st = app->Listen(); !st) return st.error();
  return std::unique_ptr<Application>(std::move(app));
}

}  // namespace shell
