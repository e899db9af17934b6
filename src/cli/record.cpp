#include "cli/record.hpp"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "cli/duration.hpp"
#include "cli/marker_input.hpp"
#include "cli/sources.hpp"
#include "take/format_defaults.hpp"
#include "take/outcome_text.hpp"
#include "take/take.hpp"

namespace velarion::cli {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How often the loop looks at the take; the status line is drawn at most every kLineInterval.
constexpr auto kStatusTick = 50ms;
constexpr auto kQuietTick = 100ms;
constexpr auto kLineInterval = 250ms;
// How long after its duration a take still waits for the source's late blocks.
constexpr double kLateDeliverySeconds = 5.0;

// The signal that asked the take to stop, 0 while none has.
volatile std::sig_atomic_t g_stop_signal = 0;

extern "C" void on_stop_signal(int signal) {
  g_stop_signal = signal;
}

// SIGINT, SIGTERM and SIGHUP stop the take (the loop notices within a tick); a vanished reader
// of standard output must not end the process before the file is finalized. The previous
// handlers come back afterwards.
class StopSignals {
 public:
  StopSignals() {
    g_stop_signal = 0;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      ::sigaction(kSignals[i], &action, &previous_[i]);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &previous_pipe_);
  }
  ~StopSignals() {
    for (std::size_t i = 0; i < kSignals.size(); ++i)
      ::sigaction(kSignals[i], &previous_[i], nullptr);
    ::sigaction(SIGPIPE, &previous_pipe_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  static constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
  std::array<struct sigaction, 3> previous_{};
  struct sigaction previous_pipe_ {};
};

// Whether `path` is the file open as `fd`.
bool same_file(const std::string& path, int fd) {
  struct stat by_path {};
  struct stat by_fd {};
  return ::stat(path.c_str(), &by_path) == 0 && ::fstat(fd, &by_fd) == 0 &&
         by_path.st_dev == by_fd.st_dev && by_path.st_ino == by_fd.st_ino;
}

// Columns of the terminal on standard error (0 when unknown): the line is cut to fit, since a
// wrapped line would no longer be redrawn in place.
std::size_t terminal_columns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

void draw_status_line(std::ostream& err, std::string line) {
  const std::size_t columns = terminal_columns();
  if (columns > 1 && line.size() > columns - 1) line.resize(columns - 1);
  err << '\r' << line << "\x1b[K" << std::flush;
}

std::string candidate_lines(std::span<const Source> sources,
                            const std::vector<std::size_t>& candidates) {
  std::string out;
  for (std::size_t i : candidates) out += "  " + source_line(sources[i]) + "\n";
  if (candidates.empty()) out += "  (no sources)\n";
  return out;
}

template <typename T>
std::optional<std::uint64_t> index_of(const std::vector<T>& values, T value) {
  const auto found = std::find(values.begin(), values.end(), value);
  if (found == values.end()) return std::nullopt;
  return static_cast<std::uint64_t>(found - values.begin());
}

template <typename T>
std::string listed(const std::vector<T>& values) {
  std::string out;
  for (const T& v : values) out += (out.empty() ? "" : ", ") + std::to_string(v);
  return out.empty() ? std::string("none") : out;
}

}  // namespace

TakeReport take_report(const take::TakeOutcome& outcome) {
  TakeReport take;
  take.path = outcome.path;
  take.sample_rate = outcome.sample_rate;
  take.channels = outcome.channels;
  // Anything but a saved take (the stream ended on its own, the worker failed, the file went)
  // is the take's fault, in the window's words.
  if (!take::saved(outcome)) take.fault = take::status_text(outcome);
  take.frames = outcome.frames;
  take.bytes = outcome.bytes;
  take.rf64 = outcome.rf64;
  take.lost_frames = outcome.lost_frames;
  take.gaps = outcome.gaps;
  take.dropped_samples = outcome.dropped_samples;
  take.missing = outcome.missing || outcome.replaced;
  take.loudness = take::loudness_text(outcome);
  take.stream_output = outcome.stream;
  take.files = outcome.files;
  take.markers = outcome.markers.size();
  take.label_files = outcome.label_files;
  return take;
}

std::string format_dbfs(float peak) {
  if (!(peak > 0.0F)) return "-inf";
  char text[16];
  std::snprintf(text, sizeof text, "%.1f", 20.0 * std::log10(static_cast<double>(peak)));
  return text;
}

std::string format_status_line(const StatusSnapshot& snapshot) {
  std::string line = format_clock(snapshot.elapsed_seconds);
  line +=
      "  " + (snapshot.file_bytes ? take::format_size(*snapshot.file_bytes) : std::string("? B"));
  line += "  peak";
  for (const float peak : snapshot.peaks) {
    line += ' ';
    line += format_dbfs(peak);
  }
  line += " dBFS  dropped " + std::to_string(snapshot.dropped_samples);
  if (snapshot.lost_frames) {
    char lost[64];
    const double seconds = snapshot.sample_rate == 0
                               ? 0.0
                               : static_cast<double>(*snapshot.lost_frames) /
                                     static_cast<double>(snapshot.sample_rate);
    std::snprintf(lost, sizeof lost, "  lost %.2f s (%llu gap%s)", seconds,
                  static_cast<unsigned long long>(snapshot.gaps), snapshot.gaps == 1 ? "" : "s");
    line += lost;
  }
  return line;
}

std::string format_summary(const TakeReport& take) {
  char numbers[160];
  const double seconds = take.sample_rate == 0 ? 0.0
                                               : static_cast<double>(take.frames) /
                                                     static_cast<double>(take.sample_rate);
  std::snprintf(numbers, sizeof numbers, ": %.3f s, %u Hz, %u ch, ", seconds, take.sample_rate,
                static_cast<unsigned>(take.channels));
  std::string where = printable(take.path);
  if (take.files.size() > 1) {
    where = std::to_string(take.files.size()) + " segments, " + printable(take.files.front());
    for (std::size_t i = 1; i < take.files.size(); ++i) {
      where += ", " + printable(std::filesystem::path(take.files[i]).filename().string());
    }
  }
  // A stream was written, not saved; its length is what went into it.
  std::string line =
      (take.stream_output ? "Wrote " : "Saved ") + where + numbers + take::format_size(take.bytes);
  if (take.rf64) line += ", RF64";
  if (take.loudness) line += ", " + *take.loudness;
  if (take.dropped_samples != 0) line += ", " + std::to_string(take.dropped_samples) + " dropped";
  if (take.lost_frames != 0) {
    char lost[64];
    std::snprintf(lost, sizeof lost, ", %.2f s lost at source",
                  static_cast<double>(take.lost_frames) /
                      static_cast<double>(take.sample_rate == 0 ? 1 : take.sample_rate));
    line += lost;
  }
  if (take.markers != 0) {
    line += ", " + std::to_string(take.markers) + (take.markers == 1 ? " marker" : " markers");
    std::string labels;
    for (const std::string& file : take.label_files) {
      labels +=
          (labels.empty() ? "" : ", ") + printable(std::filesystem::path(file).filename().string());
    }
    if (!labels.empty()) line += " (" + labels + ")";
  }
  if (take.markers != 0) {
    line += ", " + std::to_string(take.markers) + (take.markers == 1 ? " marker" : " markers");
    std::string labels;
    for (const std::string& file : take.label_files) {
      labels +=
          (labels.empty() ? "" : ", ") + printable(std::filesystem::path(file).filename().string());
    }
    if (!labels.empty()) line += " (" + labels + ")";
  }
  return line;
}

int run_record(const RecordOptions& options, const RecordContext& context) {
  std::ostream& err = context.err;
  // The device inputs; the one recorded without --source is the system's default, as in the
  // window and as `list` marks it.
  std::unique_ptr<backend::AudioBackend> backend =
      context.factory(backend::BackendChoice::DeviceInput);
  backend::BackendChoice choice = backend::BackendChoice::DeviceInput;
  std::vector<backend::AudioDeviceInfo> devices;
  // Why the device inputs could not be listed (no sound server, for one): said as `list` says it.
  std::optional<std::string> device_error;
  if (auto listed = backend->enumerate_input_devices()) {
    devices = std::move(*listed);
  } else {
    device_error = listed.error();
  }
  const auto marked = std::find_if(devices.begin(), devices.end(),
                                   [](const backend::AudioDeviceInfo& d) { return d.is_default; });
  std::size_t selected =
      marked == devices.end() ? 0 : static_cast<std::size_t>(marked - devices.begin());

  // The source: the default device, or the one --source names among both backends' sources.
  if (options.source) {
    const std::string& query = *options.source;
    std::vector<Source> sources;
    for (std::size_t i = 0; i < devices.size(); ++i) {
      sources.push_back(Source{backend::BackendChoice::DeviceInput, devices[i], i == selected});
    }
    const bool device_id =
        std::any_of(devices.begin(), devices.end(), [&](const auto& d) { return d.id == query; });
    // Screen-capture targets are matched by name only where `list` shows them (with a
    // display); an exact id is looked up in any case.
    std::optional<std::string> no_display;
    if (!device_id) {
      auto display = screen_capture_available();
      if (!display) no_display = display.error();
      if (display || query.starts_with("sckit:")) {
        const auto screen = context.factory(backend::BackendChoice::ScreenCaptureKit);
        if (auto listed = screen->enumerate_input_devices()) {
          for (auto& info : *listed) {
            sources.push_back(
                Source{backend::BackendChoice::ScreenCaptureKit, std::move(info), false});
          }
        } else {
          err << "Screen-capture targets cannot be listed: " << printable(listed.error()) << "\n";
        }
      }
    }
    const auto match = match_source(sources, query);
    if (!match) {
      if (match.error().kind == MatchFailure::Kind::NoMatch) {
        err << "Error: no source matches '" << printable(query) << "'; the sources are:\n";
      } else {
        err << "Error: '" << printable(query) << "' matches several sources:\n";
      }
      err << candidate_lines(sources, match.error().candidates);
      if (device_error)
        err << "Device inputs cannot be listed: " << printable(*device_error) << "\n";
      if (no_display) err << screen_capture_unavailable_line(*no_display) << "\n";
      return 2;
    }
    const Source& chosen = sources[*match];
    if (chosen.backend != choice) {
      // The source is recorded through a backend of its own, listed afresh.
      choice = chosen.backend;
      backend = context.factory(choice);
      auto listed = backend->enumerate_input_devices();
      devices = listed ? std::move(*listed) : std::vector<backend::AudioDeviceInfo>{};
    }
    const auto found = std::find_if(devices.begin(), devices.end(),
                                    [&](const auto& d) { return d.id == chosen.info.id; });
    if (found == devices.end()) {
      err << "Error: the source " << chosen.info.id << " is gone\n";
      return 1;
    }
    selected = static_cast<std::size_t>(found - devices.begin());
  } else if (devices.empty()) {
    if (device_error) {
      err << "Error: cannot list device inputs: " << printable(*device_error) << "\n";
    } else {
      err << "Error: No input devices found\n";
    }
    return 1;
  }

  const backend::AudioDeviceInfo& device = devices[selected];
  std::uint64_t rate_index = take::default_rate_index(device);
  std::uint64_t channels_index = take::default_channels_index(device);
  if (options.rate) {
    const auto index = index_of(device.sample_rates, *options.rate);
    if (!index) {
      err << "Error: " << printable(device.name) << " does not offer " << *options.rate
          << " Hz; it offers " << listed(device.sample_rates) << " Hz\n";
      return 2;
    }
    rate_index = *index;
  }
  if (options.channels) {
    const auto index = index_of(device.channel_counts, *options.channels);
    if (!index) {
      err << "Error: " << printable(device.name) << " does not offer " << *options.channels
          << " channels; it offers " << listed(device.channel_counts) << "\n";
      return 2;
    }
    channels_index = *index;
  }
  take::TakeSpec spec;
  spec.backend = choice;
  spec.sources = {device};
  spec.sample_rate = take::rate_at(device, rate_index);
  spec.channels = take::channels_at(device, channels_index);
  spec.output = options.output;
  if (options.duration_seconds) {
    spec.frame_limit = std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(std::llround(*options.duration_seconds * spec.sample_rate)));
  }
  spec.split = options.split;
  const std::uint32_t sample_rate = spec.sample_rate;

