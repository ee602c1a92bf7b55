// chatrelay: the WhatsApp gateway program. Started by the host application
// with a bearer token in VELMO_WHATSAPP_TOKEN; writes one line {"url": ...}
// on standard output once listening on loopback, serves the HTTP API and
// ends on SIGINT, SIGTERM or the end of standard input.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "chatrelay/cli.h"
#include "chatrelay/gateway.h"
#include "chatrelay/http.h"
#include "chatrelay/jsonout.h"
#include "chatrelay/log.h"
#include "chatrelay/server.h"
#include "kit/encoding.h"
#include "kit/task_group.h"
#include "kit/time.h"
#include "signal/logger/logger.h"

namespace {

using chatrelay::Logf;
namespace asio = boost::asio;

// Writes the fatal line and ends the process at once: nothing deferred runs.
[[noreturn]] void Fatal(const std::string& message) {
  chatrelay::WriteLogLine(kit::Time::SystemNow().Local().LogStamp() + " " + message + "\n");
  std::_Exit(1);
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The signal handler's end of the self-pipe.
int signal_pipe_write = -1;

extern "C" void OnSignal(int) {
  int saved = errno;
  char b = 1;
  (void)!::write(signal_pipe_write, &b, 1);
  errno = saved;
}

// Waits until a signal arrives, standard input ends (or fails), or `stop`
// becomes readable.
void WatchForShutdown(int signal_read, int stop_read) {
  bool stdin_open = true;
  char buf[4096];
  for (;;) {
    pollfd fds[3] = {{signal_read, POLLIN, 0}, {stop_read, POLLIN, 0}, {0, POLLIN, 0}};
    int n = ::poll(fds, stdin_open ? 3 : 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0 || fds[1].revents != 0) return;
    if (stdin_open && fds[2].revents != 0) {
      if (fds[2].revents & POLLNVAL) return;
      ssize_t r = ::read(0, buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) return;  // end of input or a read error
    }
  }
}

kit::Result<chatrelay::ClientSettings> TestSettings() {
  chatrelay::ClientSettings s;
  if (const char* v = std::getenv("VELMO_WHATSAPP_TEST_ENDPOINT"); v != nullptr && *v != '\0') s.endpoint = v;
  if (const char* v = std::getenv("VELMO_WHATSAPP_TEST_ROOT_KEY"); v != nullptr && *v != '\0') {
    auto key = kit::HexDecode(v);
    if (!key.ok() || key->size() != 32) {
      return kit::NewError("VELMO_WHATSAPP_TEST_ROOT_KEY deve ter 64 dígitos hexadecimais");
    }
    s.root_key = *key;
  }
  if (const char* v = std::getenv("VELMO_WHATSAPP_TEST_CA"); v != nullptr && *v != '\0') {
    if (::access(v, R_OK) != 0) return kit::NewError(std::string("VELMO_WHATSAPP_TEST_CA não pode ser lido: ") + v);
    s.ca_file = v;
  }
  if (const char* v = std::getenv("VELMO_WHATSAPP_TEST_DIAL_TIMEOUT_MS"); v != nullptr && *v != '\0') {
    char* end = nullptr;
    errno = 0;
    long long ms = std::strtoll(v, &end, 10);
    if (errno != 0 || end == v || *end != '\0' || ms <= 0 || ms > 3600 * 1000) {
      return kit::NewError("VELMO_WHATSAPP_TEST_DIAL_TIMEOUT_MS deve ser um número de milissegundos");
    }
    s.dial_timeout = kit::kMillisecond * ms;
  }
  return s;
}

// What the process sets up before anything else: writes to a reader that
// went away fail instead of killing it, the Signal engine's warnings go to
// standard error, and the client's debug lines are on when asked for.
void SetUpProcess() {
  // Writes to a reader that went away must fail, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The Signal engine's warnings would otherwise go to standard output,
  // which carries only the address line.
  signal_protocol::logger::SetSink(signal_protocol::logger::FdSink(2));
  // The client's debug lines (a dump of every node, each step of each
  // message) only when asked for.
  if (const char* v = std::getenv("VELMO_WHATSAPP_DEBUG"); v != nullptr && std::string_view(v) == "1") {
    chatrelay::SetLogDebug(true);
  }
}

// The bearer token from VELMO_WHATSAPP_TOKEN; the process ends without one.
std::string TokenOrExit() {
  const char* token_env = std::getenv("VELMO_WHATSAPP_TOKEN");
  std::string token = token_env != nullptr ? token_env : "";
  if (token.empty()) Fatal("VELMO_WHATSAPP_TOKEN não foi informado");
  return token;
}

// Creates the data directory and makes it the owner's only; the process
// ends when either fails.
void PrepareDataDir(const std::string& dir) {
  if (kit::Error err = chatrelay::cli::MakeDataDir(dir)) {
    Fatal(kit::Sprintf("não foi possível criar o diretório de dados: %v", err));
  }
  if (kit::Error err = chatrelay::cli::SecureDataDir(dir)) {
    Fatal(kit::Sprintf("diretório de dados inseguro: %v", err));
  }
}

// The gateway over `data_dir`, with the test settings of the environment.
std::shared_ptr<chatrelay::Gateway> StartGateway(const std::string& data_dir) {
  auto settings = TestSettings();
  if (!settings.ok()) Fatal(kit::Sprintf("não foi possível iniciar o gateway: %v", settings.error()));

  chatrelay::GatewayOptions options;
  options.data_dir = data_dir;
  options.client_settings = *settings;
  auto gateway = chatrelay::Gateway::NewGateway(std::move(options));
  if (!gateway.ok()) Fatal(kit::Sprintf("não foi possível iniciar o gateway: %v", gateway.error()));
  return *gateway;
}

// The first address `host` resolves to, with `port` (for "localhost"); the
// process ends on a bad port or a name that does not resolve.
asio::ip::tcp::endpoint ListenEndpoint(const std::string& addr, const std::string& host, const std::string& port) {
  if (!chatrelay::cli::ValidPort(port)) {
    Fatal(kit::Sprintf("não foi possível abrir a porta local: listen tcp: address %s: invalid port", port));
  }
  asio::io_context resolve_io;
  asio::ip::tcp::resolver resolver(resolve_io);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, port, asio::ip::resolver_base::numeric_service, ec);
  if (ec || results.empty()) {
    Fatal(kit::Sprintf("não foi possível abrir a porta local: listen tcp %s: %s", addr,
                       ec ? ec.message() : std::string("no address")));
  }
  return results.begin()->endpoint();
}

// The read ends the shutdown watch polls: the signal handler's self-pipe
// and the pipe that tells the watch the server is done; and that pipe's
// write end.
struct ShutdownPipes {
  int signal_read = -1;
  int stop_read = -1;
  int stop_write = -1;
};

// Makes the pipes and installs the SIGINT and SIGTERM handler.
ShutdownPipes InstallSignalHandlers() {
  int sig_pipe[2], stop_pipe[2];
  if (::pipe(sig_pipe) != 0 || ::pipe(stop_pipe) != 0) Fatal("pipe: " + std::string(strerror(errno)));
  ::fcntl(sig_pipe[1], F_SETFL, O_NONBLOCK);
  signal_pipe_write = sig_pipe[1];
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  return ShutdownPipes{sig_pipe[0], stop_pipe[0], stop_pipe[1]};
}

// Writes the address line {"url": ...} on standard output.
void PublishAddress(const asio::ip::tcp::endpoint& bound) {
  std::string bound_host = bound.address().to_string();
  if (bound.address().is_v6()) bound_host = "[" + bound_host + "]";
  chatrelay::OrderedJson line = chatrelay::OrderedJson::object();
  line["url"] = "http://" + bound_host + ":" + std::to_string(bound.port());
  if (!WriteAll(1, chatrelay::EncodeJSON(line) + "\n")) {
    Fatal(kit::Sprintf("não foi possível publicar o endereço local: %s", std::string(strerror(errno))));
  }
}

// Serves until a signal, the end of standard input or the server's own
// end; then closes the gateway and waits for the watch and the server.
void ServeUntilStopped(chatrelay::HTTPServer& server, const std::shared_ptr<chatrelay::Gateway>& gw,
                       const ShutdownPipes& pipes) {
  kit::TaskGroup watchers;
  watchers.Go("shutdown-watch", [&](const kit::Context&) {
    WatchForShutdown(pipes.signal_read, pipes.stop_read);
    server.Close();
    gw->Close();
  });

  kit::Error served = server.Serve();
  if (served && !kit::Is(served, chatrelay::ErrServerClosed)) Fatal(served.text());
  gw->Close();
  char b = 1;
  (void)!::write(pipes.stop_write, &b, 1);
  watchers.Close();
  server.Wait();
}

}  // namespace

