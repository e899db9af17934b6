/*
 * Linux helpers for capture tests. They list sckit capture targets and wait for one by kind and
 * name. `RecordedCapture` collects what a sckit capture delivers through C callbacks into
 * mutex-guarded state, with a condition variable for waits; its calls go create, start, stop,
 * destroy. `start_tone_process` re-runs the current test executable with VELARION_TONE_*
 * variables. A test program that calls `run_tone_process_if_requested` then diverts that child
 * into `tone_process_main`, which plays sine tones through PulseAudio and can own an X window.
 * `ScopedEnv` sets a variable and restores it on destruction.
 */
#include "linux_capture_tools.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <sstream>

namespace velarion::testing {
namespace {

// These variables carry the tone settings from `start_tone_process` to the child.
constexpr char kToneProcess[] = "VELARION_TONE_PROCESS";
constexpr char kToneName[] = "VELARION_TONE_NAME";
constexpr char kToneFrequencies[] = "VELARION_TONE_FREQUENCIES";
constexpr char kToneSeconds[] = "VELARION_TONE_SECONDS";
constexpr char kToneAmplitude[] = "VELARION_TONE_AMPLITUDE";
constexpr char kToneWindowTitle[] = "VELARION_TONE_WINDOW_TITLE";
constexpr char kToneStartFile[] = "VELARION_TONE_START_FILE";

// Keeps an unset variable (nullopt) distinct from one set to an empty string.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A C error callback. `user_data` must point to a `std::string`.
void record_error(void* user_data, const char* message) {
  static_cast<std::string*>(user_data)->assign(message != nullptr ? message : "(null)");
}

// Opens a window titled `title` whose _NET_WM_PID names this process; the connection stays open
// (and the window with it) until the process ends.
bool open_owned_window(const std::string& title) {
  // The display can refuse a connection for a moment while other clients come and go.
  Display* display = nullptr;
  // Up to 50 tries, 100 ms apart, which is about 5 seconds in total.
  for (int attempt = 0; attempt < 50 && display == nullptr; ++attempt) {
    display = XOpenDisplay(nullptr);
    if (display == nullptr) usleep(100'000);
  }
  if (display == nullptr) {
    std::fprintf(stderr, "cannot open the X display '%s'\n", std::getenv("DISPLAY"));
    return false;
  }
  // A 240 by 120 white window at (10, 10).
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 10, 10, 240, 120,
                                            0, 0, WhitePixel(display, DefaultScreen(display)));
  XStoreName(display, window, title.c_str());
  const long pid = static_cast<long>(getpid());
  // Xlib takes format-32 property data as an array of `long`, which is why the pid is widened to
  // `long`.
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  XMapWindow(display, window);
  // XSync waits until the server has processed the requests, so the window exists when this
  // returns.
  XSync(display, False);
  return true;
}

// The simple PulseAudio API, loaded at run time (the test programs do not link libpulse).
struct PulseSimple {
  using New = pa_simple* (*)(const char*, const char*, pa_stream_direction_t, const char*,
                             const char*, const pa_sample_spec*, const pa_channel_map*,
                             const pa_buffer_attr*, int*);
  using Write = int (*)(pa_simple*, const void*, size_t, int*);
  using Drain = int (*)(pa_simple*, int*);
  using Free = void (*)(pa_simple*);
  New open = nullptr;
  Write write = nullptr;
  Drain drain = nullptr;
  Free close = nullptr;

