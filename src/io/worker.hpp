// The recording worker: drains the ring into the file, runs the analysis, publishes the views'
// data.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend.hpp"
#include "dsp/fft.hpp"
#include "dsp/octave_bands.hpp"
#include "dsp/windows.hpp"
#include "io/channel_layout.hpp"
#include "io/flush_thread.hpp"
#include "io/level_analysis.hpp"
#include "io/markers.hpp"
#include "io/rf64_writer.hpp"
#include "io/take_files.hpp"
#include "io/take_progress.hpp"
#include "ui/level_range.hpp"

namespace velarion::io {

// A value and the mutex that guards it, shared between the worker and the UI thread.
template <typename T>
struct Guarded {
  std::mutex mutex;
  T value;
};

// The display spectrum and the peak hold's maxima, published together under one mutex.
struct SpectrumShared {
  std::mutex mutex;
  std::vector<float> value;  // latest display spectrum in dB
  // Per display value, the highest level since the peak hold's last reset; empty while the
  // peak hold is off. Belongs to reset number `held_epoch` (see WorkerShared).
  std::vector<float> held;
  std::uint64_t held_epoch = 0;
  // The shown traces (display values in dB, averaged and smoothed as chosen) and what each
  // analyses; both empty while the spectrum shows the plain mix, which `value` then is.
  std::vector<std::vector<float>> traces;
  std::vector<dsp::TraceSource> sources;
  // The mix's band levels in dBFS (a sine in a band reads its own level), one per band of
  // dsp::octave_bands(band_fraction); empty while the bands are off.
  std::vector<float> bands;
  dsp::BandFraction band_fraction = dsp::BandFraction::ThirdOctave;
  dsp::FrequencyWeighting band_weighting = dsp::FrequencyWeighting::Z;
};

// Spectrogram rows and when the spectrum of each was computed, under one mutex.
struct SpectrogramShared {
  using Clock = std::chrono::steady_clock;

  std::mutex mutex;
  std::vector<std::vector<float>> value;       // rows, oldest first
  std::vector<Clock::time_point> computed_at;  // one per row, the same order

  // Removes every row with its time.
  void clear() {
    value.clear();
    computed_at.clear();
  }
};

using SampleCell = std::shared_ptr<Guarded<std::vector<float>>>;
using SpectrumCell = std::shared_ptr<SpectrumShared>;
using RowsCell = std::shared_ptr<SpectrogramShared>;
using FlagCell = std::shared_ptr<std::atomic<bool>>;
using CounterCell = std::shared_ptr<std::atomic<std::uint64_t>>;

// The analysis a take runs; the application may change it while the take goes on.
struct AnalysisSettings {
  std::uint64_t fft_size = 4096;
  std::uint64_t hop = 1024;
  dsp::WindowKind window = dsp::WindowKind::Hann;

  bool operator==(const AnalysisSettings&) const = default;
};

// What the spectrum shows of the analysis: which traces, averaged and smoothed how.
struct SpectrumChoices {
  dsp::TraceMode traces = dsp::TraceMode::Mix;
  dsp::SpectrumProcessing processing;
  // Band levels of the mix: 0 for none, 1 for octaves, 3 for third octaves, weighted so.
  std::uint8_t bands = 0;
  dsp::FrequencyWeighting weighting = dsp::FrequencyWeighting::Z;

