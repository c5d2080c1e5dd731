// HTTP keep-alive throughput: 200 GETs of a small file from a local nginx
// through the HTTP client engine (one kept connection), against one curl
// command fetching the same 200 URLs over one connection, in the same run.
// curl's time is the sum of its transfers' own times (-w %{time_total}), so
// its process start and exit do not count against it.
// Prints "RATIO http_keepalive_200 <curl time / engine time>".
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench_result.h"
#include "protocol/http/http_call.h"
#include "support/child_process.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRequests = 200;
const int kRounds = FullOrShort(5, 1);

class Get : public http::ihttp_object, public CReference {
 public:
  explicit Get(std::string url) : url_(std::move(url)) {}
  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }
  const char* url() override { return url_.c_str(); }
  const char* data() override { return ""; }

 private:
  std::string url_;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void Measure() {
  if (!quorv::test::have_program("nginx") || !quorv::test::have_program("curl")) {
    throw CouldNotMeasure("nginx or curl missing");
  }
  quorv::test::TempDir dir;
  quorv::test::NginxOptions options;
  options.dir = dir.file("nginx");
  ::mkdir(options.dir.c_str(), 0755);
  quorv::test::NginxServer nginx(options);
  if (!nginx.started()) {
    throw CouldNotMeasure("nginx did not start");
  }
  quorv::test::write_file(nginx.docroot() + "/item.json", std::string(512, 'x'));
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/item.json";

  // After each body (512 "x", no line end): a line "T <bytes> <seconds>".
  std::vector<std::string> curl{"curl", "-s", "--fail", "-w", "\nT %{size_download} %{time_total}\n"};
  for (int i = 0; i < kRequests; ++i) curl.push_back(url);

  double best_engine = 1e9;
  double best_curl = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    CRefObj<Get> get(new Get(url));
    auto started = Clock::now();
    size_t bytes = 0;
    for (int i = 0; i < kRequests; ++i) {
      try {
        bytes += http::call(get, 5000).size();
      } catch (int code) {
        throw CouldNotMeasure("call failed: " + std::to_string(code));
      }
    }
    best_engine = std::min(best_engine, Seconds(Clock::now() - started));
    if (bytes != static_cast<size_t>(kRequests) * 512) {
      throw CouldNotMeasure("engine read " + std::to_string(bytes) + " bytes");
    }

    const std::string out = quorv::test::run_program(curl, 20000);
    double curl_seconds = 0;
    int transfers = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("T ", 0) != 0) continue;
      std::istringstream fields(line.substr(2));
      long size = 0;
      double seconds = 0;
      if (!(fields >> size >> seconds) || size != 512) break;
      curl_seconds += seconds;
      ++transfers;
    }
    if (transfers != kRequests) throw CouldNotMeasure("curl failed: " + out.substr(0, 60));
    best_curl = std::min(best_curl, curl_seconds);
  }
  // Both sides must have used one connection per round: the access log's
  // first field is nginx's connection number.
  std::vector<std::string> log = nginx.access_log();
  std::set<std::string> connections;
  for (const std::string& line : log) connections.insert(line.substr(0, line.find(' ')));
  printf("nginx saw %zu requests on %zu connections (%d rounds of engine and curl)\n", log.size(), connections.size(),
         kRounds);
  printf("engine: %d GETs in %.1f ms (best of %d)\n", kRequests, best_engine * 1000, kRounds);
  printf("curl:   %d GETs in %.1f ms (best of %d, one process, one connection; its transfers' own times)\n", kRequests,
         best_curl * 1000, kRounds);
  PrintRatio("http_keepalive_200", best_curl / best_engine);
}

}  // namespace

int main() { return RunBenchmark(Measure); }