  const StopSignals signals;
  // Before the take starts: SIGUSR1 would otherwise end the process.
  MarkerInput marker_input(STDIN_FILENO);
  auto started = take::Take::start(std::move(spec), *backend);
  if (!started) {
    err << "Error: Start failed: " << started.error() << "\n";
    return 1;
  }
  take::Take& running = *started;

  // When the sound goes where standard output goes, the summary goes to standard error so the
  // sound stays clean (the status line is there anyway).
  const bool output_is_stdout =
      running.path() == io::kStandardOutputPath || same_file(running.path(), STDOUT_FILENO);
  const auto began = Clock::now();
  auto next_line = began;
  bool gave_up_waiting = false;
  bool drew_line = false;
  std::size_t markers_told = 0;
  for (;;) {
    // The frame limit, a stream or worker that ended on its own (source gone, disk full) end
    // the take here.
    if (running.poll()) break;
    if (g_stop_signal != 0) break;
    const auto now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - began).count();
    // Sources deliver in blocks of their latency: a take with a duration runs until the worker
    // wrote it, and gives up waiting this long after the time has passed.
    if (options.duration_seconds && elapsed >= *options.duration_seconds + kLateDeliverySeconds) {
      gave_up_waiting = true;
      break;
    }
    if (context.status_line && now >= next_line) {
      const backend::AudioStats& stats = running.stats();
      StatusSnapshot snapshot;
      snapshot.elapsed_seconds = elapsed;
      snapshot.file_bytes = running.bytes_written();
      snapshot.peaks = running.take_channel_peaks();
      snapshot.dropped_samples = stats.dropped_samples->load(std::memory_order_relaxed);
      snapshot.lost_frames = stats.lost_frames->load(std::memory_order_relaxed);
      snapshot.gaps = stats.gaps->load(std::memory_order_relaxed);
      snapshot.sample_rate = sample_rate;
      draw_status_line(err, format_status_line(snapshot));
      drew_line = true;
      next_line = now + kLineInterval;
    }
    for (const auto made_at : marker_input.take_requests()) running.add_marker({}, {}, made_at);
    // Each marker is told as it is placed, above the status line.
    if (const auto markers = running.markers(); markers.size() > markers_told) {
      if (!options.quiet) {
        if (drew_line) err << "\r\x1b[K";
        for (std::size_t i = markers_told; i < markers.size(); ++i) {
          char exact[32];
          std::snprintf(exact, sizeof exact, " (%.3f s)", markers[i].seconds);
          err << printable(markers[i].name) << " at " << format_clock(markers[i].seconds) << exact
              << "\n";
        }
        err << std::flush;
        next_line = now;
      }
      markers_told = markers.size();
    }
    // A signal or a line on the input ends the wait at once, so its marker is placed promptly.
    marker_input.wait(context.status_line ? kStatusTick : kQuietTick);
  }
  const take::TakeOutcome outcome = running.stop();
  if (drew_line) err << "\r\x1b[K" << std::flush;

  const TakeReport report = take_report(outcome);
  if (!report.missing && !(report.stream_output && report.fault)) {
    (output_is_stdout ? err : context.out) << format_summary(report) << "\n" << std::flush;
  }
  if (report.fault) {
    err << "Error: " << printable(*report.fault) << "\n";
    return 1;
  }
  if (gave_up_waiting) {
    err << "Warning: the source delivered "
        << format_clock(static_cast<double>(outcome.frames) / sample_rate) << " of the "
        << format_clock(*options.duration_seconds) << " asked for\n";
  }
  return 0;
}

}  // namespace velarion::cli
