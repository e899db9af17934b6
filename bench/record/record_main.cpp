// Headless recording (scripts/bench-cpu.sh): records one source through RecorderApp with the
// device backend for a number of seconds, without a window, and reports what the take cost:
// the process's CPU seconds per second and the worker's wake-ups per second over the take.
//
//   velarion_record --seconds S [--source TEXT] [--dir DIR] [--rate HZ] [--channels N] [--keep]
//
// The source is the first loopback device whose name contains TEXT (default: the test
// fixture's null sink). The take is deleted afterwards unless --keep is given; its path and the
// loudness the program measured are printed (scripts/loudness-check.sh compares them).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "app/recorder_app.hpp"
#include "proc_stats.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using velarion::bench::context_switches;
using velarion::bench::own_cpu_seconds;
using velarion::bench::task_ids;
using namespace std::chrono_literals;

struct Options {
  double seconds = 20.0;
  std::string source = "Velarion_Null_Sink";
  std::string dir = "/tmp";
  std::uint32_t rate = 48000;
  std::uint16_t channels = 2;
  bool keep = false;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: velarion_record --seconds S [--source TEXT] [--dir DIR] [--rate HZ] "
               "[--channels N] [--keep]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (arg == "--seconds") {
      o.seconds = std::stod(value());
    } else if (arg == "--source") {
      o.source = value();
    } else if (arg == "--dir") {
      o.dir = value();
    } else if (arg == "--rate") {
      o.rate = static_cast<std::uint32_t>(std::stoul(value()));
    } else if (arg == "--channels") {
      o.channels = static_cast<std::uint16_t>(std::stoul(value()));
    } else if (arg == "--keep") {
      o.keep = true;
    } else {
      usage();
    }
  }
  if (!(o.seconds > 0.0)) usage();
  return o;
}

template <typename T>
std::size_t index_of(const std::vector<T>& list, T value) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == value) return i;
  }
  return list.size();
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  velarion::app::RecorderApp app;
  std::size_t device = app.devices.size();
  for (std::size_t d = 0; d < app.devices.size() && device == app.devices.size(); ++d) {
    if (app.devices[d].is_loopback &&
        app.devices[d].name.find(options.source) != std::string::npos) {
      device = d;
    }
  }
  if (device == app.devices.size()) {
    std::fprintf(stderr, "no loopback source named like \"%s\" among %zu devices\n",
                 options.source.c_str(), app.devices.size());
    return 1;
  }
  const auto& info = app.devices[device];
  const std::size_t rate = index_of(info.sample_rates, options.rate);
  const std::size_t channels = index_of(info.channel_counts, options.channels);
  if (rate == info.sample_rates.size() || channels == info.channel_counts.size()) {
    std::fprintf(stderr, "the source does not offer %u Hz x %u channels\n", options.rate,
                 options.channels);
    return 1;
  }
  app.selected_device = device;
  app.selected_sample_rate = rate;
  app.selected_channels = channels;
  app.output_path = (std::filesystem::path(options.dir) / "velarion-record.wav").string();

  const std::set<int> before = task_ids();
  app.start_recording();
  if (app.status != "Recording...") {
    std::fprintf(stderr, "start: %s\n", app.status.c_str());
    return 1;
  }
  // The worker is spawned before the stream: the lowest new thread id.
  int worker = -1;
  for (int tid : task_ids()) {
    if (!before.contains(tid) && (worker < 0 || tid < worker)) worker = tid;
  }
  // The stream under way before the measurement starts.
  std::this_thread::sleep_for(1s);
  const long switches_before = context_switches(worker);
  const double cpu_before = own_cpu_seconds();
  const auto started = Clock::now();
  const auto until = started + std::chrono::duration<double>(options.seconds);
  while (Clock::now() < until && app.is_recording) {
    std::this_thread::sleep_for(200ms);
    app.stop_if_worker_ended();
  }
  const double cpu = own_cpu_seconds() - cpu_before;
  const long switches = context_switches(worker) - switches_before;
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const bool ran = app.is_recording;
  if (app.is_recording) app.stop_recording();
  std::printf("take: %s%s\n", app.status.c_str(), ran ? "" : " (ended early)");
  std::printf("process CPU: %.3f s over %.1f s = %.4f CPU-s/s\n", cpu, seconds, cpu / seconds);
  std::printf("worker wake-ups: %.1f a second\n", static_cast<double>(switches) / seconds);
  if (const auto loudness = app.take_loudness()) {
    std::printf("loudness: %s\n", velarion::dsp::loudness_summary(*loudness).c_str());
    std::printf("integrated: %.3f LUFS\ntrue peak: %.3f dBTP\nrange: %.3f LU\n",
                loudness->integrated_lufs, loudness->true_peak_db, loudness->range_lu);
  }
  if (options.keep) {
    std::printf("file: %s\n", app.output_path.c_str());
  } else {
    std::filesystem::remove(app.output_path);
  }
  return ran ? 0 : 1;
}
