#include "cli/record.hpp"

#include <fcntl.h>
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
#include "cli/sources.hpp"
#include "io/rf64_writer.hpp"

namespace velarion::cli {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The header the writer puts before the samples, RIFF or RF64 alike.
constexpr std::uint64_t kHeaderBytes = 80;
// How often the loop looks at the take; the status line is drawn at most every kLineInterval.
constexpr auto kStatusTick = 50ms;
constexpr auto kQuietTick = 100ms;
constexpr auto kLineInterval = 250ms;
// Sources deliver in blocks of their latency (the sound server's can be two seconds): a take
// with a duration runs until the file holds it, and gives up waiting this long after the time
// has passed.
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

std::string full_path(const std::string& path) {
  std::error_code error;
  const auto absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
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

// What the finished take left, as the app summed it up after the stop. Anything but a saved take
// (the stream ended on its own, the worker failed, the file went) is the take's fault.
TakeReport take_report(const app::RecorderApp& app, std::uint32_t sample_rate,
                       std::uint16_t channels) {
  TakeReport take;
  take.sample_rate = sample_rate;
  take.channels = channels;
  if (!app.status.starts_with("Stopped. Saved ")) take.fault = app.status;
  if (!app.last_take) {
    take.path = full_path(app.output_path);
    take.missing = true;
    return take;
  }
  const app::TakeSummary& last = *app.last_take;
  take.path = last.path;
  take.frames = last.frames;
  take.bytes = last.bytes;
  take.rf64 = last.rf64;
  take.lost_frames = last.lost_frames;
  take.gaps = last.gaps;
  take.dropped_samples = last.dropped_samples;
  take.missing = last.missing || last.replaced;
  take.loudness = last.loudness;
  take.stream_output = last.stream;
  return take;
}

}  // namespace

std::string format_dbfs(float peak) {
  if (!(peak > 0.0F)) return "-inf";
  char text[16];
  std::snprintf(text, sizeof text, "%.1f", 20.0 * std::log10(static_cast<double>(peak)));
  return text;
}

std::string format_bytes(std::uint64_t bytes) {
  char text[32];
  const auto value = static_cast<double>(bytes);
  if (bytes < 1000) {
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  } else if (bytes < 1000 * 1000) {
    std::snprintf(text, sizeof text, "%.1f kB", value / 1e3);
  } else if (bytes < 1000ULL * 1000 * 1000) {
    std::snprintf(text, sizeof text, "%.1f MB", value / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.2f GB", value / 1e9);
  }
  return text;
}

std::string format_status_line(const StatusSnapshot& snapshot) {
  std::string line = format_clock(snapshot.elapsed_seconds);
  line += "  " + (snapshot.file_bytes ? format_bytes(*snapshot.file_bytes) : std::string("? B"));
  line += "  peak";
  for (const float peak : snapshot.peaks) line += " " + format_dbfs(peak);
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

void raise_channel_peaks(std::span<const float> interleaved, std::vector<float>& peaks) {
  const std::size_t channels = peaks.size();
  if (channels == 0) return;
  // The last sample is the last channel's: count channels back from the end.
  std::size_t channel = (channels - interleaved.size() % channels) % channels;
  for (const float x : interleaved) {
    const float magnitude = std::fabs(x);
    if (magnitude > peaks[channel]) peaks[channel] = magnitude;  // a NaN never compares greater
    if (++channel == channels) channel = 0;
  }
}

std::string format_summary(const TakeReport& take) {
  char numbers[160];
  const double seconds = take.sample_rate == 0 ? 0.0
                                               : static_cast<double>(take.frames) /
                                                     static_cast<double>(take.sample_rate);
  std::snprintf(numbers, sizeof numbers, ": %.3f s, %u Hz, %u ch, ", seconds, take.sample_rate,
                static_cast<unsigned>(take.channels));
  std::string line = (take.stream_output ? "Wrote " : "Saved ") + printable(take.path) + numbers +
                     format_bytes(take.bytes);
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
  return line;
}

int run_record(const RecordOptions& options, const RecordContext& context) {
  std::ostream& err = context.err;
  app::RecorderApp app(context.factory);

  // The source: the default device, or the one --source names among both backends' sources.
  if (options.source) {
    const std::string& query = *options.source;
    std::vector<Source> sources;
    for (std::size_t i = 0; i < app.devices.size(); ++i) {
      sources.push_back(Source{backend::BackendChoice::DeviceInput, app.devices[i], i == 0});
    }
    const bool device_id = std::any_of(app.devices.begin(), app.devices.end(),
                                       [&](const auto& d) { return d.id == query; });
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
      if (no_display) err << screen_capture_unavailable_line(*no_display) << "\n";
      return 2;
    }
    const Source& chosen = sources[*match];
    if (chosen.backend == backend::BackendChoice::ScreenCaptureKit) {
      app.backend_choice = backend::BackendChoice::ScreenCaptureKit;
      app.refresh_backend_and_devices();
    }
    const auto found = std::find_if(app.devices.begin(), app.devices.end(),
                                    [&](const auto& d) { return d.id == chosen.info.id; });
    if (found == app.devices.end()) {
      err << "Error: the source " << chosen.info.id << " is gone\n";
      return 1;
    }
    app.selected_device = static_cast<std::uint64_t>(found - app.devices.begin());
    app.select_device_defaults();
  } else if (app.devices.empty()) {
    err << "Error: " << app.status << "\n";
    return 1;
  }

  const backend::AudioDeviceInfo& device =
      app.devices[static_cast<std::size_t>(app.selected_device)];
  if (options.rate) {
    const auto index = index_of(device.sample_rates, *options.rate);
    if (!index) {
      err << "Error: " << printable(device.name) << " does not offer " << *options.rate
          << " Hz; it offers " << listed(device.sample_rates) << " Hz\n";
      return 2;
    }
    app.selected_sample_rate = *index;
  }
  if (options.channels) {
    const auto index = index_of(device.channel_counts, *options.channels);
    if (!index) {
      err << "Error: " << printable(device.name) << " does not offer " << *options.channels
          << " channels; it offers " << listed(device.channel_counts) << "\n";
      return 2;
    }
    app.selected_channels = *index;
  }
  const std::uint32_t sample_rate =
      app.selected_sample_rate < device.sample_rates.size()
          ? device.sample_rates[static_cast<std::size_t>(app.selected_sample_rate)]
          : 48000;
  const std::uint16_t channels =
      app.selected_channels < device.channel_counts.size()
          ? device.channel_counts[static_cast<std::size_t>(app.selected_channels)]
          : 2;
  app.output_path = options.output;
  // The worker ends the take itself once the file holds exactly the duration's frames.
  if (options.duration_seconds) {
    app.frame_limit = std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(std::llround(*options.duration_seconds * sample_rate)));
  }

  const StopSignals signals;
  app.start_recording();
  if (!app.is_recording) {
    err << "Error: " << app.status << "\n";
    return 1;
  }

  // When the sound goes where standard output goes, the summary goes to standard error so the
  // sound stays clean (the status line is there anyway).
  const bool output_is_stdout =
      app.output_path == io::kStandardOutputPath || same_file(app.output_path, STDOUT_FILENO);
  const auto started = Clock::now();
  const std::uint64_t frame_bytes = 4ULL * channels;
  std::vector<float> peaks(channels, 0.0F);
  auto next_line = started;
  bool gave_up_waiting = false;
  bool drew_line = false;
  for (;;) {
    // A stream or worker that ended on its own (the frame limit, source gone, disk full) ends
    // the take here.
    app.poll_recording();
    if (!app.is_recording) break;
    if (g_stop_signal != 0) break;
    const auto now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - started).count();
    if (options.duration_seconds && elapsed >= *options.duration_seconds + kLateDeliverySeconds) {
      gave_up_waiting = true;
      break;
    }
    if (context.status_line) {
      {
        std::lock_guard lock(app.waveform->mutex);
        raise_channel_peaks(app.waveform->value, peaks);
      }
      if (now >= next_line) {
        StatusSnapshot snapshot;
        snapshot.elapsed_seconds = elapsed;
        snapshot.file_bytes = kHeaderBytes + app.take_frames() * frame_bytes;
        snapshot.peaks = peaks;
        snapshot.dropped_samples = app.stats.dropped_samples->load(std::memory_order_relaxed);
        snapshot.lost_frames = app.stats.lost_frames->load(std::memory_order_relaxed);
        snapshot.gaps = app.stats.gaps->load(std::memory_order_relaxed);
        snapshot.sample_rate = sample_rate;
        draw_status_line(err, format_status_line(snapshot));
        drew_line = true;
        std::fill(peaks.begin(), peaks.end(), 0.0F);
        next_line = now + kLineInterval;
      }
    }
    std::this_thread::sleep_for(context.status_line ? kStatusTick : kQuietTick);
  }
  if (app.is_recording) app.stop_recording();
  if (drew_line) err << "\r\x1b[K" << std::flush;

  const TakeReport take = take_report(app, sample_rate, channels);
  if (!take.missing && !(take.stream_output && take.fault)) {
    (output_is_stdout ? err : context.out) << format_summary(take) << "\n" << std::flush;
  }
  if (take.fault) {
    err << "Error: " << printable(*take.fault) << "\n";
    return 1;
  }
  if (gave_up_waiting) {
    err << "Warning: the source delivered "
        << format_clock(static_cast<double>(take.frames) / sample_rate) << " of the "
        << format_clock(*options.duration_seconds) << " asked for\n";
  }
  return 0;
}

}  // namespace velarion::cli