  bool operator==(const SpectrumChoices&) const = default;
};

// The application writes `value` under the mutex and then raises `generation`; the worker reads
// the generation at each publication and takes the value only when it moved, so an unchanged
// setting costs it one relaxed load.
struct AnalysisShared {
  std::mutex mutex;
  AnalysisSettings value;
  SpectrumChoices choices;
  std::atomic<std::uint64_t> generation = 0;
  // Raised by "Reset": the averages start again.
  std::atomic<std::uint64_t> reset_epoch = 0;
};
using AnalysisCell = std::shared_ptr<AnalysisShared>;

// Stores new analysis settings for the running take (and the next).
void set_analysis(AnalysisShared& cell, const AnalysisSettings& settings);
// The same for what the spectrum shows.
void set_spectrum_choices(AnalysisShared& cell, const SpectrumChoices& choices);

// The cells one recording's worker shares with the application.
struct WorkerShared {
  FlagCell stop;
  SampleCell waveform;    // recent samples as captured (interleaved), oldest first
  SpectrumCell spectrum;  // latest display spectrum in dB, at most 1,024 values; held maxima
  RowsCell spectrogram;   // display spectra, oldest first, at most 180 rows, with their times
  FlagCell spectrogram_enabled;
  // Whether the worker keeps the held maxima (the panel's "Peak Hold").
  FlagCell peak_hold;
  // Raised by the application to restart the held maxima from the current spectrum; the
  // worker compares it with the epoch it holds, so a reset needs no lock on its side.
  CounterCell peak_hold_epoch;
  // The analysis settings changed during the take; null: the take keeps its first ones.
  AnalysisCell analysis;
  // Channel meters and loudness; either may be null, and that analysis is then not run.
  MetersCell meters = nullptr;
  LoudnessCell loudness = nullptr;
  // What reached the file, and each channel's peak since the take last looked; either may be
  // null.
  WriteProgressCell written = nullptr;
  PeaksCell peaks = nullptr;
  // The take's files and markers; null: no markers are taken and the file list is not told.
  TakeFilesCell files = nullptr;
  // When the take goes on in its next numbered segment.
  SplitEvery split{};
};

// Worker constants.
inline constexpr std::size_t kBatchSamples = 16'384;
// The worker thread's name (at most 15 characters, the longest Linux keeps).
inline constexpr const char* kWorkerThreadName = "velarion-worker";
// The longest the worker sleeps with nothing in the ring: each block the source delivers wakes
// it, and so does a stop request; this only bounds a wait that nothing ends.
inline constexpr auto kIdleWait = std::chrono::milliseconds(100);
inline constexpr auto kFlushInterval = std::chrono::milliseconds(750);
inline constexpr auto kPublishInterval = std::chrono::milliseconds(33);
inline constexpr std::size_t kHistorySamples = 4'096;
inline constexpr std::size_t kDisplayValues = 1'024;
inline constexpr std::size_t kSpectrogramRows = 180;
// What the spectrum cell holds before a recording's first spectrum: kDisplayValues of these,
// the views' floor.
inline constexpr float kEmptySpectrumDb = ui::kDisplayFloorDb;

// New cells: stop clear, waveform and rows empty, the spectrum at kEmptySpectrumDb, the
// spectrogram switched on, the peak hold off at epoch 0, meters and loudness empty.
WorkerShared make_worker_shared();

// Raises each held value to the matching value of `levels` reduced as downsample_max(levels,
// target) would; when `held` has another length it becomes that reduction.
void fold_held_maximum(std::vector<float>& held, std::span<const float> levels,
                       std::uint64_t target);

// One recording's file, analysis and publication state; the worker thread drives it.
// Steps are separate so tests can run them with their own clock.
class WorkerCore {
 public:
  using Clock = std::chrono::steady_clock;

  // `device_channel` rearranges each frame from the device's order into the file's (see
  // ChannelLayout); empty: the frames are written as they come.
  WorkerCore(AutoRf64Writer writer, dsp::StftEngine engine, WorkerShared shared,
             Clock::time_point start, std::vector<std::uint16_t> device_channel = {});

  // Handles one non-empty batch of whole frames taken from the ring: puts the channels in the
  // file's order, which is then the order of everything else (file, analysis, history,
  // meters); writes, analyses, keeps the history, flushes and publishes when due. An error ends the
  // recording: the header is then rewritten for what reached the file, the file closed, and the
  // error returned.
  std::expected<void, std::string> process_batch(std::span<const float> batch,
                                                 Clock::time_point now);
  // The periodic flush (which also brings the header up to date), when data was written since
  // the last one and the interval has passed; also called in passes that found the ring
  // empty. The flush runs on a thread of its own while batches go on being written; this
  // starts it, and takes the result of one that ended: its error ends the recording as in
  // process_batch. While one runs, the next waits for it.
  std::expected<void, std::string> flush_if_due(Clock::time_point now);
  // When flush_if_due will next flush: only while data written since the last flush waits.
  std::optional<Clock::time_point> next_flush_due() const;
  // A flush was started whose result flush_if_due has not taken yet.
  bool flush_under_way() const { return flusher_.busy(); }
  // Calls `wake` on the flushing thread when a flush ends, so the worker takes its result.
  void wake_after_flush(std::function<void()> wake) { flusher_.on_end(std::move(wake)); }
  // Waits for the flush under way and takes its result as flush_if_due would.
  std::expected<void, std::string> wait_for_flush();
  // From when process_batch publishes again.
  Clock::time_point next_publish_due() const { return last_publish_ + kPublishInterval; }
  // Copies the history, display spectrum and (when enabled) a new row into the shared
  // cells, skipping any cell whose lock is busy.
  void publish();
  // Final flush and header rewrite; consumes the writer. A failing flush still leaves the
  // header describing what reached the file, and its error is the result. Markers still asked
  // for are placed first, and every marker goes into its file's cue chunk.
  std::expected<bool, std::string> finish();

