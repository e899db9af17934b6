/*
 * Tests drive RecorderApp's control panel through ScriptedWidgets, which records every widget a
 * draw produces and feeds that draw the clicks, key presses and typed text a test queues first.
 * Each test builds an app over a fake backend whose shared script holds the device list, counts
 * the backends created, records started streams and accepts pushed audio. Assertions read the
 * drawn widgets (kind, text, id, enabled, selected, combo entries) and the app's public state.
 * Later tests swap in a scripted folder chooser, a disk-free function and a clock to check folder
 * choice, split takes with markers, disk warnings and how often the disk is asked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/recorder_app.hpp"
#include "fake_backend.hpp"
#include "scripted_widgets.hpp"
#include "take/outcome_text.hpp"
#include "temp_dir.hpp"

namespace velarion::app {
namespace {

using testing::fake_device;
using testing::FakeBackend;
using testing::FakeBackendScript;
using testing::ScriptedWidgets;

// Each test gets a fresh script and its own temporary folder, so device lists, counters and
// written takes never leak between tests.
class ControlPanelTest : public ::testing::Test {
 protected:
  // The app creates its first backend while it is constructed (backends_created is 1 right after
  // this), so a test must fill script->devices before calling make_app.
  RecorderApp make_app() { return RecorderApp(testing::fake_backend_factory(script)); }

  // Draws one frame, clicking what `setup` asks for.
  template <typename Setup>
  ScriptedWidgets frame(RecorderApp& app, Setup setup) {
    // A fresh recorder per frame: the inputs queued by `setup` belong to this one draw, and the
    // returned widgets show what that same frame drew after handling them.
    ScriptedWidgets ui;
    setup(ui);
    app.draw_controls(ui);
    return ui;
  }
  // A frame with no input, used to read the state that earlier clicks left behind.
  ScriptedWidgets frame(RecorderApp& app) {
    return frame(app, [](ScriptedWidgets&) {});
  }

  // Shared with the fake backend factory, so the test can edit devices after building the fixture
  // and read the backend's counters afterwards.
  std::shared_ptr<FakeBackendScript> script = std::make_shared<FakeBackendScript>();
  testing::TempDir dir;
};

// Flattens the drawn widgets to "kind:text#id" strings, leaving out the text part when it is empty
// and the id part when it is empty; a combo showing "Mic" with id device_combo becomes
// "combo:Mic#device_combo", a row start becomes "row". Combo entries and their closing markers are
// skipped so layout checks do not depend on list contents, which entries_of checks separately.
std::vector<std::string> kinds_and_texts(const ScriptedWidgets& ui) {
  std::vector<std::string> out;
  for (const auto& w : ui.drawn) {
    if (w.kind == "entry" || w.kind == "end_combo") continue;
    out.push_back(w.kind + (w.text.empty() ? "" : ":" + w.text) + (w.id.empty() ? "" : "#" + w.id));
  }
  return out;
}

// Where the default name goes from the tests' writable working folder.
std::string planned_default_path() {
  // Built from the process's current folder at call time, so it matches the label only while the
  // test has not changed directories.
  return (std::filesystem::current_path() / "recorded_rf64_auto.wav").string();
}

// With an empty device list the panel stops after the folder and backend rows: no device, format,
// analysis, recording or status rows follow the notice.
TEST_F(ControlPanelTest, WithoutDevicesStopsAfterTheNotice) {
  auto app = make_app();
  const auto ui = frame(app);
  const std::vector<std::string> expected{
      "heading:Velarion",
      "row",
      "label:Folder:",
      "text_edit#output_folder",
      "button:Folder\u2026",
      "label:File:",
      "text_edit:recorded_rf64_auto.wav#output_path",
      "end_row",
      "separator",
      "row",
      "label:Backend:",
      "combo:Audio input#backend_combo",
      "button:Refresh Devices",
      "end_row",
      "separator",
      "label:No devices available.",
  };
  EXPECT_EQ(kinds_and_texts(ui), expected);
  // The backend can still be switched with no devices: both choices are offered.
  EXPECT_EQ(ui.entries_of("backend_combo"),
            (std::vector<std::string>{"Audio input", "Screen & app audio"}));
}

// Two devices and no clicks show the full layout in draw order; Mic's lists start at 44100 Hz and
// 1 channel, yet the panel shows 48000 Hz and 2.
TEST_F(ControlPanelTest, DrawsEveryRowInOrderWithTheDefaults) {
  script->devices = {fake_device("d0", "Mic", {44100, 48000}, {1, 2}),
                     fake_device("d1", "Line", {}, {})};
  auto app = make_app();
  const auto ui = frame(app);
  const std::vector<std::string> expected{
      "heading:Velarion",
      "row",
      "label:Folder:",
      "text_edit#output_folder",
      "button:Folder\u2026",
      "label:File:",
      "text_edit:recorded_rf64_auto.wav#output_path",
      "end_row",
      "separator",
      "row",
      "label:Backend:",
      "combo:Audio input#backend_combo",
      "button:Refresh Devices",
      "end_row",
      "separator",
      "row",
      "label:Device:",
      "combo:Mic#device_combo",
      "end_row",
      "row",
      "label:Sample Rate:",
      "combo:48000 Hz#sample_rate_combo",
      "end_row",
      "row",
      "label:Channels:",
      "combo:2#channels_combo",
      "end_row",
      "row",
      "label:FFT Size:",
      "combo:4096#fft_size_combo",
      "label:Overlap:",
      "combo:75%#fft_overlap_combo",
      "label:Window:",
      "combo:Hann#window_combo",
      "checkbox:Peak Hold",
      "end_row",
      "row",
      "checkbox:Enable Spectrogram",
      "checkbox:Freeze",
      "label:Channels:",
      "combo:Mix#traces_combo",
      "label:Averaging:",
      "combo:Off#averaging_combo",
      "label:Smoothing:",
      "combo:Off#smoothing_combo",
      "label:Bands:",
      "combo:Off#bands_combo",
      "button:Reset",
      "button:Export",
      "end_row",
      "separator",
      "row",
      "button:Start Recording",
      "button:Stop Recording",
      "button:Marker",
      "label:Split every:",
      "combo:Off#split_combo",
      "end_row",
      "separator",
      "row",
      "label:Status: Idle",
      "label:Takes go to: " + planned_default_path(),
      "end_row",
      "progress:Input Peak: 0.000 (-inf dBFS)",
      "meters",
      "row",
      "label:Dropped Samples: 0",
      "label:Lost at source: 0.00 s",
      "label:Loudness: M --  S --  I -- LUFS  LRA -- LU  TP -- dBTP",
      "end_row",
  };
  EXPECT_EQ(kinds_and_texts(ui), expected);
  EXPECT_EQ(ui.entries_of("device_combo"), (std::vector<std::string>{"Mic", "Line"}));
  EXPECT_EQ(ui.entries_of("sample_rate_combo"), (std::vector<std::string>{"44100 Hz", "48000 Hz"}));
  EXPECT_EQ(ui.entries_of("channels_combo"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(ui.entries_of("fft_size_combo"),
            (std::vector<std::string>{"1024", "2048", "4096", "8192", "16384"}));
  EXPECT_EQ(ui.entries_of("fft_overlap_combo"),
            (std::vector<std::string>{"0%", "50%", "75%", "87%"}));
  EXPECT_EQ(ui.entries_of("window_combo"),
            (std::vector<std::string>{"Rectangular", "Hann", "Hamming", "Blackman",
                                      "Blackman-Harris", "Kaiser"}));
  EXPECT_EQ(ui.entries_of("split_combo"),
            (std::vector<std::string>{"Off", "15 min", "30 min", "1 h", "2 GiB"}));
  // Idle: only Start is usable among the recording buttons; the tooltips carry the key hints
  // checked below.
  EXPECT_TRUE(ui.find("button", "Start Recording")->enabled);
  EXPECT_FALSE(ui.find("button", "Stop Recording")->enabled);
  EXPECT_FALSE(ui.find("button", "Marker")->enabled);
  EXPECT_NE(ui.find("button", "Start Recording")->tooltip.find("(R,"), std::string::npos);
  EXPECT_NE(ui.find("button", "Stop Recording")->tooltip.find("(R,"), std::string::npos);
  EXPECT_NE(ui.find("button", "Marker")->tooltip.find("(M,"), std::string::npos);
  EXPECT_TRUE(ui.find("button", "Refresh Devices")->enabled);
  EXPECT_TRUE(ui.find("checkbox", "Enable Spectrogram")->selected);
  EXPECT_FALSE(ui.find("checkbox", "Peak Hold")->selected);
  EXPECT_FALSE(ui.find("checkbox", "Freeze")->selected);
  // A zero peak does not raise the meter's alarm.
  EXPECT_FALSE(ui.find("progress", "Input Peak: 0.000 (-inf dBFS)")->alarm);
}

// A device reporting no rates and no channel counts shows "N/A" and offers no entries to click.
TEST_F(ControlPanelTest, EmptyRateAndChannelListsShowNotAvailable) {
  script->devices = {fake_device("d0", "Odd", {}, {})};
  auto app = make_app();
  const auto ui = frame(app);
  EXPECT_EQ(ui.find_combo("sample_rate_combo")->text, "N/A");
  EXPECT_TRUE(ui.entries_of("sample_rate_combo").empty());
  EXPECT_EQ(ui.find_combo("channels_combo")->text, "N/A");
}

struct PeakCase {
  std::uint32_t peak_milli;
  float fraction;
  const char* text;
};

// Makes gtest print a case by its expected label in failure messages.
void PrintTo(const PeakCase& c, std::ostream* out) {
  *out << c.text;
}

class PeakMeterTest : public ControlPanelTest, public ::testing::WithParamInterface<PeakCase> {};

TEST_P(PeakMeterTest, ShowsClampedFillAndUnclampedText) {
  script->devices = {fake_device("d0", "Mic")};
  auto app = make_app();
  // Stored before the frame so the draw reads this peak.
  app.stats.peak_milli->store(GetParam().peak_milli);
  const auto ui = frame(app);
  // Found by its exact label, so a wrong text fails here before the fill is compared.
  const auto* bar = ui.find("progress", GetParam().text);
  ASSERT_NE(bar, nullptr);
  EXPECT_FLOAT_EQ(bar->fraction, GetParam().fraction);
}

INSTANTIATE_TEST_SUITE_P(Levels, PeakMeterTest,
                         ::testing::Values(PeakCase{250, 0.25F, "Input Peak: 0.250 (-12.0 dBFS)"},
                                           PeakCase{1500, 1.0F, "Input Peak: 1.500 (3.5 dBFS)"},
                                           PeakCase{0, 0.0F, "Input Peak: 0.000 (-inf dBFS)"},
                                           PeakCase{1000, 1.0F, "Input Peak: 1.000 (0.0 dBFS)"}),
                         [](const ::testing::TestParamInfo<PeakCase>& info) {
                           // Gives each case a readable, distinct name such as "Milli1500"; the
                           // four peak values differ, so the names do too.
                           return "Milli" + std::to_string(info.param.peak_milli);
                         });

TEST_F(ControlPanelTest, ShowsDroppedSamplesWithoutGrouping) {
  script->devices = {fake_device("d0", "Mic")};
  auto app = make_app();
  // A seven-digit count checks that the label prints the number with no thousands separators.
  app.stats.dropped_samples->store(1234567);
  EXPECT_TRUE(frame(app).has_text("Dropped Samples: 1234567"));
}

// A device clicked (also the one already selected) starts on its own format again, not on
// its lists' first entries.
TEST_F(ControlPanelTest, ClickingADeviceSelectsItsDefaultRateAndChannels) {
  // Mic's last two arguments give it a default of 44100 Hz and mono; Line has lists but no default
  // of its own.
  script->devices = {fake_device("d0", "Mic", {8000, 44100, 48000}, {1, 2}, false, 44100, 1),
                     fake_device("d1", "Line", {8000, 48000, 96000}, {1, 2, 4})};
  auto app = make_app();
  // Indices set away from Mic's defaults, so a reset is visible even though device 0 is already
  // the selection being clicked.
  app.selected_sample_rate = 2;
  app.selected_channels = 1;
  frame(app, [](ScriptedWidgets& ui) { ui.click_entry("device_combo", "Mic"); });
  EXPECT_EQ(app.selected_device, 0U);
  // Index 1 of {8000, 44100, 48000} is 44100; channel index 0 of {1, 2} is mono.
  EXPECT_EQ(app.selected_sample_rate, 1U);  // its own 44100 Hz
  EXPECT_EQ(app.selected_channels, 0U);     // its own mono

  frame(app, [](ScriptedWidgets& ui) { ui.click_entry("device_combo", "Line"); });
  EXPECT_EQ(app.selected_device, 1U);
  EXPECT_EQ(app.selected_sample_rate, 1U);  // no default of its own: 48000 Hz
  EXPECT_EQ(app.selected_channels, 1U);     // and 2 channels
  // The following frame shows the combos following the new indices.
  const auto next = frame(app);
  EXPECT_EQ(next.find_combo("sample_rate_combo")->text, "48000 Hz");
  EXPECT_EQ(next.find_combo("channels_combo")->text, "2");
}

// Entries are told apart by position: the second of two same-named devices can be chosen.
TEST_F(ControlPanelTest, TheSecondOfTwoSameNamedDevicesCanBeChosen) {
  // Two devices share a name but differ in format, so the shown rate reveals which one the app
  // took.
  script->devices = {fake_device("d0", "Twin", {44100}, {1}),
                     fake_device("d1", "Twin", {96000}, {2})};
  auto app = make_app();
  // Clicked by position, since a click by name could not tell the twins apart.
  frame(app, [](ScriptedWidgets& ui) { ui.click_entry_at("device_combo", 1); });
  EXPECT_EQ(app.selected_device, 1U);
  const auto ui = frame(app);
  EXPECT_EQ(ui.find_combo("sample_rate_combo")->text, "96000 Hz");
  std::vector<bool> selected;
  // Only entries of the device combo count; the selected flags show the highlight follows the
  // index, not the first matching name.
  for (const auto& w : ui.drawn) {
    if (w.kind == "entry" && w.id == "device_combo") selected.push_back(w.selected);
  }
  EXPECT_EQ(selected, (std::vector<bool>{false, true}));
}

// The index 5 is past the two devices and the rate index 3 is past device 0's one rate.
TEST_F(ControlPanelTest, IndexBeyondTheListShowsLastDeviceThenBecomesZero) {
  script->devices = {fake_device("d0", "Mic", {8000}, {1}),
                     fake_device("d1", "Line", {96000}, {2})};
  auto app = make_app();
  app.selected_device = 5;
  app.selected_sample_rate = 3;
  const auto ui = frame(app);
  // In that frame the combo text shows the last device while the stored index drops to 0, and the
  // rate index falls back to 0, so the rate combo already shows device 0's 8000 Hz.
  EXPECT_EQ(ui.find_combo("device_combo")->text, "Line");
  EXPECT_EQ(app.selected_device, 0U);
  EXPECT_EQ(app.selected_sample_rate, 0U);
  EXPECT_EQ(ui.find_combo("sample_rate_combo")->text, "8000 Hz");
}

// Rate and channel choices are stored as list indices, while FFT size, overlap and window are
// stored as the values themselves.
TEST_F(ControlPanelTest, ChoosingEntriesStoresTheirValues) {
  script->devices = {fake_device("d0", "Mic", {44100, 48000}, {1, 2})};
  auto app = make_app();
  frame(app, [](ScriptedWidgets& ui) {
    ui.click_entry("sample_rate_combo", "48000 Hz");
    ui.click_entry("channels_combo", "2");
    ui.click_entry("fft_size_combo", "16384");
    ui.click_entry("fft_overlap_combo", "87%");
    ui.click_entry("window_combo", "Blackman-Harris");
  });
  EXPECT_EQ(app.selected_sample_rate, 1U);
  EXPECT_EQ(app.selected_channels, 1U);
  EXPECT_EQ(app.fft_size, 16384U);
  EXPECT_EQ(app.fft_overlap_percent, 87U);
  EXPECT_EQ(app.window_kind, dsp::WindowKind::BlackmanHarris);
  const auto ui = frame(app);
  EXPECT_EQ(ui.find_combo("fft_overlap_combo")->text, "87%");
  EXPECT_EQ(ui.find_combo("window_combo")->text, "Blackman-Harris");
}

// One backend exists after construction; switching to another backend while idle builds a new one
// and reports the refresh.
TEST_F(ControlPanelTest, ChangingBackendWhileIdleRefreshes) {
  script->devices = {fake_device("d0", "Mic")};
  auto app = make_app();
  ASSERT_EQ(script->backends_created, 1);
  frame(app, [](ScriptedWidgets& ui) { ui.click_entry("backend_combo", "Screen & app audio"); });
  EXPECT_EQ(app.backend_choice, backend::BackendChoice::ScreenCaptureKit);
  EXPECT_EQ(script->backends_created, 2);
  EXPECT_EQ(app.status, "Device list refreshed");
  // Choosing the same backend again does not refresh.
  frame(app, [](ScriptedWidgets& ui) { ui.click_entry("backend_combo", "Screen & app audio"); });
  EXPECT_EQ(script->backends_created, 2);
  // The button refreshes even when the backend is unchanged.
  frame(app, [](ScriptedWidgets& ui) { ui.click_button("Refresh Devices"); });
  EXPECT_EQ(script->backends_created, 3);
}

TEST_F(ControlPanelTest, WhileRecordingTheChoicesOfTheTakeAreDisabledAndKeepItsValues) {
  script->devices = {fake_device("d0", "Mic", {44100, 48000}, {1, 2}),
                     fake_device("d1", "Line", {44100, 96000}, {1, 2})};
  auto app = make_app();
  app.output_path = dir.file("rec.wav");
  // Started by a click so the frame handles it; status must say recording before the rest of the
  // test means anything.
  auto ui = frame(app, [](ScriptedWidgets& u) { u.click_button("Start Recording"); });
  ASSERT_EQ(app.status, "Recording...");
  // Read after the start, since starting may rewrite output_path (later tests show a numbered name
  // replacing it).
  const std::string take_path = app.output_path;
  // The frame in which the start succeeded already offers Stop.
  EXPECT_TRUE(ui.find("button", "Stop Recording")->enabled);

  // Every change a take's identity depends on is tried in one frame; all must be ignored while
  // recording.
  ui = frame(app, [&](ScriptedWidgets& u) {
    u.click_entry("backend_combo", "Screen & app audio");
    u.click_entry("device_combo", "Line");
    u.click_entry("sample_rate_combo", "44100 Hz");
    u.click_entry("channels_combo", "1");
    u.type_text("output_path", dir.file("other.wav"));
    u.click_button("Refresh Devices");
    u.click_button("Start Recording");
  });
  // A disabled combo never opens, so an empty entry list also shows the clicks could not land.
  for (const char* id : {"backend_combo", "device_combo", "sample_rate_combo", "channels_combo"}) {
    ASSERT_NE(ui.find_combo(id), nullptr) << id;
    EXPECT_FALSE(ui.find_combo(id)->enabled) << id;
    EXPECT_TRUE(ui.entries_of(id).empty()) << id;  // a disabled combo never opens
  }
  // Analysis choices stay usable because a running take picks them up, as the next test shows.
  for (const char* id : {"fft_size_combo", "fft_overlap_combo", "window_combo"}) {
    EXPECT_TRUE(ui.find_combo(id)->enabled) << id;
  }
  // Found by the take's path, so the field still shows the take's file.
  const auto* output = ui.find("text_edit", take_path);
  ASSERT_NE(output, nullptr);
  EXPECT_FALSE(output->enabled);
  EXPECT_FALSE(ui.find("button", "Refresh Devices")->enabled);
  EXPECT_FALSE(ui.find("button", "Start Recording")->enabled);
  // The window still names the take: its backend, device, format and file.
  EXPECT_EQ(app.backend_choice, backend::BackendChoice::DeviceInput);
  EXPECT_EQ(ui.find_combo("device_combo")->text, "Mic");
  EXPECT_EQ(ui.find_combo("sample_rate_combo")->text, "48000 Hz");
  EXPECT_EQ(ui.find_combo("channels_combo")->text, "2");
  EXPECT_EQ(app.output_path, take_path);
  // No refresh and no second start happened during the take.
  EXPECT_EQ(script->backends_created, 1);
  EXPECT_EQ(script->started.size(), 1U);

  frame(app, [](ScriptedWidgets& u) { u.click_button("Stop Recording"); });
  // The fake backend delivered no audio, yet stopping still saves the file and reports the empty
  // source.
  EXPECT_EQ(app.status, "Stopped. Saved WAV file. No audio arrived from the source.");
  EXPECT_TRUE(std::filesystem::exists(take_path));
  // After the stop the same kind of clicks take effect again.
  ui = frame(app, [&](ScriptedWidgets& u) {
    u.click_entry("device_combo", "Line");
    u.type_text("output_path", dir.file("other.wav"));
  });
  EXPECT_TRUE(ui.find_combo("device_combo")->enabled);
  // The drawn field keeps the text it had when drawn; the typed name reaches output_path.
  EXPECT_TRUE(ui.find("text_edit", take_path)->enabled);
  EXPECT_EQ(app.selected_device, 1U);
  EXPECT_EQ(app.output_path, dir.file("other.wav"));
  EXPECT_TRUE(frame(app).find("button", "Refresh Devices")->enabled);
}

// Analysis settings sit behind a mutex with a generation counter that rises each time new settings
// are published.
TEST_F(ControlPanelTest, AnalysisChoicesReachTheRunningTakeAndTheNextOne) {
  script->devices = {fake_device("d0", "Mic", {48000}, {1})};
  auto app = make_app();
  app.output_path = dir.file("live.wav");
  const std::uint64_t before = app.analysis->generation.load();
  frame(app, [](ScriptedWidgets& u) { u.click_button("Start Recording"); });
  ASSERT_EQ(app.status, "Recording...");
  // The take starts on what the panel shows.
  {
    std::lock_guard lock(app.analysis->mutex);
    // The second figure equals the size less the overlap: 4096 at 75% gives 4096 − 3072 = 1024.
    EXPECT_EQ(app.analysis->value, (io::AnalysisSettings{4096, 1024, dsp::WindowKind::Hann}));
  }
  const std::uint64_t started = app.analysis->generation.load();
  EXPECT_GT(started, before);

  // Redrawing what is shown changes nothing.
  frame(app);
  // Only a change publishes; a plain redraw leaves the generation alone.
  EXPECT_EQ(app.analysis->generation.load(), started);

  frame(app, [](ScriptedWidgets& u) {
    u.click_entry("fft_size_combo", "1024");
    u.click_entry("fft_overlap_combo", "50%");
    u.click_entry("window_combo", "Blackman-Harris");
  });
  EXPECT_GT(app.analysis->generation.load(), started);
  {
    std::lock_guard lock(app.analysis->mutex);
    // 1024 at 50% gives 512, and the window follows the click during the take.
    EXPECT_EQ(app.analysis->value,
              (io::AnalysisSettings{1024, 512, dsp::WindowKind::BlackmanHarris}));
  }
  frame(app, [](ScriptedWidgets& u) { u.click_button("Stop Recording"); });
  EXPECT_EQ(app.status, "Stopped. Saved WAV file. No audio arrived from the source.");
}

// Two rows are planted so emptying is visible; the checkbox is clicked by its label.
TEST_F(ControlPanelTest, TurningTheSpectrogramOffEmptiesRowsAtOnce) {
  script->devices = {fake_device("d0", "Mic")};
  auto app = make_app();
  app.spectrogram->value = {{1.0F}, {2.0F}};
  frame(app, [](ScriptedWidgets& ui) { ui.click_button("Enable Spectrogram"); });
  EXPECT_FALSE(app.spectrogram_enabled->load());
  // The rows go in the same frame that turns the spectrogram off, and turning it back on does not
  // bring them back.
  EXPECT_TRUE(app.spectrogram->value.empty());
  frame(app, [](ScriptedWidgets& ui) { ui.click_button("Enable Spectrogram"); });
  EXPECT_TRUE(app.spectrogram_enabled->load());
  EXPECT_TRUE(app.spectrogram->value.empty());
}

}  // namespace
}  // namespace velarion::app

namespace velarion::app {
namespace {

// Answers the window's folder requests as the test says.
struct ScriptedChooser : FolderChooser {
  // Every request the window makes, as (title, folder), kept by the test.
  std::vector<std::pair<std::string, std::string>>* opened;
  // The test-owned answer; poll hands it over once and leaves it empty.
  std::optional<FolderChoice>* answer;
  // True from an accepted open until poll delivers an answer.
  bool open_now = false;
  ScriptedChooser(std::vector<std::pair<std::string, std::string>>* o,
                  std::optional<FolderChoice>* a)
      : opened(o), answer(a) {}
  // Refuses a second open while one is showing, like a single desktop dialog.
  bool open(const std::string& title, const std::string& folder) override {
    if (open_now) return false;
    opened->emplace_back(title, folder);
    open_now = true;
    return true;
  }
  // Nothing arrives until a dialog is open and the test has set an answer; then the dialog closes
  // and the answer is moved out, so it is delivered exactly once.
  std::optional<FolderChoice> poll() override {
    if (!open_now || !answer->has_value()) return std::nullopt;
    open_now = false;
    return std::exchange(*answer, std::nullopt);
  }
  bool is_open() const override { return open_now; }
};

// First drawn widget of `kind` whose text starts with `prefix`, for labels and buttons whose full
// text carries a suffix or an ellipsis; null when none matches.
const testing::DrawnWidget* find_drawn(const ScriptedWidgets& ui, std::string_view kind,
                                       std::string_view prefix) {
  for (const auto& w : ui.drawn) {
    if (w.kind == kind && w.text.starts_with(prefix)) return &w;
  }
  return nullptr;
}

TEST_F(ControlPanelTest, TheChosenFolderIsWhereTheTakeGoesAndTheFullPathIsShown) {
  script->devices = {fake_device("d0", "Mic", {48000}, {2})};
  auto app = make_app();
  std::vector<std::pair<std::string, std::string>> opened;
  std::optional<FolderChoice> answer;
  app.folder_chooser = std::make_unique<ScriptedChooser>(&opened, &answer);
  // A bare file name, so the take's folder comes from output_folder alone.
  app.output_path = "show.wav";

  frame(app, [](ScriptedWidgets& ui) { ui.click_button("Folder\u2026"); });
  ASSERT_EQ(opened.size(), 1U);
  EXPECT_EQ(opened[0].second, std::filesystem::current_path().string())
      << "the chooser opens where the take would go now";
  // While the desktop's dialog is open, the button waits for it.
  const auto waiting = frame(app);
  const auto* button = find_drawn(waiting, "button", "Folder");
  ASSERT_NE(button, nullptr);
  EXPECT_FALSE(button->enabled);

  // The folder must exist before the take starts in it.
  const std::string chosen = (dir.path() / "shows").string();
  std::filesystem::create_directories(chosen);
  answer = FolderChoice{FolderChoice::Kind::Chosen, chosen, {}};
  // The chooser's answer is collected by poll_recording, not by drawing.
  app.poll_recording();
  EXPECT_EQ(app.output_folder, chosen);
  const auto shown = frame(app);
  EXPECT_NE(find_drawn(shown, "label", "Takes go to: " + chosen + "/show.wav"), nullptr);

  // Two takes: the second gets a numbered name in the same folder, and the name field shows
  // that name alone.
  for (int take = 0; take < 2; ++take) {
    app.start_recording();
    ASSERT_TRUE(app.is_recording) << app.status;
    app.stop_recording();
  }
  EXPECT_TRUE(std::filesystem::exists(chosen + "/show.wav"));
  EXPECT_TRUE(std::filesystem::exists(chosen + "/show-2.wav"));
  EXPECT_EQ(app.output_path, "show-2.wav");
  // The name in the field is taken now: the row says the next take gets a numbered one.
  const auto after = frame(app);
  EXPECT_NE(
      find_drawn(after, "label",
                 "Takes go to: " + chosen + "/show-2.wav (taken: the take gets a numbered name)"),
      nullptr);
}

// No devices are needed: the folder chooser works apart from recording.
TEST_F(ControlPanelTest, AChooserThatCannotBeShownSaysSoAndTheFolderStays) {
  auto app = make_app();
  std::vector<std::pair<std::string, std::string>> opened;
  std::optional<FolderChoice> answer;
  app.folder_chooser = std::make_unique<ScriptedChooser>(&opened, &answer);
  app.output_folder = "/srv/takes";
  app.choose_output_folder();
  ASSERT_EQ(opened.size(), 1U);
  EXPECT_EQ(opened[0].second, "/srv/takes");
  // A failure carries a reason that goes into the status, and the folder stays as it was.
  answer = FolderChoice{FolderChoice::Kind::Failed, {}, "no folder chooser (no session bus)"};
  app.poll_recording();
  EXPECT_EQ(app.output_folder, "/srv/takes");
  EXPECT_EQ(app.status,
            "Cannot show a folder chooser: no folder chooser (no session bus). Type the folder "
            "instead.");
  // A cancel changes nothing and says nothing.
  app.status = "Idle";
  app.choose_output_folder();
  answer = FolderChoice{FolderChoice::Kind::Cancelled, {}, {}};
  app.poll_recording();
  EXPECT_EQ(app.output_folder, "/srv/takes");
  EXPECT_EQ(app.status, "Idle");
}

// True when some drawn label begins with `prefix`, for lines whose tail depends on the run.
bool label_starting(const ScriptedWidgets& ui, const std::string& prefix) {
  return std::any_of(ui.drawn.begin(), ui.drawn.end(), [&](const testing::DrawnWidget& w) {
    return w.kind == "label" && w.text.starts_with(prefix);
  });
}

TEST_F(ControlPanelTest, KeysStartMarkAndStopASplitTakeUnlessATextFieldHasTheKeyboard) {
  script->devices = {fake_device("d0", "Mic", {48000}, {2})};
  auto app = make_app();
  app.output_path = dir.file("keys.wav");
  frame(app, [](ScriptedWidgets& u) { u.click_entry("split_combo", "15 min"); });
  // "15 min" is stored as 15 × 60 × 1000 = 900000 ms.
  EXPECT_EQ(app.split_every, (io::SplitEvery{io::SplitEvery::Kind::Milliseconds, 900'000}));
  // One-second segments let 1.5 s of audio cross a split.
  app.split_every = {io::SplitEvery::Kind::Milliseconds, 1'000};  // one second, for the test

  // Typed into the output field, R is a letter of the name, not Start.
  frame(app, [](ScriptedWidgets& u) {
    // With a text field holding the keyboard, R is typed into it and does not start a take.
    u.focus_text_field(true);
    u.press_key('R');
  });
  EXPECT_FALSE(app.is_recording);
  auto ui = frame(app, [](ScriptedWidgets& u) { u.press_key('R'); });
  ASSERT_TRUE(app.is_recording) << app.status;
  EXPECT_TRUE(ui.find("button", "Marker")->enabled);
  // The split interval is fixed for the running take.
  EXPECT_EQ(ui.find_combo("split_combo")->enabled, false);

  // 1.5 s of audio, then a marker: it lands past the first second, in the second segment.
  ASSERT_EQ(script->push(std::vector<float>(48'000 * 3, 0.25F)), 0u);
  frame(app, [](ScriptedWidgets& u) { u.press_key('M'); });
  // The marker is recorded by the take's worker thread, so the test waits up to ten seconds for it
  // to appear.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (app.take_markers().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ui = frame(app);
  ASSERT_EQ(app.take_markers().size(), 1u);
  EXPECT_EQ(app.take_markers()[0].name, "Marker 1");
  // Segment 1 is the second one: 1.5 s is past the one-second split.
  EXPECT_EQ(app.take_markers()[0].segment, 1u);
  // Where the key was pressed, less what the worker took to see it (a busy machine's delay).
  EXPECT_NEAR(app.take_markers()[0].seconds, 1.5, 0.25);
  // The marker's time is shown truncated to whole seconds: 1.5 s reads 0:01.
  EXPECT_TRUE(label_starting(ui, "Markers: Marker 1 at 0:01."));

  frame(app, [](ScriptedWidgets& u) { u.press_key('R'); });
  ASSERT_FALSE(app.is_recording);
  ASSERT_TRUE(app.last_take.has_value());
  ASSERT_EQ(app.last_take->files.size(), 2u);
  // Segments get numbered names from the field's name: keys.wav gives keys-001.wav and
  // keys-002.wav.
  EXPECT_EQ(app.last_take->files[0], dir.file("keys-001.wav"));
  EXPECT_EQ(app.last_take->frames, 72'000u);
  // The field keeps the name the segments come from.
  EXPECT_EQ(app.output_path, dir.file("keys.wav"));
  ui = frame(app);
  // 576 is the start of the size: 72000 frames × 2 channels × 4 bytes = 576000 bytes; only the
  // prefix is compared, so the unit is not fixed here.
  EXPECT_TRUE(label_starting(ui, "Last take: 2 segments, " + dir.file("keys-001.wav") +
                                     ", keys-002.wav \u2014 1.5 s, 48000 Hz, 2 ch, 576."))
      << take::last_take_line(*app.last_take);
  EXPECT_TRUE(ui.has_text(take::last_take_line(*app.last_take)));
  EXPECT_NE(take::last_take_line(*app.last_take).find(", 1 marker"), std::string::npos);
  EXPECT_TRUE(label_starting(ui, "Markers: Marker 1 at 0:01."));
}

// The widgets of the row that holds the status, from the status label to its end.
std::vector<std::string> status_row(const ScriptedWidgets& ui) {
  // Starts at the status label and runs through the first end_row after it; with no end_row it
  // runs to the end of the frame.
  const auto all = kinds_and_texts(ui);
  const auto first = std::ranges::find_if(
      all, [](const std::string& w) { return w.starts_with("label:Status: "); });
  if (first == all.end()) return {};
  const auto end = std::find(first, all.end(), std::string("end_row"));
  std::vector<std::string> row(first, end == all.end() ? end : end + 1);
  // The warning row, when there is one, follows the row at once.
  if (end != all.end() && end + 1 != all.end() && (end + 1)->starts_with("warning:")) {
    row.push_back(*(end + 1));
  }
  return row;
}

// Each case starts a fresh take, feeds 1.5 s, then checks the row after the time and size; 384000
// × 60 bytes make one minute.
TEST_F(ControlPanelTest, WhileRecordingTheStatusShowsTheTimeTheSizeAndTheDiskLeft) {
  script->devices = {fake_device("d0", "Mic", {48000}, {2})};
  // 48000 Hz stereo: 384000 bytes a second.
  constexpr std::uint64_t kPerMinute = 384'000ULL * 60;
  struct Case {
    std::optional<std::uint64_t> free;
    std::vector<std::string> tail;  // after the time and the size
  };
  // Disk minutes are rounded down: one byte short of 10 minutes reads 9 and warns, exactly 10 does
  // not warn, 125 min 59 s reads "2 h 5 min", and 30 s reads "under 1 min".
  const std::vector<Case> cases{
      {5 * kPerMinute,
       {"label:Disk: 5 min left", "end_row",
        "warning:Less than 10 minutes of disk space left (5 min at this take's rate)."}},
      {10 * kPerMinute - 1,
       {"label:Disk: 9 min left", "end_row",
        "warning:Less than 10 minutes of disk space left (9 min at this take's rate)."}},
      {10 * kPerMinute, {"label:Disk: 10 min left", "end_row"}},
      {125 * kPerMinute + 59 * 384'000ULL, {"label:Disk: 2 h 5 min left", "end_row"}},
      {30 * 384'000ULL,
       {"label:Disk: under 1 min left", "end_row",
        "warning:Less than 10 minutes of disk space left (under 1 min at this take's rate)."}},
      // A file system that cannot be asked shows no figure and no warning.
      {std::nullopt, {"end_row"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto app = make_app();
    std::vector<std::string> asked;
    // Records each folder asked about and answers with this case's figure.
    app.disk_free = [&](const std::string& folder) {
      asked.push_back(folder);
      return cases[i].free;
    };
    app.output_path = dir.file("progress-" + std::to_string(i) + ".wav");
    frame(app, [](ScriptedWidgets& u) { u.click_button("Start Recording"); });
    ASSERT_TRUE(app.is_recording) << app.status;
    // 1.5 s of audio, written before the frame is drawn.
    ASSERT_EQ(script->push(std::vector<float>(48'000 * 3, 0.25F)), 0u);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The worker writes asynchronously; the frame is drawn only once all 72000 frames are on disk,
    // so the time label reads 0:01.
    while (app.running_take->frames_written() < 72'000 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(app.running_take->frames_written(), 72'000u);
    const auto ui = frame(app);
    std::vector<std::string> expected{
        "label:Status: Recording...", "label:0:01",
        "label:" + take::format_size(app.running_take->bytes_written())};
    expected.insert(expected.end(), cases[i].tail.begin(), cases[i].tail.end());
    EXPECT_EQ(status_row(ui), expected);
    // At least the samples and the header; the same bytes as the file on disk holds so far.
    EXPECT_GT(app.running_take->bytes_written(), 576'000u);
    ASSERT_FALSE(asked.empty());
    // The disk asked about is the take's folder, not the file.
    EXPECT_EQ(asked.back(), dir.path().string());

    frame(app, [](ScriptedWidgets& u) { u.click_button("Stop Recording"); });
    // Idle: the status alone, and no warning left behind.
    const auto idle = frame(app);
    ASSERT_FALSE(status_row(idle).empty());
    EXPECT_EQ(status_row(idle).front(), "label:Status: " + app.status);
    EXPECT_FALSE(idle.find("label", "0:01"));
    for (const auto& w : idle.drawn) EXPECT_NE(w.kind, "warning");
  }
}

TEST_F(ControlPanelTest, TheDiskIsAskedAtMostOnceASecondAndAgainForEachTake) {
  script->devices = {fake_device("d0", "Mic", {48000}, {1})};
  auto app = make_app();
  // A hand-driven clock, moved only by the test.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  app.progress_clock = [&] { return now; };
  int asked = 0;
  // 48000 Hz mono at 4 bytes a sample is 192000 bytes a second; this is 30 minutes.
  std::uint64_t free = 192'000ULL * 60 * 30;  // 30 minutes at 48000 Hz mono
  app.disk_free = [&](const std::string&) {
    ++asked;
    return std::optional<std::uint64_t>(free);
  };
  app.output_path = dir.file("asked.wav");
  auto ui = frame(app, [](ScriptedWidgets& u) { u.click_button("Start Recording"); });
  ASSERT_TRUE(app.is_recording) << app.status;
  // Starting a take asks at once.
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(ui.find("label", "Disk: 30 min left"));

  // Frames within the second show the figure already asked for.
  free = 192'000ULL * 60 * 4;
  // 400 + 599 = 999 ms, still within the second, so the new figure is not seen yet.
  now += std::chrono::milliseconds(400);
  ui = frame(app);
  now += std::chrono::milliseconds(599);
  ui = frame(app);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(ui.find("label", "Disk: 30 min left"));
  for (const auto& w : ui.drawn) EXPECT_NE(w.kind, "warning");

  // A second after the last question, the disk is asked again.
  now += std::chrono::milliseconds(1);
  ui = frame(app);
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(ui.find("label", "Disk: 4 min left"));
  EXPECT_TRUE(
      ui.find("warning", "Less than 10 minutes of disk space left (4 min at this take's rate)."));

  // The next take asks at once, whatever the clock says.
  frame(app, [](ScriptedWidgets& u) { u.click_button("Stop Recording"); });
  free = 192'000ULL * 60 * 90;
  // A new take asks at once even though less than a second has passed on the clock.
  ui = frame(app, [](ScriptedWidgets& u) { u.click_button("Start Recording"); });
  ASSERT_TRUE(app.is_recording) << app.status;
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(ui.find("label", "Disk: 1 h 30 min left"));
  frame(app, [](ScriptedWidgets& u) { u.click_button("Stop Recording"); });
}

TEST(TakeProgressText, ClockTextHasMinutesAndSecondsThenHours) {
  // Seconds are truncated (5.99 → 0:05, 3599.9 → 59:59), hours appear from 3600, minutes get two
  // digits once hours are shown (3723 → 1:02:03), and a negative time reads 0:00.
  const std::vector<std::pair<double, std::string>> cases{
      {0.0, "0:00"},         {5.99, "0:05"},    {59.999, "0:59"},    {60.0, "1:00"},
      {754.0, "12:34"},      {3599.9, "59:59"}, {3600.0, "1:00:00"}, {3723.0, "1:02:03"},
      {36000.0, "10:00:00"}, {-1.0, "0:00"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(clock_text(seconds), text) << seconds;
}

TEST(TakeProgressText, FreeBytesAgreesWithTheStandardLibrarysFigure) {
  velarion::testing::TempDir dir;
  const auto ours = free_bytes_in(dir.path().string());
  ASSERT_TRUE(ours.has_value());
  // Compared with the space the standard library reports as available to the process.
  const auto reference = std::filesystem::space(dir.path()).available;
  // Others may write to the same disk between the two questions.
  const auto difference = *ours > reference ? *ours - reference : reference - *ours;
  // A tolerance of 64 MiB (64 << 20 bytes) allows for writes between the two queries.
  EXPECT_LT(difference, 64ULL << 20);
  // A folder that does not exist yields no figure rather than zero.
  EXPECT_FALSE(free_bytes_in((dir.path() / "no-such-folder").string()).has_value());
}

}  // namespace
}  // namespace velarion::app