  bool load() {
    // RTLD_NOW resolves every symbol at load time.
    void* library = dlopen("libpulse-simple.so.0", RTLD_NOW);
    if (library == nullptr) return false;
    open = reinterpret_cast<New>(dlsym(library, "pa_simple_new"));
    write = reinterpret_cast<Write>(dlsym(library, "pa_simple_write"));
    drain = reinterpret_cast<Drain>(dlsym(library, "pa_simple_drain"));
    close = reinterpret_cast<Free>(dlsym(library, "pa_simple_free"));
    // All four entry points are needed; a missing one counts as a failed load.
    return open != nullptr && write != nullptr && drain != nullptr && close != nullptr;
  }
};

[[noreturn]] void tone_process_main() {
  const std::string name = env(kToneName).value_or("velarion-tone");
  std::vector<double> frequencies;
  {
    std::stringstream list(env(kToneFrequencies).value_or("440"));
    std::string item;
    while (std::getline(list, item, ',')) frequencies.push_back(std::stod(item));
  }
  const double seconds = std::stod(env(kToneSeconds).value_or("20"));
  const double amplitude = std::stod(env(kToneAmplitude).value_or("0.3"));

  // Each exit code from 3 to 8 names the step that failed; the parent reads it back through
  // `ChildProcess::wait`. `_Exit` skips destructors and atexit handlers.
  if (const auto title = env(kToneWindowTitle); title && !open_owned_window(*title)) {
    std::_Exit(3);
  }
  PulseSimple pulse;
  if (!pulse.load()) std::_Exit(4);
  constexpr std::uint32_t kRate = 48000;
  constexpr std::uint32_t kChannels = 2;
  // 32-bit little-endian float samples, 48 kHz, two channels.
  const pa_sample_spec sample_spec{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
  int error = 0;

  // A record stream keeps the process connected as a client of the server without playing
  // anything.
  if (const auto start_file = env(kToneStartFile)) {
    // A client of the server, with no playback stream, until told to play.
    pa_simple* waiting = pulse.open(nullptr, name.c_str(), PA_STREAM_RECORD, nullptr, "waiting",
                                    &sample_spec, nullptr, nullptr, &error);
    if (waiting == nullptr) std::_Exit(5);
    // Polls every 20 ms and gives up after 3000 polls, about 60 seconds.
    for (int i = 0; !std::filesystem::exists(*start_file); ++i) {
      if (i > 3000) std::_Exit(6);
      usleep(20'000);
    }
  }

  std::vector<pa_simple*> streams;
  // One playback stream per frequency.
  for (std::size_t i = 0; i < frequencies.size(); ++i) {
    pa_simple* stream = pulse.open(nullptr, name.c_str(), PA_STREAM_PLAYBACK, nullptr, "tone",
                                   &sample_spec, nullptr, nullptr, &error);
    if (stream == nullptr) std::_Exit(7);
    streams.push_back(stream);
  }
  // 960 frames is 20 ms at 48 kHz.
  constexpr std::size_t kChunk = 960;
  std::vector<float> chunk(kChunk * kChannels);
  // With 20 seconds this is 960000 frames, or 1000 chunks. The loop steps in whole chunks, so a
  // total that is not a multiple of 960 is rounded up.
  const auto total = static_cast<std::size_t>(seconds * kRate);
  for (std::size_t done = 0; done < total; done += kChunk) {
    for (std::size_t s = 0; s < streams.size(); ++s) {
      for (std::size_t f = 0; f < kChunk; ++f) {
        // Time is taken from the absolute frame index, so the phase stays continuous across
        // chunks.
        const double t = static_cast<double>(done + f) / kRate;
        const auto value =
            static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequencies[s] * t));
        // The same value goes to both channels.
        for (std::uint32_t c = 0; c < kChannels; ++c) chunk[f * kChannels + c] = value;
      }
      // The simple API's write blocks, so writing one chunk to each stream in turn keeps the
      // streams in step.
      if (pulse.write(streams[s], chunk.data(), chunk.size() * sizeof(float), &error) < 0) {
        std::_Exit(8);
      }
    }
  }
  for (pa_simple* stream : streams) {
    // Drain waits until the written audio has been played before the stream is freed.
    pulse.drain(stream, &error);
    pulse.close(stream);
  }
  std::_Exit(0);
}

}  // namespace

std::expected<std::vector<ListedTarget>, std::string> list_capture_targets() {
  SckitTargetList list{};
  std::string error;
  // On failure, `record_error` has filled `error` with the library's text.
  if (!sckit_list_targets(&list, &record_error, &error)) return std::unexpected(error);
  std::vector<ListedTarget> targets;
  for (std::size_t i = 0; i < list.count; ++i) {
    // Strings are copied before the list is freed; a null name becomes "".
    targets.push_back({list.items[i].id, list.items[i].kind,
                       list.items[i].name != nullptr ? list.items[i].name : ""});
  }
  sckit_free_target_list(list.items, list.count);
  return targets;
}

std::optional<ListedTarget> wait_for_capture_target(std::uint32_t kind, const std::string& name,
                                                    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The do-while lists at least once, even with a zero timeout. A failed listing counts as "not
  // found yet", and tries are 100 ms apart.
  do {
    if (const auto targets = list_capture_targets()) {
      for (const auto& target : *targets) {
        if (target.kind == kind && target.name == name) return target;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

RecordedCapture::~RecordedCapture() {
  // `destroy()` nulls the context, so the destructor does not stop or destroy it a second time.
  if (context_ != nullptr) {
    sckit_stop_capture(context_);
    sckit_destroy_capture(context_);
  }
}

bool RecordedCapture::create(std::uint32_t kind, std::uint64_t id, std::uint32_t sample_rate,
                             std::uint32_t channels) {
  const SckitCaptureConfig config{sample_rate, channels, false, true};
  // `this` is the callbacks' user data, so the object must stay at this address until the capture
  // is destroyed. Callbacks may arrive on the capture's own threads.
  context_ = sckit_create_target_audio_capture(config, kind, id, &RecordedCapture::on_audio,
                                               &RecordedCapture::on_error, this);
  return context_ != nullptr;
}

bool RecordedCapture::start() {
  return sckit_start_capture(context_);
}

void RecordedCapture::stop() {
  sckit_stop_capture(context_);
}

void RecordedCapture::destroy() {
  sckit_destroy_capture(context_);
  context_ = nullptr;
}

void RecordedCapture::on_audio(void* user_data, const float* samples, std::uint32_t frames,
                               std::uint32_t channels, std::uint32_t sample_rate) {
  auto* self = static_cast<RecordedCapture*>(user_data);
  {
    std::lock_guard lock(self->mutex_);
    // Interleaved samples: frames times channels; for example, 480 frames of 2 channels give 960
    // floats. The `size_t` cast keeps the product from being computed in 32 bits.
    self->samples_.insert(self->samples_.end(), samples,
                          samples + static_cast<std::size_t>(frames) * channels);
    self->frames_ += frames;
    // The sets keep every channel count, rate and thread seen, so a test can check that they never
    // varied.
    self->channel_counts_.insert(channels);
    self->sample_rates_.insert(sample_rate);
    self->threads_.insert(std::this_thread::get_id());
  }
  // Notifies after the lock is released so woken waiters do not block on it at once.
  self->changed_.notify_all();
}

void RecordedCapture::on_error(void* user_data, const char* message) {
  auto* self = static_cast<RecordedCapture*>(user_data);
  {
    std::lock_guard lock(self->mutex_);
    self->errors_.emplace_back(message != nullptr ? message : "(null)");
  }
  self->changed_.notify_all();
}

bool RecordedCapture::wait_for_frames(std::size_t frames, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate guards against spurious wakeups. The result is false when the timeout passes
  // with fewer frames than asked, counted since the last `clear`.
  return changed_.wait_for(lock, timeout, [&] { return frames_ >= frames; });
}

bool RecordedCapture::wait_for_error(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return !errors_.empty(); });
}

std::vector<float> RecordedCapture::samples() const {
  std::lock_guard lock(mutex_);
  return samples_;
}

std::size_t RecordedCapture::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::vector<std::string> RecordedCapture::errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

std::set<std::uint32_t> RecordedCapture::channel_counts() const {
  std::lock_guard lock(mutex_);
  return channel_counts_;
}

std::set<std::uint32_t> RecordedCapture::sample_rates() const {
  std::lock_guard lock(mutex_);
  return sample_rates_;
}

std::set<std::thread::id> RecordedCapture::callback_threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void RecordedCapture::clear() {
  // Only the samples and the frame count are reset; errors, the rate and channel sets, and the
  // threads are kept.
  std::lock_guard lock(mutex_);
  samples_.clear();
  frames_ = 0;
}

std::unique_ptr<ChildProcess> start_tone_process(const ToneProcessOptions& options,
                                                 const std::string& working_dir) {
  std::string frequencies;
  for (const double f : options.frequencies) {
    if (!frequencies.empty()) frequencies += ",";
    // `to_string` writes six decimals (440 becomes "440.000000"), which `stod` reads back in the
    // child.
    frequencies += std::to_string(f);
  }
  // These go to `ChildProcess` as environment changes, so they replace any inherited values of the
  // same names.
  std::map<std::string, std::optional<std::string>> environment{
      {kToneProcess, "1"},
      {kToneName, options.application_name},
      {kToneFrequencies, frequencies},
      {kToneSeconds, std::to_string(options.seconds)},
      {kToneAmplitude, std::to_string(options.amplitude)},
      {kToneWindowTitle, options.window_title},
      {kToneStartFile, options.start_file},
  };
  // The running test executable's absolute path, which execve can use without a PATH search.
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  // The child's output files are named after the application name inside the working directory.
  return std::make_unique<ChildProcess>(std::vector<std::string>{program}, working_dir, environment,
                                        working_dir + "/tone-" + options.application_name + ".out",
                                        working_dir + "/tone-" + options.application_name + ".err");
}

bool run_tone_process_if_requested() {
  // `tone_process_main` never returns, so false comes back only in a process that was not started
  // as a tone process.
  if (env(kToneProcess).value_or("") == "1") tone_process_main();
  return false;
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // The old value is copied before setenv can overwrite it.
  if (const char* previous = std::getenv(name_.c_str())) previous_ = previous;
  setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  // Restores the previous value, or removes the variable if it was unset before.
  if (previous_) {
    setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace velarion::testing