  // Writes the take as numbered segments of `frames` frames each, named by segment_path from
  // `base`; the writer given at construction is segment `first_index`. Each next segment starts
  // in the batch that reaches the seam, at exactly that frame, after the one before was
  // finalized. 0 frames: one file.
  void split_into_segments(std::string base, std::uint64_t frames, std::uint64_t first_index = 1);
  // Places the markers asked for since the last call (see MarkerRequest): one asked for "now"
  // stands at the frame captured when it was asked for, worked out as the frames written so
  // far plus the `ring_frames` waiting in the ring, less the frames the source delivered
  // since the request at the take's rate. Each goes into the segment it falls in, its line
  // into that segment's label file at once.
  void take_marker_requests(std::uint64_t ring_frames, Clock::time_point now);
  // Frames written to the take's files so far.
  std::uint64_t frames_written() const { return frames_written_; }

  const std::vector<float>& history() const { return history_; }
  const std::vector<float>& display_spectrum() const { return display_spectrum_; }
  const std::vector<float>& held() const { return held_; }
  // The shown traces (see SpectrumShared::traces).
  const std::vector<std::vector<float>>& traces() const { return traces_; }
  const std::vector<dsp::TraceSource>& trace_sources() const { return sources_; }
  // The meters and loudness, when the shared cells asked for either.
  const std::optional<LevelAnalysis>& levels() const { return levels_; }

 private:
  // Stores what reached the file into the `written` cell, when there is one.
  void report_written();
  // After a write or flush error: the header for what reached the file, best effort, then the
  // error itself.
  std::unexpected<std::string> end_with_error(std::string error);
  // Rebuilds the analysis when the application changed its settings since the last look, and
  // shows the new settings' spectrum at once (see StftEngine::continue_from); true when it did.
  bool apply_analysis_changes(Clock::time_point now);
  // Brings the held maxima up to date after a batch: restarted from the display spectrum when
  // the epoch moved, raised by every frame the engine computed, forgotten while switched off.
  void update_held();
  // Builds the trace engines and sets the processing for `wanted` (the main engine already
  // follows its FFT settings).
  void configure_traces(const SpectrumChoices& wanted);
  // The traces' newest spectra into traces_.
  void take_traces();
  // Band levels from a full-resolution spectrum in dB, while the bands are on.
  void compute_bands(std::span<const float> db);
  // Writes frames to the current segment, starting the next one at each seam.
  std::expected<void, std::string> write_frames(std::span<const float> batch,
                                                Clock::time_point now);
  // Finalizes the current segment with its markers and opens the next.
  std::expected<void, std::string> next_segment(Clock::time_point now);
  // Finalizes the current segment with its markers' chunks.
  std::expected<bool, std::string> finalize_segment();
  // Puts a marker at take frame `take_frame` into its segment, or keeps it for a segment still
  // to come.
  void place_marker(std::string name, std::uint64_t take_frame);
  // Files the marker in the current segment: its label line now, its cue point at finalize.
  void file_marker(const std::string& name, std::uint64_t take_frame);
  std::uint64_t frames_in_segment() const;

  std::optional<AutoRf64Writer> writer_;
  // Device channel of each file channel, and the batch in the file's order; both empty when
  // the device's order is the file's.
  std::vector<std::uint16_t> device_channel_;
  std::vector<float> reordered_;
  dsp::StftEngine engine_;
  WorkerShared shared_;
  std::vector<float> history_;
  std::vector<float> display_spectrum_;
  Clock::time_point display_spectrum_time_;  // when display_spectrum_ was computed
  std::vector<float> held_;
  std::optional<std::uint64_t> held_epoch_;  // none until the first update
  // False from an analysis change until the new engine's first frame: display_spectrum_ then
  // still shows the old settings, and nothing of it may enter the hold.
  bool display_from_engine_ = true;
  Clock::time_point last_flush_;
  bool unflushed_ = false;  // data written since the last flush
  Clock::time_point last_publish_;
  std::uint64_t analysis_generation_ = 0;  // of the settings the engine runs
  std::optional<LevelAnalysis> levels_;
  // One engine per trace, while the spectrum shows channels or mid and side; none for the mix,
  // whose engine is engine_.
  std::vector<dsp::StftEngine> trace_engines_;
  std::vector<std::vector<float>> traces_;
  std::vector<dsp::TraceSource> sources_;
  dsp::TraceMode trace_mode_ = dsp::TraceMode::Mix;
  dsp::SpectrumProcessing processing_;
  std::uint64_t reset_epoch_ = 0;
  std::uint8_t band_choice_ = 0;
  dsp::FrequencyWeighting weighting_ = dsp::FrequencyWeighting::Z;
  std::optional<dsp::BandEnergies> band_energies_;
  double noise_bandwidth_ = 1.0;  // the window's, in bins
  std::vector<float> bin_power_;
  std::vector<double> band_power_;
  std::vector<float> band_db_;
  // Segments and markers.
  std::string segment_base_;
  std::uint64_t segment_frames_ = 0;  // 0: not split
  std::uint64_t segment_index_ = 1;
  std::size_t segment_slot_ = 0;     // the current segment's place in the shared list
  std::uint64_t segment_start_ = 0;  // take frame of the current segment's first frame
  std::uint64_t frames_written_ = 0;
  std::uint64_t markers_requested_ = 0;  // requests seen so far
  std::uint64_t default_names_ = 0;      // "Marker N" given so far
  std::vector<Marker> segment_markers_;  // the current segment's, from its first frame
  std::vector<std::pair<std::uint64_t, std::string>> later_markers_;  // take frame, name
  std::optional<LabelFile> label_file_;
  bool any_rf64_ = false;
  std::uint64_t finished_file_bytes_ = 0;  // the finalized segments' lengths
  std::uint16_t channels_ = 0;
  // Declared after writer_, so it ends (waiting for its flush) before the writer does.
  FlushThread flusher_;
};

// true: the file was finalized as RF64; false: plain RIFF.
using WorkerResult = std::expected<bool, std::string>;

// Handle of one recording's worker thread.
class WorkerHandle {
 public:
  WorkerHandle() = default;
  WorkerHandle(WorkerHandle&&) noexcept = default;
  WorkerHandle& operator=(WorkerHandle&& other) noexcept;
  WorkerHandle(const WorkerHandle&) = delete;
  WorkerHandle& operator=(const WorkerHandle&) = delete;
  // A thread that was not joined is asked to stop and joined: it drains the ring and finalizes
  // the file first. Stop the source before, or what it delivers meanwhile is not recorded.
  ~WorkerHandle();

