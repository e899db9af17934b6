// The choices and the window geometry remembered between runs, in an INI file in the user's
// configuration folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend/backend.hpp"
#include "dsp/fft.hpp"
#include "dsp/frequency_weighting.hpp"
#include "dsp/windows.hpp"
#include "io/take_files.hpp"

namespace velarion::app {

class RecorderApp;

// The window's size and, when known, its position (screen coordinates of the top-left corner
// of the client area).
struct WindowGeometry {
  int width = 0;
  int height = 0;
  std::optional<int> x;
  std::optional<int> y;

  bool operator==(const WindowGeometry&) const = default;
};

// What is remembered; an empty optional is something not remembered (or remembered wrongly),
// for which the program keeps its own default.
struct Settings {
  std::optional<backend::BackendChoice> backend;
  std::optional<std::string> device_id;
  std::optional<std::string> device_name;
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint16_t> channels;
  std::optional<std::uint64_t> fft_size;
  std::optional<std::uint64_t> fft_overlap_percent;
  std::optional<dsp::WindowKind> window_kind;
  std::optional<bool> spectrogram;
  std::optional<bool> peak_hold;
  // The spectrum's traces, averaging (with its time constant) and smoothing (1/N octave).
  std::optional<dsp::TraceMode> spectrum_traces;
  std::optional<dsp::Averaging> averaging;
  std::optional<float> time_constant_s;
  std::optional<std::uint8_t> smoothing;
  // The Bands view (0 off, 1 octaves, 3 third octaves) and its weighting.
  std::optional<std::uint8_t> bands;
  std::optional<dsp::FrequencyWeighting> band_weighting;
  std::optional<std::string> output_path;
  std::optional<io::SplitEvery> split;  // one of the "Split every" choices
  std::optional<WindowGeometry> window;

  bool operator==(const Settings&) const = default;
};

// Where the settings live: $XDG_CONFIG_HOME/velarion/settings.ini (else ~/.config/velarion/) on
// Linux, ~/Library/Application Support/Velarion/settings.ini on macOS. Empty when neither the
// configuration folder nor the home folder is known.
std::filesystem::path settings_path();

// A settings file read: what it held, with defaults for everything missing or wrong, and one
// line describing what was wrong (empty when nothing was).
struct LoadedSettings {
  Settings settings;
  std::string warning;
  // The file is there but could not be read (no permission, not a regular file, too large, not
  // text): it holds the user's choices, which the program could not see, so it is never written.
  bool unreadable = false;
};

// Reads the file. A missing file is a first run: defaults, no warning. An unreadable or corrupt
// file, an unknown key or an out-of-range value gives defaults for what is wrong and a warning.
LoadedSettings load_settings(const std::filesystem::path& path);
// The same rules applied to the text of a file.
LoadedSettings parse_settings(std::string_view text);

// The file's text for these settings.
std::string format_settings(const Settings& settings);

// The steps of an atomic replacement that tests replace: the rename that publishes the new
// file (a rename that never happens stands for a crash just before it).
struct FileReplaceSteps {
  std::function<int(const char* from, const char* to)> rename;
};
FileReplaceSteps default_file_replace_steps();

// The file a save replaces: `path` itself, or where the chain of symbolic links that `path`
// is leads (relative links resolved from their own folder).
std::filesystem::path settings_write_target(const std::filesystem::path& path);

// Writes the settings to a temporary file beside the file `path` names (through any symbolic
// link, which stays as it is), flushes it to the disk and renames it over that file, creating
// the folder first: a reader sees the old file or the new one, never a part of either.
std::expected<void, std::string> save_settings(
    const std::filesystem::path& path, const Settings& settings,
    const FileReplaceSteps& steps = default_file_replace_steps());

// What the application's choices are now; `window` is the window's geometry, if any. While a
// remembered device is awaited, it (with its rate and channels) is the device choice.
Settings capture_settings(const RecorderApp& app, std::optional<WindowGeometry> window);

// Applies remembered choices to a freshly made application. A remembered device that is absent
// leaves the default device selected and is awaited (RecorderApp::awaited_device): it stays
// the remembered choice and is selected when it appears; a rate or channel count the device
// does not offer leaves the device's default. Returns a line describing what could not be
// applied (empty when everything was).
std::string apply_settings(const Settings& settings, RecorderApp& app);

// A monitor's work area in screen coordinates.
struct ScreenArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The window's first size: `preferred` shrunk to fit inside `work_area` less `margin` on every
// side (never below a usable minimum).
WindowGeometry fit_window(int preferred_width, int preferred_height, const ScreenArea& work_area,
                          int margin);

// A remembered geometry made to fit the monitors connected now: the position is dropped when
// the window's title bar would lie on none of them, and the size is shrunk to the work area of
// the monitor it lands on (or of `primary` when the position was dropped).
WindowGeometry place_remembered_window(const WindowGeometry& remembered,
                                       std::span<const ScreenArea> work_areas,
                                       const ScreenArea& primary, int margin);

// Saves the settings when they change, at most once a second, and on request (at exit).
class SettingsKeeper {
 public:
  using Clock = std::chrono::steady_clock;
  // Not `writable` (a file there that could not be read): nothing is ever written, the choices
  // live for the session only.
  SettingsKeeper(std::filesystem::path path, Settings saved,
                 FileReplaceSteps steps = default_file_replace_steps(), bool writable = true);

  // Called regularly with the current settings: writes them when they differ from what was
  // last written and the last write is at least a second old. A failed write is reported once
  // on standard error and tried again later.
  void update(const Settings& now, Clock::time_point at);
  // Writes the settings if they differ from what was last written (at exit).
  void flush(const Settings& now);
  const Settings& saved() const { return saved_; }

 private:
  void write(const Settings& now, Clock::time_point at);

  std::filesystem::path path_;
  Settings saved_;
  FileReplaceSteps steps_;
  std::optional<Clock::time_point> last_write_;
  bool failure_reported_ = false;
  bool writable_ = true;
};

}  // namespace velarion::app
