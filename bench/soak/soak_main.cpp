// Soak run (scripts/soak.sh): records a tagged signal from a PulseAudio null sink through
// RecorderApp for a number of minutes, then checks every frame of the file with libsndfile
// and prints the dropped samples, the worker's CPU time and the peak resident memory.
#include <sndfile.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/recorder_app.hpp"
#include "proc_stats.hpp"
#include "scratch_dir.hpp"

// posix_spawnp below hands this environment to pacat, so it sees the same PulseAudio settings as
// this process.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using velarion::bench::own_cpu_seconds;
using velarion::bench::task_ids;
using velarion::bench::thread_cpu_seconds;
using namespace std::chrono_literals;

// max_rate and max_channels are upper limits for choosing among what the source offers, not exact
// values; channel_map stays empty unless given, and only then is passed to pacat.
struct Options {
  double minutes = 1.0;
  std::string dir = "/tmp";
  std::string sink = "velarion_soak";
  std::string sink_description = "Velarion_Soak_Sink";
  std::string channel_map;
  std::uint32_t max_rate = 192000;
  std::uint16_t max_channels = 8;
  bool keep = false;
};

// Exit code 2 keeps a usage error apart from a failed run, which exits with 1.
[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: velarion_soak --minutes M [--dir DIR] [--sink NAME] [--description TEXT]\n"
               "                     [--channel-map MAP] [--rate HZ] [--channels N] [--keep]\n");
  std::exit(2);
}

// A flag that takes a value consumes the next argument; a missing value or an unknown flag ends
// the program through usage(), and a non-numeric number throws from std::stod or std::stoul.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Advances i past the value, so the loop never reads a value as a flag.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (arg == "--minutes") {
      o.minutes = std::stod(value());
    } else if (arg == "--dir") {
      o.dir = value();
    } else if (arg == "--sink") {
      o.sink = value();
    } else if (arg == "--description") {
      o.sink_description = value();
    } else if (arg == "--channel-map") {
      o.channel_map = value();
    } else if (arg == "--rate") {
      o.max_rate = static_cast<std::uint32_t>(std::stoul(value()));
    } else if (arg == "--channels") {
      // The cast keeps only the low 16 bits, so for example --channels 65537 becomes 1.
      o.max_channels = static_cast<std::uint16_t>(std::stoul(value()));
    } else if (arg == "--keep") {
      o.keep = true;
    } else {
      usage();
    }
  }
  return o;
}

// Sample `channel` of frame `frame`: (frame mod period) × channels + channel, exact in float,
// with period = 2^24 / channels frames so every value stays below 2^24.
struct Tags {
  std::uint32_t channels;
  // For 2 channels the period is 2^23 = 8388608 frames and the largest value is 8388607 × 2 + 1 =
  // 2^24 − 1; for 3 channels it is 5592405 frames, topping out at 16777214.
  std::uint64_t period() const { return (std::uint64_t{1} << 24) / channels; }
  float at(std::uint64_t frame, std::uint32_t channel) const {
    return static_cast<float>((frame % period()) * channels + channel);
  }
};

// Plays the tagged signal into the sink through pacat, fed from a thread through a pipe. The
// player keeps a second of buffer: on a busy machine a starved player would skip frames, which
// the check could not tell from frames the recorder lost.
class Player {
 public:
  // If the pipe cannot be made, pid_ stays −1 and running() reports false; if only the spawn
  // fails, the feeder still starts, and its first write fails because the pipe has no reader.
  Player(const Options& o, std::uint32_t rate, std::uint32_t channels) : tags_{channels} {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // pacat reads the tagged stream as its stdin.
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    // With the write end closed in the child, pacat sees end of input once this process closes
    // fd_.
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<std::string> args = {"pacat",
                                     "--playback",
                                     "--device=" + o.sink,
                                     "--format=float32le",
                                     "--rate=" + std::to_string(rate),
                                     "--channels=" + std::to_string(channels),
                                     "--latency-msec=1000",
                                     "--client-name=velarion-soak"};
    if (!o.channel_map.empty()) args.push_back("--channel-map=" + o.channel_map);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "pacat", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    // The write end stays with this process and the feeder writes to it.
    fd_ = fds[1];
    // Started last, so the thread sees fd_ already set.
    feeder_ = std::thread([this, channels] { feed(channels); });
  }
  ~Player() { stop(); }

