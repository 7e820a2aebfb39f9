// Figures for the app update's download: a 100 MB installer fetched over loopback from a local
// HTTP server, with the per-chunk progress callback, then verified against a minisign signature
// made with a key generated for this run by the `minisign` tool. Also the verification alone.
//
// Run: build/desktop/update_download_bench   (figures only; nothing here fails on time)

#include "self_update/app_updater.h"

#include "platform/crypto/crypto.h"
#include "platform/process/process.h"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

using namespace zephlin;

// Decimal megabytes: 100,000,000 bytes. The same constant sizes the file and the bytes-processed
// figure of both benchmarks, so the rates they report stay in step with what is served.
constexpr std::size_t installer_size = 100ull * 1000 * 1000;

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True when the process could be run and also exited with success; a program that cannot be
// started and one that exits with an error look the same to the caller.
bool run(std::vector<std::string> argv) {
    process::Command command;
    command.argv = std::move(argv);
    auto output = process::run(command);
    return output && output->status.success();
}

// Fixture that both benchmarks share: the installer on disk for signing, the same bytes in memory
// for serving, and a running server. The server thread and the request handler hold `this`, so the
// object has to stay at one address while they live.
struct World {
    std::filesystem::path dir;
    std::string bytes;
    std::string public_key;  // base64 of the key file
    std::string signature;   // base64 of the signature file
    httplib::Server server;
    std::thread thread;
    int port = 0;

    World() {
        // The process id keeps two runs at the same time out of each other's folder.
        dir = std::filesystem::temp_directory_path() / ("zephlin-update-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        bytes.resize(installer_size);
        // The product is 64 bits wide and the cast keeps the low byte after the shift: index 1
        // gives 2654435761 >> 13 = 324027, whose low byte is 187. The content is thus the same in
        // each run, while the key and signature are new.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before minisign reads it.
        std::ofstream(dir / "installer", std::ios::binary) << bytes;
        // `-W` makes a key without a password, so neither command stops to prompt. The key must
        // exist before the second command signs with it, and signing leaves `installer.minisig`
        // beside the installer.
        if (!run({"minisign", "-G", "-W", "-p", (dir / "key.pub").string(), "-s", (dir / "key.sec").string()}) ||
            !run({"minisign", "-S", "-s", (dir / "key.sec").string(), "-m", (dir / "installer").string(), "-t", "bench"})) {
            std::fputs("minisign is needed for this benchmark (scripts/setup.sh installs it)\n", stderr);
            std::exit(1);
        }
        public_key = crypto::base64_encode(read_all(dir / "key.pub"));
        signature = crypto::base64_encode(read_all(dir / "installer.minisig"));
        // Serves from memory, so reading the disk is no part of the measured download.
        server.Get("/installer", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(bytes, "application/octet-stream");
        });
        // Binding here, before the thread starts, makes the port known to this thread and lets the
        // system pick a free one.
        port = server.bind_to_any_port("127.0.0.1");
        // `listen_after_bind` blocks until the server is stopped, hence the thread. The wait that
        // follows keeps the first request from going out before the server runs.
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::yield();
    }
    // Stopping comes first: it makes the listening call return, without which the join would wait
    // forever.
    ~World() {
        server.stop();
        thread.join();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

// Built on first use and then reused, so the file is generated and signed once, outside the timed
// loops.
World& world() {
    static World w;
    return w;
}

void BM_DownloadAndVerify(benchmark::State& state) {
    auto& w = world();
    const std::string url = "http://127.0.0.1:" + std::to_string(w.port) + "/installer";
    auto updater = self_update::AppUpdater::build(
        nlohmann::json{{"endpoints", {url}}, {"pubkey", w.public_key}, {"dangerousInsecureTransportProtocol", true}}, "0.3.2",
        nullptr);
    if (!updater) {
        state.SkipWithError(updater.error().c_str());
        return;
    }
    // The update is put together by hand instead of being looked up. The version literal is
    // dereferenced unchecked, so it has to remain a valid semantic version.
    self_update::FoundAppUpdate update{*self_update::parse_semantic_version("0.4.0"), {"linux-x86_64", url, w.signature}};
    // Sums the callbacks of all iterations; the counter below divides by the iteration count to
    // give chunks per download.
    std::uint64_t chunks = 0;
    for (auto _ : state) {
        auto downloaded = updater->download(update, [&](std::uint64_t, std::optional<std::uint64_t>) { ++chunks; }, nullptr);
        if (!downloaded) {
            state.SkipWithError(downloaded.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(downloaded->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * installer_size));
    state.counters["chunks"] = benchmark::Counter(static_cast<double>(chunks) / static_cast<double>(state.iterations()));
}
// Wall time counts because the server works on another thread and waiting on the socket uses no
// CPU time here. Three iterations make 300,000,000 bytes.
BENCHMARK(BM_DownloadAndVerify)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Key and signature are decoded once before the loop, so the time covers `verify_minisign` alone.
void BM_VerifyOnly(benchmark::State& state) {
    auto& w = world();
    auto key = crypto::parse_encoded_minisign_public_key(w.public_key);
    auto decoded = crypto::base64_decode(w.signature);
    auto signature = crypto::parse_minisign_signature(std::string(decoded->begin(), decoded->end()));
    for (auto _ : state) {
        auto verified = crypto::verify_minisign(*key, *signature, std::string_view(w.bytes));
        if (!verified) {
            state.SkipWithError(verified.error().c_str());
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * installer_size));
}
BENCHMARK(BM_VerifyOnly)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
