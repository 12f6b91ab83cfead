// Requests per second of php-fpm with the extension and without, side by side: two masters
// (4 static workers each, no php.ini: -n), one loading the extension with a set that names
// strrev and tries one legacy flow rule on each call, which does not match. Two scripts: one
// making 100 strrev calls, and (beside it, to show what a request costs apart from its calls)
// one making none. Each round sends kRequestsPerRound requests from four client threads (one
// FastCGI connection per request, over the master's Unix socket) to one server, then to the
// other, alternating which goes first; the figures are the medians over the rounds, as time
// per request (the inverse of the throughput). A response that is not the script's complete
// output fails the benchmark.
//
// No target is set for these figures: the table shows them without one.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

const std::string kRulesTool = std::string(ZELT_BUILD_DIR) + "/zelt_rules";
const std::string kExtension = ZELT_PHP_EXTENSION;
const std::string kPhpFpm = "/usr/sbin/php-fpm8.2";

constexpr int kWorkers = 4;
constexpr int kClients = 4;
constexpr int kRequestsPerRound = 5000;
constexpr int kRounds = 15;
constexpr int kHookedCalls = 100;

constexpr char kSource[] = R"({"format": 1,
  "func_dict": {"base64_decode": {"call_code": "b"}, "strrev": {"call_code": "r"}},
  "letter_map": {"b": "base64_decode", "r": "strrev"},
  "rules": [{"rule_id": 10001, "rule_info": "reversed after decoding",
             "flow_pattern": {"regex": "r\\|(?:[a-z]\\|)*b\\|", "study": true}}],
  "groups": [{"group_id": 0, "group_name": "general", "group_default": 1, "members": [10001]}]}
)";