  // The order matters: killing pacat makes any blocked write fail, so join() returns; only then is
  // the descriptor closed and the child reaped. A second call does nothing, because pid_ and fd_
  // are already −1 and the thread is no longer joinable.
  void stop() {
    stopping_.store(true);
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (feeder_.joinable()) feeder_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool running() const { return pid_ > 0; }

 private:
  // The frame counter runs on across blocks, so the signal is one continuous tag sequence. The
  // loop needs no pacing of its own, because the pipe blocks whenever pacat falls behind.
  void feed(std::uint32_t channels) {
    std::vector<float> block(4096 * channels);
    std::uint64_t frame = 0;
    while (!stopping_.load()) {
      for (std::size_t f = 0; f < 4096; ++f, ++frame) {
        for (std::uint32_t c = 0; c < channels; ++c) block[f * channels + c] = tags_.at(frame, c);
      }
      const auto* bytes = reinterpret_cast<const char*>(block.data());
      std::size_t left = block.size() * sizeof(float);
      while (left > 0 && !stopping_.load()) {
        const ssize_t n = ::write(fd_, bytes, left);
        if (n < 0 && errno == EINTR) continue;
        // Any other error ends the thread, for instance EPIPE once pacat has exited, since main
        // ignores SIGPIPE.
        if (n <= 0) return;
        bytes += n;
        left -= static_cast<std::size_t>(n);
      }
    }
  }

  Tags tags_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread feeder_;
};

// On Linux, ru_maxrss is in kibibytes.
long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct Check {
  std::uint64_t frames = 0;
  std::uint64_t tagged = 0;
  std::uint64_t leading_silence = 0;
  std::uint64_t trailing_silence = 0;
  std::uint64_t middle_silence = 0;  // the player fell behind: not the recorder's doing
  std::uint64_t missing = 0;         // frames skipped between two tagged frames
  std::uint64_t repeated = 0;        // a frame at or before the one before it
  std::uint64_t misplaced = 0;       // a channel holding another channel's or frame's value
  std::string first_problem;
};

// Reads the file 65536 frames at a time. Each frame is counted as silent, misplaced or tagged, and
// each tagged frame is compared with the one tagged before it.
Check check_file(const std::string& path, std::uint32_t channels) {
  Check check;
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    // With a null handle, sf_strerror reports the error of the last failed open.
    check.first_problem = std::string("libsndfile cannot open the file: ") + sf_strerror(nullptr);
    return check;
  }
  // A mismatch is noted but the scan goes on: it steps through the file by its own channel count
  // and checks the tags against the expected count.
  if (static_cast<std::uint32_t>(info.channels) != channels) {
    check.first_problem = "the file has " + std::to_string(info.channels) + " channels";
  }
  const Tags tags{channels};
  const std::uint64_t period = tags.period();
  std::vector<float> buffer(65536 * static_cast<std::size_t>(info.channels));
  bool seen_tag = false;
  std::uint64_t previous = 0;
  std::uint64_t silence_run = 0;
  auto note = [&](const std::string& what) {
    if (check.first_problem.empty()) {
      check.first_problem = "frame " + std::to_string(check.frames) + ": " + what;
    }
  };
  for (;;) {
    const sf_count_t got = sf_readf_float(file, buffer.data(), 65536);
    // Zero means end of file; a negative count would be a read error, and either one ends the
    // scan.
    if (got <= 0) break;
    for (sf_count_t f = 0; f < got; ++f, ++check.frames) {
      const float* frame = buffer.data() + f * info.channels;
      bool silent = true;
      // A frame is silent only if every channel is exactly 0.0, so tag frame 0 still counts as
      // signal, because channel 1 holds 1.
      for (int c = 0; c < info.channels; ++c) silent = silent && frame[c] == 0.0F;
      if (silent) {
        ++silence_run;
        continue;
      }
      // Silence before the first tag counts as leading silence, silence between tags counts as
      // middle silence, and a run still open at the end becomes trailing silence below.
      if (!seen_tag) {
        check.leading_silence = silence_run;
      } else {
        check.middle_silence += silence_run;
      }
      silence_run = 0;
      const float first = frame[0];
      const auto base = static_cast<std::uint64_t>(first);
      // Channel 0 must be a non-negative whole multiple of the channel count: with 2 channels, a 6
      // means frame tag 3, while a 7 or a 6.5 counts as misplaced.
      if (first < 0.0F || static_cast<float>(base) != first || base % channels != 0) {
        ++check.misplaced;
        note("channel 0 holds " + std::to_string(first));
        continue;
      }
      const std::uint64_t index = base / channels;
      bool whole = true;
      // Every other channel must hold the tag of that same frame index.
      for (std::uint32_t c = 1; c < channels; ++c) whole = whole && frame[c] == tags.at(index, c);
      if (!whole) {
        ++check.misplaced;
        note("channels out of place");
        // A misplaced frame leaves previous unchanged, so the next good frame is measured against
        // the last good one.
        continue;
      }
      if (seen_tag) {
        // Counted modulo the period, so the wrap to 0 is one step: with period 8388608, previous
        // 8388607 and index 0 give step 1.
        const std::uint64_t step = (index + period - previous) % period;
        // A step of 0 is the same frame again; a step above half the period means the tag went
        // backwards, as with previous 100 and index 98, which gives period − 2. A step of 5 means
        // 4 frames are missing.
        if (step == 0 || step > period / 2) {
          ++check.repeated;
          note("frame tag " + std::to_string(index) + " after " + std::to_string(previous));
        } else if (step > 1) {
          check.missing += step - 1;
          note(std::to_string(step - 1) + " frames missing");
        }
      }
      seen_tag = true;
      previous = index;
      ++check.tagged;
    }
  }
  check.trailing_silence = silence_run;
  sf_close(file);
  return check;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  // A write to a pipe whose pacat has exited then returns an error to the feeder instead of
  // killing the process.
  std::signal(SIGPIPE, SIG_IGN);

