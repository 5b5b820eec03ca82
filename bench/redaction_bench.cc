// Redaction where records are made: network reports through the real capture pipeline (a real
// SQLite store in a temporary folder; each upload body encoded as JSON text, as the upload
// does, and counted rather than posted), under the default policy against the same reports
// with redaction off, and, for the report only, under a policy that also names query items and
// JSON keys (every body rewritten). One exchange is a start and a response report: a POST with
// eight header fields (an Authorization header and a Cookie among them), a query and a 1 KB
// JSON body, answered with a Set-Cookie and a 1 KB JSON body.
//
// Wall-clock pairs run interleaved and are compared by medians; for instruction counts run
//   valgrind --tool=callgrind bench_redaction --once=default   (or --once=off, --once=keys)
// which captures 2,000 exchanges under that policy and exits.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "bench/ratio.h"
#include "kestro/facade/capture_pipeline.h"
#include "kestro/store/request_store_sqlite.h"

namespace {

using namespace kestro;

constexpr int kExchangesPerIteration = 100;

std::string jsonBody(std::string_view secretKey) {
    std::string body = R"({"user":"ann",")" + std::string(secretKey) + R"(":"s3cr3t","items":[)";
    while (body.size() < 1000) body += R"({"id":12345,"name":"abcdefghij","price":12.5},)";
    body.back() = ']';
    return body + "}";
}

InterceptedRequestWrapper startReport(const UUID& id) {
    InterceptedRequest::Copy copy;
    copy.url = "https://api.example.com/v2/orders?page=3&token=abcdef0123456789&sort=desc";
    copy.method = "POST";
    copy.headers = {{"Accept", "application/json"},
                    {"Accept-Encoding", "gzip, br"},
                    {"Authorization", "Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.abc"},
                    {"Content-Type", "application/json"},
                    {"Cookie", "session=0123456789abcdef; theme=dark"},
                    {"User-Agent", "ExampleApp/4.2 (Linux)"},
                    {"X-Request-Id", "5F0C6F5E-9F0B-4C52-A1F4-0B1D8F6A2C11"},
                    {"Accept-Language", "en-GB"}};
    copy.body = jsonBody("password");
    InterceptedRequestWrapper w;
    w.request = InterceptedRequest{std::move(copy), std::chrono::system_clock::now()};
    w.requestId = id;
    return w;
}

InterceptedRequestWrapper responseReport(const UUID& id) {
    InterceptedResponse r;
    r.statusCode = 201;
    r.headers = {{"Content-Type", "application/json"},
                 {"Set-Cookie", "session=fedcba9876543210; HttpOnly; Secure"},
                 {"Cache-Control", "no-store"},
                 {"Date", "Tue, 24 Nov 2026 12:00:00 GMT"}};
    r.body = jsonBody("token");
    r.url = "https://api.example.com/v2/orders?page=3&token=abcdef0123456789&sort=desc";
    InterceptedRequestWrapper w;
    w.response = std::move(r);
    w.requestId = id;
    return w;
}

RedactionPolicy namedPolicy(std::string_view name) {
    if (name == "off") return RedactionPolicy::off();
    RedactionPolicy policy;
    if (name == "keys") {
        policy.queryItems = {"token"};
        policy.jsonKeys = {"password", "token"};
    }
    return policy;
}

// A pipeline on a store of its own, under one policy.
class Capture {
  public:
    explicit Capture(const RedactionPolicy& policy) {
        char tmpl[] = "/tmp/kestro-bench-redaction-XXXXXX";
        dir_ = mkdtemp(tmpl);
        store_ = std::make_unique<RequestStoreSQLite>(dir_ / "requests.sqlite");
        pipeline_ = std::make_unique<CapturePipeline>(CapturePipeline::Dependencies{
            .store = [this]() -> RequestStoreSQLite& { return *store_; },
            .apiEndpoint = [] { return std::string("http://127.0.0.1:9"); },
            .apiKey = [] { return std::string("kt-dev-bench"); },
            .deviceDictionary =
                [] {
                    return JSONDictionary{{"id", "DEVICE"}};
                },
            .send =
                [this](std::string, JSONDictionary body, std::string) {
                    uploadedBytes_ +=
                        boost::json::serialize(boost::json::value(std::move(body))).size();
                },
        });
        pipeline_->setRedactionPolicy(policy);
    }
    ~Capture() {
        pipeline_.reset();
        store_.reset();
        std::filesystem::remove_all(dir_);
    }
    void exchanges(int n) {
        for (int i = 0; i < n; ++i) {
            const UUID id = UUID::random();
            pipeline_->handleNetworkReport(startReport(id));
            pipeline_->handleNetworkReport(responseReport(id));
        }
        // The list stays small, as it would under retention; its size is not what is measured.
        store_->deleteAll();
    }
    std::size_t uploadedBytes() const { return uploadedBytes_; }

  private:
    std::filesystem::path dir_;
    std::unique_ptr<RequestStoreSQLite> store_;
    std::unique_ptr<CapturePipeline> pipeline_;
    std::size_t uploadedBytes_ = 0;
};

void run(benchmark::State& state, const char* policy) {
    Capture capture(namedPolicy(policy));
    for (auto _ : state) capture.exchanges(kExchangesPerIteration);
    state.SetItemsProcessed(state.iterations() * kExchangesPerIteration);
    benchmark::DoNotOptimize(capture.uploadedBytes());
}

void BM_CaptureRedactionOff(benchmark::State& state) { run(state, "off"); }
void BM_CaptureDefaultPolicy(benchmark::State& state) { run(state, "default"); }
void BM_CaptureQueryAndJSONKeys(benchmark::State& state) { run(state, "keys"); }

BENCHMARK(BM_CaptureRedactionOff)->Unit(benchmark::kMillisecond)->Apply(bench::comparedByMedians);
BENCHMARK(BM_CaptureDefaultPolicy)->Unit(benchmark::kMillisecond)->Apply(bench::comparedByMedians);
BENCHMARK(BM_CaptureQueryAndJSONKeys)
    ->Unit(benchmark::kMillisecond)
    ->Apply(bench::comparedByMedians);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]).starts_with("--once=")) {
        bench::QuietStdout quiet;
        Capture capture(namedPolicy(std::string_view(argv[1]).substr(7)));
        capture.exchanges(2000);
        return 0;
    }
    bench::QuietStdout quiet;
    bench::CollectingReporter reporter;
    bench::runBenchmarks(argc, argv, reporter, {bench::kInterleaved});
    quiet.restore();
    const double off = reporter.time("BM_CaptureRedactionOff");
    auto speed = [&](const char* name) {
        const double t = reporter.time(name);
        return t > 0 ? off / t : 0.0;
    };
    std::printf("\n");
    bench::printRatio("capture, default policy / redaction off (speed)",
                      speed("BM_CaptureDefaultPolicy"), ">= 0.95");
    bench::printRatio("capture, query items and JSON keys too / off (speed)",
                      speed("BM_CaptureQueryAndJSONKeys"), "report");
    return 0;
}
