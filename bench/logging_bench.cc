// Log capture against its baselines:
//  - the caller's cost of one log call (a text and an integer) with a handler installed,
//    against spdlog's synchronous standard-output logger writing the same line;
//  - records per second delivered to a handler from two producer threads, against the same
//    number of console writes of the line;
//  - a network record's encoding and compact serialisation, against building an equal
//    Boost.JSON object by hand and serialising it (the floor for any encoder whose dictionary is
//    a Boost.JSON object); for reference, both and the direct writer toJSON() against
//    serialising an equal object that is already built.
// Standard output goes to /dev/null for the whole run; the summary goes to standard error.

#include <benchmark/benchmark.h>
#include <boost/json.hpp>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <thread>

#include "bench/ratio.h"
#include "kestro/logging/print_interceptor.h"
#include "kestro/records/records.h"

namespace {

using namespace kestro;

std::atomic<std::uint64_t> gDelivered{0};

void installCountingHandler() {
    PrintInterceptor::startIntercepting(
        [](const RequestTypeLog&) { gDelivered.fetch_add(1, std::memory_order_relaxed); });
}

void BM_KestroLogCall(benchmark::State& state) {
    installCountingHandler();
    for (auto _ : state) PrintInterceptor::log({}, "request finished with status", 200);
    PrintInterceptor::flush(std::chrono::seconds(30));
}
BENCHMARK(BM_KestroLogCall);

void BM_SpdlogStdoutLogCall(benchmark::State& state) {
    auto logger = spdlog::stdout_logger_mt("bench-stdout");
    // The same line Kestro writes: UTC time of day with milliseconds, file and line, message.
    logger->set_pattern("[%H:%M:%S.%eZ] [%s:%#] %v", spdlog::pattern_time_type::utc);
    for (auto _ : state) {
        logger->log(spdlog::source_loc{__FILE__, __LINE__, ""}, spdlog::level::info, "{} {}",
                    "request finished with status", 200);
    }
    spdlog::drop("bench-stdout");
}
BENCHMARK(BM_SpdlogStdoutLogCall);

constexpr int kProducerRecords = 50000;

// Two producers log kProducerRecords each; the time runs until the handler has all of them.
void BM_KestroDeliveredFromTwoThreads(benchmark::State& state) {
    installCountingHandler();
    for (auto _ : state) {
        const std::uint64_t target = gDelivered.load() + 2 * kProducerRecords;
        std::thread a([] {
            for (int i = 0; i < kProducerRecords; ++i) PrintInterceptor::log({}, "record", i);
        });
        std::thread b([] {
            for (int i = 0; i < kProducerRecords; ++i) PrintInterceptor::log({}, "record", i);
        });
        a.join();
        b.join();
        while (gDelivered.load(std::memory_order_relaxed) < target) std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * 2 * kProducerRecords);
}
BENCHMARK(BM_KestroDeliveredFromTwoThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same number of lines written by two threads as whole console writes (fwrite + fflush,
// which is what a line that reaches the console at once costs).
void BM_FwriteFlushFromTwoThreads(benchmark::State& state) {
    const char line[] = "[12:00:00.000Z] [logging_bench.cc:80] record 12345\n";
    auto producer = [&] {
        for (int i = 0; i < kProducerRecords; ++i) {
            std::fwrite(line, 1, sizeof line - 1, stdout);
            std::fflush(stdout);
        }
    };
    for (auto _ : state) {
        std::thread a(producer), b(producer);
        a.join();
        b.join();
    }
    state.SetItemsProcessed(state.iterations() * 2 * kProducerRecords);
}
BENCHMARK(BM_FwriteFlushFromTwoThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

// Buffered fwrite alone (no flush): the floor of writing the text at all.
void BM_FwriteBufferedFromTwoThreads(benchmark::State& state) {
    const char line[] = "[12:00:00.000Z] [logging_bench.cc:80] record 12345\n";
    auto producer = [&] {
        for (int i = 0; i < kProducerRecords; ++i) std::fwrite(line, 1, sizeof line - 1, stdout);
    };
    for (auto _ : state) {
        std::thread a(producer), b(producer);
        a.join();
        b.join();
    }
    state.SetItemsProcessed(state.iterations() * 2 * kProducerRecords);
}
BENCHMARK(BM_FwriteBufferedFromTwoThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

RequestEventType typicalNetworkRecord() {
    const TimePoint now = std::chrono::system_clock::now();
    RequestTypeRequest r{"6F1C1A4E-2B7D-4C55-9A0B-1D2E3F405162", "network", {}, now, now};
    r.details.request = RequestTypeRequestDetailsRequest{
        "https://api.example.com/v2/orders?page=3&limit=50",
        "POST",
        {{"Accept", "application/json"},
         {"Authorization", "Bearer eyJhbGciOiJIUzI1NiJ9.e30.abc"},
         {"Content-Type", "application/json"},
         {"User-Agent", "ExampleApp/3.2 (Linux)"}},
        now,
        R"({"items":[{"sku":"A-1","qty":2},{"sku":"B-7","qty":1}],"coupon":null})"};
    r.details.response = RequestTypeRequestDetailsResponse{
        201,
        {{"Content-Length", "412"}, {"Content-Type", "application/json; charset=utf-8"},
         {"Date", "Mon, 23 Nov 2026 10:00:00 GMT"}, {"Server", "nginx"}},
        now,
        R"({"id":"ord_123","status":"created","total":31.5,"currency":"EUR"})"};
    return RequestEventType(std::move(r));
}

void BM_RecordEncodeAndSerialize(benchmark::State& state) {
    const RequestEventType record = typicalNetworkRecord();
    for (auto _ : state) benchmark::DoNotOptimize(boost::json::serialize(record.encode()));
}
BENCHMARK(BM_RecordEncodeAndSerialize);

void BM_RecordToJSON(benchmark::State& state) {
    const RequestEventType record = typicalNetworkRecord();
    for (auto _ : state) benchmark::DoNotOptimize(record.toJSON());
}
BENCHMARK(BM_RecordToJSON);

void BM_BoostJsonSerializeHandBuilt(benchmark::State& state) {
    // An equal object, built once by hand; only its serialisation is timed.
    const boost::json::value handBuilt = boost::json::parse(typicalNetworkRecord().toJSON());
    for (auto _ : state) benchmark::DoNotOptimize(boost::json::serialize(handBuilt));
}
BENCHMARK(BM_BoostJsonSerializeHandBuilt);

// For reference: the least any dictionary-building encoder can cost with Boost.JSON as the
// dictionary type. The record's fields go by hand into an equal object (same keys, same order,
// headers as objects), which is then serialised.
void BM_BoostJsonBuildAndSerialize(benchmark::State& state) {
    const RequestEventType record = typicalNetworkRecord();
    const RequestTypeRequest& r = *record.asNetworkRequest();
    const auto& q = *r.details.request;
    const auto& s = *r.details.response;
    auto headers = [](const TextMap& m) {
        boost::json::object o;
        o.reserve(m.size());
        for (const auto& [k, v] : m) o.emplace(k, v);
        return o;
    };
    for (auto _ : state) {
        boost::json::object o;
        o.reserve(6);
        o.emplace("eventType", "networkRequest");
        o.emplace("id", r.id);
        o.emplace("type", r.type);
        boost::json::object details;
        details.reserve(2);
        details.emplace("request", boost::json::object{{"url", q.url},
                                                       {"method", q.method},
                                                       {"headers", headers(q.headers)},
                                                       {"startedAt", secondsSince1970(q.startedAt)},
                                                       {"body", q.body}});
        details.emplace("response",
                        boost::json::object{{"statusCode", s.statusCode},
                                            {"headers", headers(s.headers)},
                                            {"receivedAt", secondsSince1970(s.receivedAt)},
                                            {"body", s.body}});
        o.emplace("details", std::move(details));
        o.emplace("sentAt", secondsSince1970(r.sentAt));
        o.emplace("createdAt", secondsSince1970(r.createdAt));
        benchmark::DoNotOptimize(boost::json::serialize(o));
    }
}
BENCHMARK(BM_BoostJsonBuildAndSerialize);

}  // namespace

int main(int argc, char** argv) {
    // The console lines of both loggers go to /dev/null; the summary to standard output.
    kestro::bench::QuietStdout quiet;
    kestro::bench::CollectingReporter reporter;
    kestro::bench::runBenchmarks(argc, argv, reporter);

    auto ratio = [&](const char* a, const char* b) {
        const double tb = reporter.time(b);
        return tb > 0 ? reporter.time(a) / tb : 0.0;
    };
    // The caller's cost and the encodings are single-threaded work, compared by the CPU time of
    // the benchmark thread (system time of the console write included, the drainer's excluded).
    auto cpuRatio = [&](const char* a, const char* b) {
        const double tb = reporter.cpuTime(b);
        return tb > 0 ? reporter.cpuTime(a) / tb : 0.0;
    };
    // Throughput ratios are baseline time / candidate time (higher is better).
    const double caller = cpuRatio("BM_KestroLogCall", "BM_SpdlogStdoutLogCall");
    const double sustainedFlush = 1.0 / ratio("BM_KestroDeliveredFromTwoThreads", "BM_FwriteFlushFromTwoThreads");
    const double sustainedBuffered = 1.0 / ratio("BM_KestroDeliveredFromTwoThreads", "BM_FwriteBufferedFromTwoThreads");
    const double encode = cpuRatio("BM_RecordEncodeAndSerialize", "BM_BoostJsonSerializeHandBuilt");
    const double toJSON = cpuRatio("BM_RecordToJSON", "BM_BoostJsonSerializeHandBuilt");
    const double handBuild =
        cpuRatio("BM_BoostJsonBuildAndSerialize", "BM_BoostJsonSerializeHandBuilt");
    quiet.restore();
    std::printf("\n");
    std::printf("RATIO log call, caller's cost / spdlog stdout logger        %8.3f  (target <= 1.0)\n", caller);
    std::printf("RATIO records/s delivered / fwrite+fflush lines/s (2 thr.)  %8.3f  (target >= 0.5)\n", sustainedFlush);
    std::printf("RATIO records/s delivered / buffered fwrite lines/s (2 thr.) %7.3f  (for reference)\n", sustainedBuffered);
    // Building a dictionary and serialising it, against doing both by hand with Boost.JSON; and
    // each path against serialising an object that is already built (no building at all).
    std::printf("RATIO encode()+serialize / Boost.JSON build by hand+serialize %6.3f  (target <= 1.3)\n", encode / handBuild);
    std::printf("RATIO encode()+serialize / Boost.JSON serialize of a built one %5.3f  (for reference)\n", encode);
    std::printf("RATIO toJSON() / Boost.JSON serialize of a built one        %8.3f  (for reference)\n", toJSON);
    std::printf("RATIO Boost.JSON build by hand+serialize / serialize         %7.3f  (for reference)\n", handBuild);
    return 0;
}