  velarion::app::RecorderApp app;
  // Using size() as "none found" lets the check below catch a missing match. If several loopback
  // devices contain the description, the last one wins.
  std::size_t device = app.devices.size();
  for (std::size_t d = 0; d < app.devices.size(); ++d) {
    if (app.devices[d].is_loopback &&
        app.devices[d].name.find(options.sink_description) != std::string::npos) {
      device = d;
    }
  }
  if (device == app.devices.size()) {
    std::fprintf(stderr, "no monitor of the sink \"%s\" among %zu devices\n",
                 options.sink_description.c_str(), app.devices.size());
    return 1;
  }
  const auto& info = app.devices[device];
  // The highest rate and channel count the source offers up to the asked ones.
  std::size_t rate_index = 0;
  // Picks the last entry that is not above the limit; if none qualifies, entry 0 is used.
  for (std::size_t i = 0; i < info.sample_rates.size(); ++i) {
    if (info.sample_rates[i] <= options.max_rate) rate_index = i;
  }
  std::size_t channel_index = 0;
  for (std::size_t i = 0; i < info.channel_counts.size(); ++i) {
    if (info.channel_counts[i] <= options.max_channels) channel_index = i;
  }
  // Both loops above do nothing on an empty list, so index 0 is never read before this check.
  if (info.sample_rates.empty() || info.channel_counts.empty()) {
    std::fprintf(stderr, "the source lists no rates or channel counts\n");
    return 1;
  }
  const std::uint32_t rate = info.sample_rates[rate_index];
  const std::uint16_t channels = info.channel_counts[channel_index];
  // The selections are indices into the device's lists, not the rate or channel count themselves.
  app.selected_device = device;
  app.selected_sample_rate = rate_index;
  app.selected_channels = channel_index;
  // A folder of its own, removed with the take at the end (also when the run stops early)
  // unless the take is to be kept.
  auto dir = velarion::bench::ScratchDir::create(options.dir, "velarion-soak");
  if (!dir) {
    std::fprintf(stderr, "%s\n", dir.error().c_str());
    return 1;
  }
  // This is the name asked for; after the take, the name actually written is read back from
  // app.output_path.
  app.output_path = dir->file("soak.wav");
  std::printf("source:  %s\nformat:  %u Hz x %u channels, 32-bit float\n", info.name.c_str(), rate,
              channels);

  Player player(options, rate, channels);
  // False when either the pipe or the spawn failed.
  if (!player.running()) {
    std::fprintf(stderr, "cannot start pacat\n");
    return 1;
  }
  std::this_thread::sleep_for(3s);  // the player well under way before the take starts

  // Thread ids taken before the start, so the threads the start creates can be picked out
  // afterwards.
  const std::set<int> before = task_ids();
  const double process_cpu_before = own_cpu_seconds();
  const auto started = Clock::now();
  app.start_recording();
  // The start is judged by this exact status text; any other text is printed as the reason and the
  // run fails.
  if (app.status != "Recording...") {
    std::fprintf(stderr, "start: %s\n", app.status.c_str());
    return 1;
  }
  // The first thread the start made is the worker (it is spawned before the stream exists).
  int worker_tid = -1;
  int new_threads = 0;
  for (int tid : task_ids()) {
    if (before.contains(tid)) continue;
    ++new_threads;
    // The lowest new id is taken as the worker.
    if (worker_tid < 0 || tid < worker_tid) worker_tid = tid;
  }
  std::printf("threads: %d started by the take; the worker is thread %d\n", new_threads,
              worker_tid);
  std::printf("file:    %s\n", app.output_path.c_str());
  std::fflush(stdout);