  // Waits for the thread and returns its result ("Missing worker thread" when there is
  // none, "Worker panicked" when something escaped the body).
  WorkerResult join() &&;

  // True once the worker body has returned (the thread may still be winding down).
  bool is_finished() const;

  // Sets the stop flag and wakes the worker, so it drains the ring and finalizes without
  // waiting out its idle time. Stop the source first: what it delivers later is not recorded.
  void request_stop();

  // Waits until the worker has created its file and returns the name it used (another than
  // the one asked for when that was taken); nothing when the file could not be created or
  // there is no worker. Answers once; later calls return nothing.
  std::optional<std::string> wait_for_file();

  // Asks for a marker (see MarkerRequest) and wakes the worker to place it; nothing happens
  // when the worker was started without a files cell.
  void request_marker(std::string name = {}, std::optional<std::uint64_t> take_frame = {},
                      std::optional<std::chrono::steady_clock::time_point> made_at = {});

 private:
  friend WorkerHandle spawn_worker(backend::SampleConsumer, WorkerShared, std::string,
                                   std::uint32_t, std::uint16_t, std::uint64_t, std::uint64_t,
                                   dsp::WindowKind, std::chrono::nanoseconds,
                                   std::optional<std::uint64_t>, ChannelLayout);
  // Stops and joins a thread still running, discarding its result.
  void stop_and_join() noexcept;

  std::optional<std::thread> handle_;
  std::future<WorkerResult> result_;
  std::future<std::optional<std::string>> created_path_;
  std::shared_ptr<std::atomic<bool>> finished_;
  FlagCell stop_;
  TakeFilesCell files_;
  std::shared_ptr<backend::WakeSignal> wake_;
  std::optional<std::string> spawn_error_;
};

// Starts the worker thread; returns at once. The worker creates the file itself, never over an
// existing one (see AutoRf64Writer::create_f32); a split take's segments are "<path stem>-001"
// and on, on the first numbered name of `path` whose first segment is free. It takes whole frames
// of `channels` samples from the ring. With the ring empty it sleeps until the producer posts, a
// stop request comes, a flush falls due or `idle_wait` passes; while blocks come faster than the
// views are published, it lets them gather until the next publication is due and takes them
// together. With a `frame_limit` it writes exactly that many frames, finalizes and ends by itself
// (shared.written then says it reached the limit); what comes after is not written.
// `layout` (file_channel_layout of the source's names) gives the header's speaker mask and the
// file's channel order: the worker rearranges each frame into it as it takes it from the ring.
WorkerHandle spawn_worker(backend::SampleConsumer consumer, WorkerShared shared, std::string path,
                          std::uint32_t sample_rate, std::uint16_t channels, std::uint64_t fft_size,
                          std::uint64_t hop, dsp::WindowKind window,
                          std::chrono::nanoseconds idle_wait = kIdleWait,
                          std::optional<std::uint64_t> frame_limit = std::nullopt,
                          ChannelLayout layout = {});

// At most `target` values: the signed maximum of consecutive chunks of ceil(len/target).
std::vector<float> downsample_max(std::span<const float> values, std::uint64_t target);

}  // namespace velarion::io