// Makes n strrev calls (n from the query); with "check" it also prints the calls the extension
// counted ("-" without the extension), which only the start-up check asks for.
constexpr char kScript[] = R"(<?php
$n = (int)($_GET['n'] ?? 0);
$s = 'abc';
for ($i = 0; $i < $n; ++$i) { strrev($s); }
if (isset($_GET['check'])) {
  echo function_exists('zelt_status') ? zelt_status()['calls'] : '-', ' ';
}
echo "END\n";
)";
void WriteFile(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool RunQuiet(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// ---- FastCGI ----------------------------------------------------------------------------------

// Record types and the responder role of the FastCGI protocol, version 1.
constexpr unsigned char kBeginRequest = 1, kEndRequest = 3, kParams = 4, kStdin = 5, kStdout = 6;

void AppendRecord(std::string *out, unsigned char type, const std::string &content) {
  const unsigned char header[8] = {1, type, 0, 1, static_cast<unsigned char>(content.size() >> 8),
                                   static_cast<unsigned char>(content.size() & 0xff), 0, 0};
  out->append(reinterpret_cast<const char *>(header), 8);
  out->append(content);
}

void AppendLength(std::string *out, size_t n) {
  if (n < 128) {
    out->push_back(static_cast<char>(n));
  } else {
    const unsigned char b[4] = {static_cast<unsigned char>((n >> 24) | 0x80),
                                static_cast<unsigned char>(n >> 16),
                                static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    out->append(reinterpret_cast<const char *>(b), 4);
  }
}

// The bytes of one GET request of script with query: begin, the parameters, their end, an empty
// stdin.
std::string RequestBytes(const std::string &script, const std::string &query) {
  const std::pair<std::string, std::string> params[] = {
      {"GATEWAY_INTERFACE", "CGI/1.1"}, {"SERVER_PROTOCOL", "HTTP/1.1"},
      {"REQUEST_METHOD", "GET"},        {"SCRIPT_FILENAME", script},
      {"SCRIPT_NAME", "/calls.php"},    {"REQUEST_URI", "/calls.php?" + query},
      {"QUERY_STRING", query},          {"REMOTE_ADDR", "192.0.2.7"},
      {"SERVER_NAME", "bench.test"},    {"SERVER_PORT", "80"}};
  std::string body;
  for (const auto &[name, value] : params) {
    AppendLength(&body, name.size());
    AppendLength(&body, value.size());
    body += name;
    body += value;
  }
  std::string out;
  AppendRecord(&out, kBeginRequest, std::string("\0\1\0\0\0\0\0\0", 8));  // responder, close
  AppendRecord(&out, kParams, body);
  AppendRecord(&out, kParams, "");
  AppendRecord(&out, kStdin, "");
  return out;
}

bool ReadFull(int fd, unsigned char *p, size_t n) {
  while (n > 0) {
    const ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// One request on a new connection; true when the server ended it normally (application status
// 0) after output that ends with the script's marker. *output (when given) receives the output.
bool OneRequest(const std::string &socket_path, const std::string &request,
                std::string *output = nullptr) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  bool ok = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0 &&
            write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
  std::string out;
  bool ended = false;
  while (ok && !ended) {
    unsigned char header[8];
    if (!ReadFull(fd, header, 8)) break;
    const size_t length = (size_t{header[4]} << 8) | header[5];
    std::vector<unsigned char> content(length + header[6]);
    if (!ReadFull(fd, content.data(), content.size())) break;
    if (header[1] == kStdout) out.append(reinterpret_cast<const char *>(content.data()), length);
    if (header[1] == kEndRequest) {
      ended = true;
      ok = length >= 8 && content[0] == 0 && content[1] == 0 && content[2] == 0 &&
           content[3] == 0 && content[4] == 0;
    }
  }
  close(fd);
  if (output != nullptr) *output = out;
  return ok && ended && out.size() >= 4 && out.compare(out.size() - 4, 4, "END\n") == 0;
}

// ---- the servers ------------------------------------------------------------------------------

struct Server {
  pid_t master = -1;
  std::string socket;
};

Server StartServer(const std::string &dir, const std::string &name, const std::string &base) {
  Server s;
  s.socket = dir + "/" + name + ".sock";
  const std::string conf = dir + "/" + name + ".conf";
  std::string text = "[global]\npid = " + dir + "/" + name + ".pid\nerror_log = " + dir + "/" +
                     name + ".log\ndaemonize = no\n[" + name + "]\nlisten = " + s.socket +
                     "\npm = static\npm.max_children = " + std::to_string(kWorkers) + "\n";
  if (getuid() == 0) text += "user = root\ngroup = root\n";
  WriteFile(conf, text);
  std::vector<std::string> args = {kPhpFpm, "-n", "-F", "-y", conf};
  if (!base.empty()) {
    args.insert(args.end(), {"-d", "extension=" + kExtension, "-d", "zelt.opts_dir=" + base});
  }
  if (getuid() == 0) args.push_back("-R");
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char *envp[] = {const_cast<char *>("PATH=/usr/bin:/bin"), nullptr};
  if (posix_spawn(&s.master, argv[0], &actions, nullptr, argv.data(), envp) != 0) s.master = -1;
  posix_spawn_file_actions_destroy(&actions);
  return s;
}

void StopServer(Server *s) {
  if (s->master <= 0) return;
  kill(s->master, SIGQUIT);
  int status = 0;
  waitpid(s->master, &status, 0);
  s->master = -1;
}

// Seconds for kRequestsPerRound requests from kClients threads; -1 when one fails.
double Round(const Server &s, const std::string &request) {
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int k = 0; k < kClients; ++k) {
    clients.emplace_back([&] {
      while (next.fetch_add(1) < kRequestsPerRound && !failed.load()) {
        if (!OneRequest(s.socket, request)) failed = true;
      }
    });
  }
  for (std::thread &t : clients) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return failed ? -1 : seconds;
}

// Waits until the server answers (its workers are up); true when it does and the script saw the
// extension count its calls, or saw no extension, as `hooked` says. request asks for the check.
bool Ready(const Server &s, const std::string &request, bool hooked) {
  for (int i = 0; i < 200; ++i) {
    std::string out;
    if (OneRequest(s.socket, request, &out)) {
      const size_t body = out.find("\r\n\r\n");
      const std::string calls = body == std::string::npos ? "" : out.substr(body + 4);
      return hooked ? std::atol(calls.c_str()) >= kHookedCalls : calls.rfind("- ", 0) == 0;
    }
    usleep(50000);
  }
  return false;
}

struct FpmFigures {
  std::string error;  // not empty: no figures
  // Medians of the seconds per request (inverse throughput), by script and server.
  double with_us[2] = {};
  double without_us[2] = {};
};

constexpr const char *kQueries[2] = {"n=100", "n=0"};

const FpmFigures &MeasureFpm() {
  static const FpmFigures figures = [] {
    FpmFigures f;
    if (access(kExtension.c_str(), R_OK) != 0) {
      f.error = kExtension + " is not built (make php)";
      return f;
    }
    const std::string cache = std::string(ZELT_BENCH_CACHE_DIR) + "/php-fpm";
    std::filesystem::remove_all(cache);
    std::filesystem::create_directories(cache);
    WriteFile(cache + "/set.json", kSource);
    const std::string base = cache + "/base";
    if (!RunQuiet({kRulesTool, "compile", cache + "/set.json", "-o", cache + "/compiled"}) ||
        !RunQuiet({kRulesTool, "install", cache + "/compiled", "--to", base})) {
      f.error = "cannot install the set";
      return f;
    }
    const std::string script = cache + "/calls.php";
    WriteFile(script, kScript);
    // Socket paths are short (sun_path holds 108 bytes): the servers run in a directory of /tmp.
    char dir_template[] = "/tmp/zelt-bench-fpm-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) {
      f.error = "cannot make a temporary directory";
      return f;
    }
    const std::string dir = dir_template;
    Server without = StartServer(dir, "without", "");
    Server with = StartServer(dir, "with", base);
    const std::string check = RequestBytes(script, "n=" + std::to_string(kHookedCalls) + "&check=1");
    if (without.master <= 0 || with.master <= 0 || !Ready(without, check, false) ||
        !Ready(with, check, true)) {
      f.error = "a php-fpm master did not start, or the extension did not count the calls";
    }
    std::vector<double> with_s[2], without_s[2];
    bool with_first = false;
    for (int round = 0; round < kRounds && f.error.empty(); ++round) {
      for (int q = 0; q < 2 && f.error.empty(); ++q) {
        const std::string request = RequestBytes(script, kQueries[q]);
        double a = 0, b = 0;
        if (with_first) {
          a = Round(with, request);
          b = Round(without, request);
        } else {
          b = Round(without, request);
          a = Round(with, request);
        }
        with_first = !with_first;
        if (a < 0 || b < 0) f.error = "a request failed";
        with_s[q].push_back(a);
        without_s[q].push_back(b);
      }
    }
    StopServer(&with);
    StopServer(&without);
    std::filesystem::remove_all(dir);
    for (int q = 0; q < 2; ++q) {
      f.with_us[q] = Median(with_s[q]) * 1e6 / kRequestsPerRound;
      f.without_us[q] = Median(without_s[q]) * 1e6 / kRequestsPerRound;
    }
    return f;
  }();
  return figures;
}

void FpmFigure(benchmark::State &state, int q, const char *what) {
  for (auto _ : state) {
    const FpmFigures &f = MeasureFpm();
    state.SetIterationTime(1);
    if (!f.error.empty()) {
      state.SkipWithError(f.error.c_str());
      return;
    }
  }
  const FpmFigures &f = MeasureFpm();
  if (!f.error.empty()) return;
  const double with_us = f.with_us[q], without_us = f.without_us[q];
  state.counters["product_us"] = with_us;
  state.counters["floor_us"] = without_us;
  state.counters["ratio"] = with_us / without_us;
  state.counters["with_rps"] = 1e6 / with_us;
  state.counters["without_rps"] = 1e6 / without_us;
  char label[256];
  std::snprintf(label, sizeof label,
                "php-fpm, %d workers, %d clients, %s: %.0f req/s with the extension, %.0f without",
                kWorkers, kClients, what, 1e6 / with_us, 1e6 / without_us);
  state.SetLabel(label);
}

void BM_FpmHundredHookedCalls(benchmark::State &state) {
  FpmFigure(state, 0, "100 hooked strrev calls per request (one legacy rule tried)");
}

// The same servers on a request that makes no hooked call: what the extension costs per request
// (its request start and end), beside the figure above.
void BM_FpmNoHookedCall(benchmark::State &state) {
  FpmFigure(state, 1, "no hooked call in the request");
}

BENCHMARK(BM_FpmHundredHookedCalls)->UseManualTime()->Iterations(1);
BENCHMARK(BM_FpmNoHookedCall)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