  // For example, --minutes 0.5 ends the loop 30 s after the start.
  const auto until = started + std::chrono::duration<double>(options.minutes * 60.0);
  double worker_cpu = 0.0;
  auto next_report = started + 60s;
  // Also stops early if the recorder ends the take itself, which ran_to_the_end records below.
  while (Clock::now() < until && app.is_recording) {
    std::this_thread::sleep_for(100ms);
    app.poll_recording();
    const double cpu = thread_cpu_seconds(worker_tid);
    // A negative reading means the thread could not be read, so the last good value is kept.
    if (cpu >= 0.0) worker_cpu = cpu;
    if (Clock::now() >= next_report) {
      // Adding 60 s to the schedule, rather than to the current time, keeps reports on whole
      // minutes after the start.
      next_report += 60s;
      std::printf("  %.0f s: dropped %llu, worker CPU %.1f s\n",
                  std::chrono::duration<double>(Clock::now() - started).count(),
                  static_cast<unsigned long long>(app.stats.dropped_samples->load()), worker_cpu);
      std::fflush(stdout);
    }
  }
  const double worker_cpu_end = thread_cpu_seconds(worker_tid);
  if (worker_cpu_end >= 0.0) worker_cpu = worker_cpu_end;
  // Read before stop_recording, which would otherwise make every run look complete.
  const bool ran_to_the_end = app.is_recording;
  if (app.is_recording) app.stop_recording();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const double process_cpu = own_cpu_seconds() - process_cpu_before;
  const std::uint64_t dropped = app.stats.dropped_samples->load();
  // The player stops after the recorder, so the signal lasts until the take has ended.
  player.stop();

  std::printf("status:  %s%s\n", app.status.c_str(), ran_to_the_end ? "" : " (ended early)");
  // Checked against the channel count the take was started with.
  const Check check = check_file(app.output_path, channels);
  std::error_code size_error;
  const std::uintmax_t size = std::filesystem::file_size(app.output_path, size_error);
  // The error_code overload does not throw; an unreadable size is reported as 0 bytes.
  const std::uintmax_t take_bytes = size_error ? 0 : size;
  // For example, 2,880,000 frames at 48000 Hz is 60 s, printed as 1.00 minute.
  const double file_seconds = static_cast<double>(check.frames) / rate;
  std::printf("minutes: %.2f recorded, %.2f of audio in the file (%llu frames, %.2f GB)\n",
              seconds / 60.0, file_seconds / 60.0, static_cast<unsigned long long>(check.frames),
              static_cast<double>(take_bytes) / 1e9);
  std::printf("dropped samples (ring full): %llu\n", static_cast<unsigned long long>(dropped));
  std::printf("frames: %llu tagged, %llu missing, %llu repeated, %llu with channels out of place\n",
              static_cast<unsigned long long>(check.tagged),
              static_cast<unsigned long long>(check.missing),
              static_cast<unsigned long long>(check.repeated),
              static_cast<unsigned long long>(check.misplaced));
  std::printf("silence: %llu frames before the signal, %llu after, %llu in between\n",
              static_cast<unsigned long long>(check.leading_silence),
              static_cast<unsigned long long>(check.trailing_silence),
              static_cast<unsigned long long>(check.middle_silence));
  if (!check.first_problem.empty()) std::printf("first problem: %s\n", check.first_problem.c_str());
  std::printf("worker CPU: %.1f s over %.1f s = %.2f %% of one core\n", worker_cpu, seconds,
              100.0 * worker_cpu / seconds);
  std::printf("process CPU (worker, capture, player feed): %.1f s = %.2f %% of one core\n",
              process_cpu, 100.0 * process_cpu / seconds);
  std::printf("peak RSS: %.1f MiB\n", static_cast<double>(peak_rss_kib()) / 1024.0);
  bool clean = true;
  if (options.keep) {
    std::printf("kept:    %s\n", app.output_path.c_str());
    (void)dir->keep();
  } else {
    // By the name the recording reports: the take, and nothing else, is in the folder.
    velarion::bench::ScratchDir::remove(app.output_path);
    // Anything left after the take was removed by its name makes the run fail, and close() removes
    // the folder either way.
    if (const auto left = dir->close(); !left.empty()) {
      std::printf("left behind: %s\n", velarion::bench::join_names(left).c_str());
      clean = false;
    }
  }

  // Leading, middle and trailing silence do not fail the run. tagged > 0 fails a file with no
  // signal at all, and first_problem also fails a file that could not be opened or has the wrong
  // channel count, even when every count is zero.
  const bool ok = clean && ran_to_the_end && dropped == 0 && check.missing == 0 &&
                  check.repeated == 0 && check.misplaced == 0 && check.tagged > 0 &&
                  check.first_problem.empty();
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  // Exit code 0 means pass and 1 means fail; usage errors exit with 2.
  return ok ? 0 : 1;
}