int main(int argc, char** argv) {
  SetUpProcess();

  const std::string program = argc > 0 ? argv[0] : "chatrelay";
  const std::string default_data =
      chatrelay::cli::DefaultDataDir(std::getenv("VELMO_WHATSAPP_DATA"), std::getenv("TMPDIR"));
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = chatrelay::cli::ParseFlags(args, default_data);
  if (parsed.kind == chatrelay::cli::ParseOutcome::kHelp) {
    WriteAll(2, chatrelay::cli::Usage(program, default_data));
    return 0;
  }
  if (parsed.kind == chatrelay::cli::ParseOutcome::kError) {
    WriteAll(2, parsed.problem + "\n" + chatrelay::cli::Usage(program, default_data));
    return 2;
  }
  const chatrelay::cli::Flags flags = parsed.flags;

  std::string token = TokenOrExit();
  PrepareDataDir(flags.data);
  std::string host, port;
  if (!chatrelay::cli::SplitHostPort(flags.addr, host, port) || !chatrelay::cli::IsLoopbackHost(host)) {
    Fatal("o gateway do WhatsApp só pode escutar em loopback");
  }
  std::shared_ptr<chatrelay::Gateway> gw = StartGateway(flags.data);

  // Resolve the host (for "localhost") and listen on its first address.
  const asio::ip::tcp::endpoint endpoint = ListenEndpoint(flags.addr, host, port);
  chatrelay::ServerOptions server_options;
  server_options.on_loop = chatrelay::AnswersAtOnce;
  chatrelay::HTTPServer server(chatrelay::newHTTPHandler(gw, token), server_options);
  if (kit::Error err = server.Listen(endpoint)) {
    Fatal(kit::Sprintf("não foi possível abrir a porta local: %v", err));
  }
  token.clear();
  // A name that resolved somewhere else must not open the API beyond this
  // machine.
  asio::ip::tcp::endpoint bound = server.LocalEndpoint();
  if (!bound.address().is_loopback()) Fatal("o gateway do WhatsApp só pode escutar em loopback");

  // The handlers are in place before the address is published, so a caller
  // that stops the program as soon as it reads the address gets a clean end.
  const ShutdownPipes pipes = InstallSignalHandlers();
  PublishAddress(bound);

  ServeUntilStopped(server, gw, pipes);
  gw.reset();
  // Tasks whose owner went on their own thread finish before the exit.
  (void)kit::JoinOrphans(kit::WithTimeout(kit::Background(), 10 * kit::kSecond).first);
  return 0;
}
