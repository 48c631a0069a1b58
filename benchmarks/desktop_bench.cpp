// benchmarks/desktop_bench.cpp: the desktop window on an Xvfb display of its own: launch to the
// first painted page (median of RUNS launches) and the resident memory of the window process,
// with and without the web view's helper processes, after SECONDS with the demo page open.
//   desktop-bench QUORVEL_DESKTOP RUNS SECONDS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "benchmarks/stats.hpp"
#include "tests/desktop/desktop_driver.hpp"
#include "tests/fakes/server_process.hpp"
#include "tests/fakes/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qv::fakes::DesktopProcess;

long _own_rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: desktop-bench QUORVEL_DESKTOP RUNS SECONDS\n");
        return 2;
    }
    const std::string binary = argv[1];
    const int runs = std::max(1, std::atoi(argv[2]));
    const int seconds = std::max(1, std::atoi(argv[3]));
    qv::fakes::Xvfb xvfb;
    if (xvfb.display().empty()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    qv::fakes::TempDir data;
    qv::fakes::TempDir app;
    std::vector<double> times;
    for (int run = 0; run <= runs; ++run) {  // run 0 warms the disk cache and is not counted
        const auto start = Clock::now();
        DesktopProcess desktop({.binary = binary,
                                .display = xvfb.display(),
                                .port = qv::fakes::free_port(),
                                .data_dir = data.path(),
                                .app_dir = app.path()});
        if (desktop.command("painted", 60s) != "painted") {
            std::fprintf(stderr, "run %d: the page was never painted\n%s", run,
                         desktop.output().c_str());
            return 1;
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (run > 0) times.push_back(ms);
        if (run == runs) {
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            std::printf(
                "resident memory after %d s with the demo page open: window process "
                "%.1f MB, with the web view's helper processes %.1f MB\n",
                seconds, _own_rss_kib(desktop.pid()) / 1024.0,
                qv::fakes::resident_kib_with_children(desktop.pid()) / 1024.0);
        }
        (void)desktop.command("close");
        (void)desktop.wait_exit(20s);
    }
    const double median = qv::bench::quantile(times, 0.5);
    std::printf(
        "launch to first painted page, %d runs: median %.0f ms (min %.0f, max %.0f; "
        "target: median < 1500 ms)\n",
        runs, median, qv::bench::quantile(times, 0.0), qv::bench::quantile(times, 1.0));
    return median < 1500 ? 0 : 1;
}
