// The suite's sandbox fixture, per case: make_sandbox_home and the removal of the home, against
// the bare system calls the same layout needs (mkdtemp, two mkdir, two open/write/close, two
// unlink, three rmdir).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include "ratio_summary.hpp"
#include "suite_fixtures.hpp"

namespace {

void BM_Sandbox_MakeSandboxHomeAndRemove(benchmark::State& state) {
    for (auto _ : state) {
        const SandboxHome home = make_sandbox_home();
        benchmark::DoNotOptimize(home.path().c_str());
    }
}
BENCHMARK(BM_Sandbox_MakeSandboxHomeAndRemove)->UseRealTime()->Unit(benchmark::kMicrosecond);

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::system_error(errno, std::generic_category(), what);
    }
}

/// open, one write of the whole content, close: a file written whole in one call.
void write_whole(const std::string& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(fd >= 0, "open");
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    const int write_errno = errno;
    check(::close(fd) == 0, "close");
    errno = write_errno;
    check(wrote == static_cast<ssize_t>(bytes.size()), "write");
}

void BM_Sandbox_BareSystemCalls(benchmark::State& state) {
    // The texts are the fixture's own; forming them is not a system call.
    const std::string settings = settings_json(suite::product_path);
    const std::string_view ids = R"({"ids":[],"last_used":""})";
    const std::string pattern = (fs::temp_directory_path() / "file-drop-home-XXXXXX").string();
    for (auto _ : state) {
        std::string home = pattern;
        check(::mkdtemp(home.data()) != nullptr, "mkdtemp");
        const std::string claude = home + "/.claude";
        const std::string plugins = claude + "/plugins";
        const std::string settings_path = claude + "/settings.json";
        const std::string ids_path = claude + "/LIVE_AGENT_IDS.json";
        check(::mkdir(claude.c_str(), 0777) == 0, "mkdir");
        check(::mkdir(plugins.c_str(), 0777) == 0, "mkdir");
        write_whole(settings_path, settings);
        write_whole(ids_path, ids);

        check(::unlink(settings_path.c_str()) == 0, "unlink");
        check(::unlink(ids_path.c_str()) == 0, "unlink");
        check(::rmdir(plugins.c_str()) == 0, "rmdir");
        check(::rmdir(claude.c_str()) == 0, "rmdir");
        check(::rmdir(home.c_str()) == 0, "rmdir");
    }
}
BENCHMARK(BM_Sandbox_BareSystemCalls)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return bench::run_benchmarks(argc, argv, [](const bench::MedianReporter& report) {
        bench::print_ratio("sandbox: make_sandbox_home + removal / bare system calls",
                           report.seconds("BM_Sandbox_MakeSandboxHomeAndRemove"),
                           report.seconds("BM_Sandbox_BareSystemCalls"), {}, "us");
    });
}
