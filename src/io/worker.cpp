#include "io/worker.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

namespace velarion::io {

WorkerShared make_worker_shared() {
  WorkerShared shared{std::make_shared<std::atomic<bool>>(false),
                      std::make_shared<Guarded<std::vector<float>>>(),
                      std::make_shared<SpectrumShared>(),
                      std::make_shared<SpectrogramShared>(),
                      std::make_shared<std::atomic<bool>>(true),
                      std::make_shared<std::atomic<bool>>(false),
                      std::make_shared<std::atomic<std::uint64_t>>(0),
                      std::make_shared<AnalysisShared>(),
                      std::make_shared<MetersShared>(),
                      std::make_shared<LoudnessShared>()};
  shared.spectrum->value.assign(kDisplayValues, kEmptySpectrumDb);
  return shared;
}

void set_analysis(AnalysisShared& cell, const AnalysisSettings& settings) {
  {
    std::lock_guard lock(cell.mutex);
    cell.value = settings;
  }
  // The worker takes the value under the same mutex, so the count itself orders nothing.
  cell.generation.fetch_add(1, std::memory_order_relaxed);
}

void set_spectrum_choices(AnalysisShared& cell, const SpectrumChoices& choices) {
  {
    std::lock_guard lock(cell.mutex);
    cell.choices = choices;
  }
  cell.generation.fetch_add(1, std::memory_order_relaxed);
}

void fold_held_maximum(std::vector<float>& held, std::span<const float> levels,
                       std::uint64_t target) {
  const std::uint64_t length = levels.size();
  if (length == 0) return;
  const std::uint64_t chunk = target == 0 || length <= target ? 1 : (length + target - 1) / target;
  const std::uint64_t count = (length + chunk - 1) / chunk;
  if (held.size() != count) {
    held = downsample_max(levels, target);
    return;
  }
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::uint64_t end = std::min((k + 1) * chunk, length);
    float best = -std::numeric_limits<float>::infinity();
    for (std::uint64_t i = k * chunk; i < end; ++i) {
      const float v = levels[static_cast<std::size_t>(i)];
      if (v > best) best = v;  // a NaN never wins
    }
    float& h = held[static_cast<std::size_t>(k)];
    if (best > h || std::isnan(h)) h = best;
  }
}

std::vector<float> downsample_max(std::span<const float> values, std::uint64_t target) {
  const std::uint64_t length = values.size();
  if (target == 0 || length <= target) return {values.begin(), values.end()};
  const std::uint64_t chunk = (length + target - 1) / target;
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>((length + chunk - 1) / chunk));
  for (std::uint64_t begin = 0; begin < length; begin += chunk) {
    const std::uint64_t end = std::min(begin + chunk, length);
    float best = -std::numeric_limits<float>::infinity();
    for (std::uint64_t i = begin; i < end; ++i) {
      const float v = values[static_cast<std::size_t>(i)];
      if (v > best) best = v;  // a NaN never wins
    }
    out.push_back(best);
  }
  return out;
}

WorkerCore::WorkerCore(AutoRf64Writer writer, dsp::StftEngine engine, WorkerShared shared,
                       Clock::time_point start, std::vector<std::uint16_t> device_channel)
    : writer_(std::move(writer)),
      engine_(std::move(engine)),
      shared_(std::move(shared)),
      last_flush_(start),
      last_publish_(start) {
  channels_ = writer_->channels();
  history_.reserve(kHistorySamples);
  // Anything but a rearrangement of the file's channels leaves the frames as they come.
  if (rearranges_channels(device_channel, writer_->channels())) {
    device_channel_ = std::move(device_channel);
    reordered_.reserve(kBatchSamples);
  }
  if (shared_.meters || shared_.loudness) {
    levels_.emplace(writer_->sample_rate(), writer_->channels(), shared_.meters, shared_.loudness);
  }
}

bool WorkerCore::apply_analysis_changes(Clock::time_point now) {
  if (!shared_.analysis) return false;
  const std::uint64_t generation = shared_.analysis->generation.load(std::memory_order_relaxed);
  if (generation == analysis_generation_) return false;
  AnalysisSettings wanted;
  SpectrumChoices choices;
  {
    // Never wait for the UI thread: a busy cell is looked at again at the next publication.
    std::unique_lock lock(shared_.analysis->mutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    wanted = shared_.analysis->value;
    choices = shared_.analysis->choices;
  }
  analysis_generation_ = generation;
  const AnalysisSettings running{engine_.fft_size(), engine_.hop(), engine_.window_kind()};
  const SpectrumChoices shown{trace_mode_, processing_, band_choice_, weighting_};
  if ((wanted == running && choices == shown) || wanted.fft_size == 0) return false;
  wanted.hop = std::max<std::uint64_t>(wanted.hop, 1);
  const bool new_frames = wanted.fft_size != engine_.fft_size() || wanted.hop != engine_.hop() ||
                          wanted.window != engine_.window_kind();
  if (new_frames) {
    dsp::StftEngine engine(static_cast<std::size_t>(wanted.fft_size),
                           static_cast<std::size_t>(wanted.hop), engine_.sample_rate(),
                           engine_.channels(), wanted.window);
    if (choices.traces == dsp::TraceMode::Mix) engine.set_processing(choices.processing);
    engine.continue_from(engine_);
    engine_ = std::move(engine);
    // The held maxima came from the old resolution, window or frame rate; they restart from
    // what the new settings show (nothing until their first frame).
    held_.clear();
    display_from_engine_ = false;
    if (auto latest = engine_.take_latest_db()) {
      display_spectrum_ = downsample_max(*latest, kDisplayValues);
      display_spectrum_time_ = now;
      display_from_engine_ = true;
      held_ = display_spectrum_;
    }
  }
  configure_traces(choices);
  take_traces();
  return true;
}

void WorkerCore::compute_bands(std::span<const float> db) {
  if (!band_energies_ || db.size() != band_energies_->bin_count()) return;
  // Each bin's share of the signal: a sine's A^2 spreads over the window's noise bandwidth.
  for (std::size_t k = 0; k < db.size(); ++k) {
    bin_power_[k] = static_cast<float>(std::pow(10.0, db[k] / 10.0) / noise_bandwidth_);
  }
  band_energies_->sum(bin_power_, band_power_);
  for (std::size_t i = 0; i < band_power_.size(); ++i) {
    band_db_[i] = dsp::power_to_db(static_cast<float>(band_power_[i]));
  }
}

void WorkerCore::configure_traces(const SpectrumChoices& wanted) {
  trace_mode_ = wanted.traces;
  processing_ = wanted.processing;
  band_choice_ = wanted.bands;
  weighting_ = wanted.weighting;
  band_energies_.reset();
  band_db_.clear();
  if (wanted.bands != 0) {
    const auto fraction =
        wanted.bands == 1 ? dsp::BandFraction::Octave : dsp::BandFraction::ThirdOctave;
    const std::vector<dsp::OctaveBand> bands = dsp::octave_bands(fraction);
    const std::size_t bins = engine_.fft_size() / 2 + 1;
    band_energies_.emplace(
        bands, static_cast<double>(engine_.sample_rate()) / static_cast<double>(engine_.fft_size()),
        bins, wanted.weighting);
    noise_bandwidth_ = dsp::window_noise_bandwidth_bins(
        dsp::build_window(engine_.window_kind(), engine_.fft_size()));
    bin_power_.assign(bins, 0.0F);
    band_power_.assign(bands.size(), 0.0);
    band_db_.assign(bands.size(), ui::kDisplayFloorDb);
  }
  if (wanted.traces == dsp::TraceMode::Mix) {
    trace_engines_.clear();
    if (engine_.processing() != wanted.processing) engine_.set_processing(wanted.processing);
    sources_.clear();
    traces_.clear();
    if (wanted.processing.active()) sources_.push_back(dsp::TraceSource::mix());
    return;
  }
  // The mix then only feeds the spectrogram and the peak hold.
  if (engine_.processing().active()) engine_.set_processing({});
  const std::vector<dsp::TraceSource> sources =
      dsp::trace_sources(wanted.traces, engine_.channels());
  std::vector<dsp::StftEngine> engines;
  engines.reserve(sources.size());
  for (const dsp::TraceSource& source : sources) {
    auto old = std::find_if(trace_engines_.begin(), trace_engines_.end(),
                            [&](const dsp::StftEngine& e) { return e.source() == source; });
    if (old != trace_engines_.end() && old->fft_size() == engine_.fft_size() &&
        old->hop() == engine_.hop() && old->window_kind() == engine_.window_kind()) {
      if (old->processing() != wanted.processing) old->set_processing(wanted.processing);
      engines.push_back(std::move(*old));
      continue;
    }
    engines.emplace_back(engine_.fft_size(), engine_.hop(), engine_.sample_rate(),
                         engine_.channels(), engine_.window_kind(), source);
    engines.back().set_processing(wanted.processing);
    // The same source's samples carry over, so the trace shows at once.
    if (old != trace_engines_.end()) engines.back().continue_from(*old);
  }
  trace_engines_ = std::move(engines);
  sources_ = sources;
  traces_.resize(sources.size());
}

void WorkerCore::take_traces() {
  if (trace_engines_.empty()) {
    if (!processing_.active()) return;
    if (auto shown = engine_.take_latest_shown_db()) {
      traces_.resize(1);
      traces_[0] = downsample_max(*shown, kDisplayValues);
      // The bands follow what the spectrum shows.
      compute_bands(*shown);
    }
    return;
  }
  const bool processed = processing_.active();
  for (std::size_t i = 0; i < trace_engines_.size(); ++i) {
    dsp::StftEngine& engine = trace_engines_[i];
    auto plain = engine.take_latest_db();
    auto shown = processed ? engine.take_latest_shown_db() : std::move(plain);
    if (shown) traces_[i] = downsample_max(*shown, kDisplayValues);
  }
}

void WorkerCore::report_written() {
  if (!shared_.written) return;
  // The take's account, over every segment: the samples, and the files' lengths.
  const std::uint64_t frame_bytes = std::uint64_t{4} * (channels_ == 0 ? 1 : channels_);
  shared_.written->data_bytes.store(frames_written_ * frame_bytes, std::memory_order_relaxed);
  shared_.written->file_bytes.store(finished_file_bytes_ + (writer_ ? writer_->file_bytes() : 0),
                                    std::memory_order_relaxed);
}

std::unexpected<std::string> WorkerCore::end_with_error(std::string error) {
  // Never together with a flush under way; its own outcome adds nothing to this error.
  (void)flusher_.wait();
  report_written();  // a failed write may still have counted whole frames
  if (writer_) {
    // A stream that failed keeps nothing: whoever read it got what it got.
    const bool regular = writer_->regular_file();
    // Needs no new space but the markers' few bytes: the header is rewritten in place. Its own
    // failure adds nothing the first error does not already say, but it decides whether what
    // reached the file is saved.
    const bool finalized =
        std::move(*writer_).finalize_with_chunks(marker_chunks(segment_markers_)).has_value();
    writer_.reset();
    if (finalized && regular && shared_.written) {
      shared_.written->saved.store(true, std::memory_order_release);
    }
  }
  return std::unexpected(std::move(error));
}

void WorkerCore::split_into_segments(std::string base, std::uint64_t frames,
                                     std::uint64_t first_index) {
  segment_base_ = std::move(base);
  segment_frames_ = frames;
  segment_index_ = first_index;
}

std::uint64_t WorkerCore::frames_in_segment() const {
  return frames_written_ - segment_start_;
}

std::expected<void, std::string> WorkerCore::write_frames(std::span<const float> batch,
                                                          Clock::time_point now) {
  const std::size_t channels = writer_->channels() == 0 ? 1 : writer_->channels();
  while (!batch.empty()) {
    if (segment_frames_ != 0 && frames_in_segment() >= segment_frames_) {
      if (auto next = next_segment(now); !next) return next;
    }
    std::size_t samples = batch.size();
    if (segment_frames_ != 0) {
      const std::uint64_t room = segment_frames_ - frames_in_segment();
      samples =
          static_cast<std::size_t>(std::min<std::uint64_t>(samples / channels, room)) * channels;
    }
    const std::uint64_t before = writer_->data_bytes();
    auto written = writer_->write_interleaved_f32(batch.first(samples));
    frames_written_ += (writer_->data_bytes() - before) / (4 * channels);
    if (!written) report_written();  // a failed write may still have counted whole frames
    if (!written) return end_with_error(std::move(written.error()));
    unflushed_ = true;
    batch = batch.subspan(samples);
  }
  return {};
}

std::expected<bool, std::string> WorkerCore::finalize_segment() {
  // A marker asked for at a frame past the end stands at the end.
  for (Marker& marker : segment_markers_)
    marker.frame = std::min(marker.frame, frames_in_segment());
  const std::vector<std::uint8_t> chunks = marker_chunks(segment_markers_);
  AutoRf64Writer writer = std::move(*writer_);
  writer_.reset();
  const std::uint64_t length = writer.file_bytes() + (writer.regular_file() ? chunks.size() : 0);
  auto rf64 = std::move(writer).finalize_with_chunks(chunks);
  finished_file_bytes_ += length;
  if (rf64 && shared_.files) {
    std::lock_guard lock(shared_.files->mutex);
    if (segment_slot_ < shared_.files->segments.size()) {
      shared_.files->segments[segment_slot_].finalized = true;
      shared_.files->segments[segment_slot_].rf64 = *rf64;
    }
  }
  if (rf64 && *rf64) any_rf64_ = true;
  return rf64;
}

std::expected<void, std::string> WorkerCore::next_segment(Clock::time_point now) {
  // The flush works on the writer being closed: it must be done first.
  if (auto ended = wait_for_flush(); !ended) return ended;
  if (auto flushed = writer_->flush(); !flushed) return end_with_error(std::move(flushed.error()));
  const std::uint32_t rate = writer_->sample_rate();
  const std::uint16_t channels = writer_->channels();
  const std::uint32_t mask = writer_->channel_mask();
  if (auto done = finalize_segment(); !done) return std::unexpected(std::move(done.error()));

  ++segment_index_;
  auto next =
      AutoRf64Writer::create_f32(segment_path(segment_base_, segment_index_), channels, rate, mask);
  if (!next) return std::unexpected(std::move(next.error()));
  writer_.emplace(std::move(*next));
  segment_start_ = frames_written_;
  segment_markers_.clear();
  label_file_.emplace(writer_->path(), rate);
  if (shared_.files) {
    std::lock_guard lock(shared_.files->mutex);
    shared_.files->segments.push_back(SegmentFile{.path = writer_->path()});
    segment_slot_ = shared_.files->segments.size() - 1;
  }
  last_flush_ = now;
  unflushed_ = false;

  // Markers that were placed ahead of the seam belong here, or further on.
  std::vector<std::pair<std::uint64_t, std::string>> waiting;
  waiting.swap(later_markers_);
  for (auto& [frame, name] : waiting) place_marker(std::move(name), frame);
  return {};
}

void WorkerCore::place_marker(std::string name, std::uint64_t take_frame) {
  // A marker cannot go into a segment already finalized: the earliest it can stand is here.
  take_frame = std::max(take_frame, segment_start_);
  if (segment_frames_ != 0 && take_frame >= segment_start_ + segment_frames_) {
    later_markers_.emplace_back(take_frame, std::move(name));
    return;
  }
  file_marker(name, take_frame);
}

void WorkerCore::file_marker(const std::string& name, std::uint64_t take_frame) {
  const Marker marker{take_frame - segment_start_, name};
  segment_markers_.push_back(marker);
  if (!label_file_) label_file_.emplace(writer_->path(), writer_->sample_rate());
  auto labelled = label_file_->add(marker);
  if (!shared_.files) return;
  std::lock_guard lock(shared_.files->mutex);
  if (!labelled && shared_.files->label_error.empty()) {
    shared_.files->label_error = labelled.error();
  }
  if (segment_slot_ < shared_.files->segments.size()) {
    shared_.files->segments[segment_slot_].label_path = label_file_->path();
  }
  const double rate = writer_->sample_rate() == 0 ? 1.0 : writer_->sample_rate();
  shared_.files->markers.push_back(TakeMarker{name, take_frame, segment_slot_,
                                              take_frame - segment_start_,
                                              static_cast<double>(take_frame) / rate});
}

void WorkerCore::take_marker_requests(std::uint64_t ring_frames, Clock::time_point now) {
  if (!shared_.files || !writer_) return;
  const std::uint64_t requested = shared_.files->requested.load(std::memory_order_acquire);
  if (requested == markers_requested_) return;
  std::vector<MarkerRequest> requests;
  {
    std::unique_lock lock(shared_.files->mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;  // looked at again in the next pass
    requests.swap(shared_.files->requests);
  }
  markers_requested_ = requested;
  const std::uint64_t captured = frames_written_ + ring_frames;
  const double rate = writer_->sample_rate();
  for (MarkerRequest& request : requests) {
    std::uint64_t frame = 0;
    if (request.take_frame) {
      frame = *request.take_frame;
    } else {
      // What the source delivered after the request is not part of the moment it marks.
      const double since =
          std::max(0.0, std::chrono::duration<double>(now - request.made_at).count());
      const auto later = static_cast<std::uint64_t>(since * rate + 0.5);
      frame = captured > later ? captured - later : 0;
    }
    std::string name = std::move(request.name);
    if (name.empty()) name = "Marker " + std::to_string(++default_names_);
    place_marker(std::move(name), frame);
  }
}

std::expected<void, std::string> WorkerCore::process_batch(std::span<const float> batch,
                                                           Clock::time_point now) {
  if (!device_channel_.empty()) {
    // Room for a full batch was made at the start: this allocates only for a larger one.
    reordered_.resize(batch.size());
    reorder_frames(batch, reordered_, device_channel_);
    batch = reordered_;
  }
  if (auto written = write_frames(batch, now); !written) return written;
  report_written();
  if (shared_.peaks) shared_.peaks->raise(batch);
  if (shared_.analysis) {
    const std::uint64_t reset = shared_.analysis->reset_epoch.load(std::memory_order_relaxed);
    if (reset != reset_epoch_) {
      reset_epoch_ = reset;
      engine_.reset_average();
      for (dsp::StftEngine& engine : trace_engines_) engine.reset_average();
    }
  }
  engine_.push_interleaved(batch);
  for (dsp::StftEngine& engine : trace_engines_) engine.push_interleaved(batch);

  const std::size_t n = batch.size();
  if (history_.size() + n > kHistorySamples) {
    const std::size_t drop = std::min(history_.size() + n - kHistorySamples, history_.size());
    history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  history_.insert(history_.end(), batch.begin(), batch.end());
  if (levels_) levels_->push(batch);

  if (auto latest = engine_.take_latest_db()) {
    display_spectrum_ = downsample_max(*latest, kDisplayValues);
    display_spectrum_time_ = now;
    display_from_engine_ = true;
    // Without processing of the mix the bands sum its plain frames.
    if (band_energies_ && !(trace_engines_.empty() && processing_.active())) {
      compute_bands(*latest);
    }
  }
  take_traces();
  update_held();

  if (auto flushed = flush_if_due(now); !flushed) return flushed;
  if (now - last_publish_ >= kPublishInterval) {
    if (apply_analysis_changes(now)) update_held();
    publish();
    last_publish_ = now;
  }
  return {};
}

void WorkerCore::update_held() {
  if (!shared_.peak_hold || !shared_.peak_hold->load(std::memory_order_relaxed)) {
    held_.clear();
    held_epoch_.reset();
    engine_.track_maximum(false);
    return;
  }
  // Every frame from the next push on; this batch's frames were already computed.
  if (!engine_.tracking_maximum()) engine_.track_maximum(true);
  // Only the epoch's own value matters, so a relaxed load serves.
  const std::uint64_t epoch = shared_.peak_hold_epoch->load(std::memory_order_relaxed);
  if (held_epoch_ != epoch) {
    // Restart from what the user sees now; frames computed before the reset do not count.
    if (display_from_engine_) {
      held_ = display_spectrum_;
    } else {
      held_.clear();
    }
    held_epoch_ = epoch;
    engine_.clear_maximum();
    return;
  }
  if (const auto frames = engine_.maximum_db(); !frames.empty()) {
    fold_held_maximum(held_, frames, kDisplayValues);
    engine_.clear_maximum();
  }
  // The live spectrum never rises above its hold, also in the batch the tracking started; a
  // spectrum of the settings before a change is no part of it.
  if (display_from_engine_) fold_held_maximum(held_, display_spectrum_, kDisplayValues);
}

std::expected<void, std::string> WorkerCore::flush_if_due(Clock::time_point now) {
  if (auto ended = flusher_.take_result(); ended && !*ended) {
    return end_with_error(std::move(ended->error()));
  }
  if (!unflushed_ || now - last_flush_ < kFlushInterval || flusher_.busy()) return {};
  // The point is taken here, where the appends happen: the flush makes the data up to it
  // durable and then has the header claim exactly that, however much is appended meanwhile.
  flusher_.start(*writer_, writer_->data_bytes());
  last_flush_ = now;
  unflushed_ = false;
  return {};
}

std::expected<void, std::string> WorkerCore::wait_for_flush() {
  if (auto ended = flusher_.wait(); !ended) return end_with_error(std::move(ended.error()));
  return {};
}

std::optional<WorkerCore::Clock::time_point> WorkerCore::next_flush_due() const {
  if (!unflushed_) return std::nullopt;
  return last_flush_ + kFlushInterval;
}

void WorkerCore::publish() {
  if (levels_) levels_->publish();
  // Never wait for the UI thread: a busy cell is skipped until the next publication.
  if (std::unique_lock lock(shared_.waveform->mutex, std::try_to_lock); lock.owns_lock()) {
    shared_.waveform->value.assign(history_.begin(), history_.end());
  }
  if (display_spectrum_.empty()) return;
  if (std::unique_lock lock(shared_.spectrum->mutex, std::try_to_lock); lock.owns_lock()) {
    SpectrumShared& cell = *shared_.spectrum;
    cell.value.assign(display_spectrum_.begin(), display_spectrum_.end());
    // The held maxima go with the spectrum they belong to, tagged with their reset epoch.
    if (held_epoch_ && !held_.empty()) {
      cell.held.assign(held_.begin(), held_.end());
      cell.held_epoch = *held_epoch_;
    } else {
      cell.held.clear();
    }
    // Storage is reused from one publication to the next.
    cell.traces.resize(traces_.size());
    for (std::size_t i = 0; i < traces_.size(); ++i) {
      cell.traces[i].assign(traces_[i].begin(), traces_[i].end());
    }
    cell.sources.assign(sources_.begin(), sources_.end());
    cell.bands.assign(band_db_.begin(), band_db_.end());
    cell.band_fraction =
        band_choice_ == 1 ? dsp::BandFraction::Octave : dsp::BandFraction::ThirdOctave;
    cell.band_weighting = weighting_;
  }
  if (!shared_.spectrogram_enabled->load(std::memory_order_relaxed)) return;
  if (std::unique_lock lock(shared_.spectrogram->mutex, std::try_to_lock); lock.owns_lock()) {
    auto& rows = shared_.spectrogram->value;
    auto& times = shared_.spectrogram->computed_at;
    times.resize(rows.size(), display_spectrum_time_);  // one time per row, whatever came before
    if (rows.size() >= kSpectrogramRows) {
      // Reuse the oldest row's storage for the new one.
      std::vector<float> recycled = std::move(rows.front());
      const auto excess = static_cast<std::ptrdiff_t>(rows.size() - kSpectrogramRows + 1);
      rows.erase(rows.begin(), rows.begin() + excess);
      times.erase(times.begin(), times.begin() + excess);
      recycled.assign(display_spectrum_.begin(), display_spectrum_.end());
      rows.push_back(std::move(recycled));
    } else {
      rows.emplace_back(display_spectrum_.begin(), display_spectrum_.end());
    }
    times.push_back(display_spectrum_time_);
  }
}

std::expected<bool, std::string> WorkerCore::finish() {
  // Everything popped was analysed: the take's final meters and loudness.
  if (levels_) levels_->finish();
  report_written();
  take_marker_requests(0, Clock::now());
  // A marker asked for past what was recorded stands at the take's end.
  std::vector<std::pair<std::uint64_t, std::string>> waiting;
  waiting.swap(later_markers_);
  for (auto& [frame, name] : waiting) file_marker(name, std::min(frame, frames_written_));
  if (auto ended = wait_for_flush(); !ended) return std::unexpected(std::move(ended.error()));
  if (auto flushed = writer_->flush(); !flushed) return end_with_error(std::move(flushed.error()));
  auto rf64 = finalize_segment();
  if (!rf64) return rf64;
  if (shared_.written) shared_.written->saved.store(true, std::memory_order_release);
  return *rf64 || any_rf64_;
}

namespace {

WorkerResult run_worker(backend::SampleConsumer consumer, WorkerShared shared,
                        const std::string& path, std::uint32_t sample_rate, std::uint16_t channels,
                        std::uint64_t fft_size, std::uint64_t hop, dsp::WindowKind window,
                        std::chrono::nanoseconds idle_wait,
                        std::optional<std::uint64_t> frame_limit, ChannelLayout layout,
                        std::promise<std::optional<std::string>>& created_path) {
  std::uint64_t split_frames = segment_frames(shared.split, sample_rate, channels);
  {
    // A device or pipe takes the stream as it comes: there are no files to number.
    std::error_code error;
    const auto kind = std::filesystem::status(path, error).type();
    if (kind == std::filesystem::file_type::character || kind == std::filesystem::file_type::fifo) {
      split_frames = 0;
    }
  }
  std::string base = path;
  if (split_frames != 0) {
    // Like a take's own name: the first numbered name whose first segment is free.
    for (std::uint32_t attempt = 0; attempt < 10'000; ++attempt) {
      base = numbered_take_path(path, attempt);
      std::error_code error;
      if (!std::filesystem::exists(segment_path(base, 1), error) && !error) break;
    }
  }
  auto writer = AutoRf64Writer::create_f32(split_frames != 0 ? segment_path(base, 1) : path,
                                           channels, sample_rate, layout.channel_mask);
  if (!writer) {
    created_path.set_value(std::nullopt);
    return std::unexpected(std::move(writer.error()));
  }
  if (shared.files) {
    std::lock_guard lock(shared.files->mutex);
    shared.files->segments.push_back(SegmentFile{.path = writer->path()});
  }
  const WriteProgressCell written = shared.written;
  if (written) {
    written->regular_file.store(writer->regular_file(), std::memory_order_relaxed);
    written->file_bytes.store(writer->file_bytes(), std::memory_order_relaxed);
  }
  created_path.set_value(writer->path());
  dsp::StftEngine engine(static_cast<std::size_t>(fft_size), static_cast<std::size_t>(hop),
                         sample_rate, channels, window);
  const FlagCell stop = shared.stop;
  WorkerCore core(std::move(*writer), std::move(engine), std::move(shared),
                  WorkerCore::Clock::now(), std::move(layout.device_channel));
  if (split_frames != 0) core.split_into_segments(base, split_frames);
  core.wake_after_flush([wake = consumer.wake_signal()] {
    if (wake) wake->notify();
  });
  std::vector<float> batch(kBatchSamples, 0.0F);

  // While blocks come faster than the views are published, they gather in the ring until the
  // next publication is due and are taken in one pass: a pass that begins sooner than a
  // publication interval after the one before starts that, a doze after which the ring is
  // still empty ends it.
  bool gather = false;
  bool dozed = false;
  bool drained = true;  // the ring was found empty since the last batch
  WorkerCore::Clock::time_point last_pass{};
  const std::uint64_t width = channels == 0 ? 1 : channels;
  std::uint64_t frames_left = frame_limit.value_or(0);
  if (frame_limit && frames_left == 0) {
    if (written) written->reached_limit.store(true, std::memory_order_release);
    return core.finish();
  }
  for (;;) {
    // Stop is read before the ring: whatever the stream delivered before stop was set is then
    // sure to be seen by this pop, so the last blocks are never left behind.
    const bool stopping = stop->load(std::memory_order_acquire);
    // Markers are placed against what was captured before this pass takes any of it.
    core.take_marker_requests(consumer.frames_available(channels), WorkerCore::Clock::now());
    // Whole frames only, so the file and the analysis never see a frame cut in two.
    std::size_t n = consumer.pop_frames(batch, channels);
    const auto now = WorkerCore::Clock::now();
    if (n == 0) {
      if (stopping) return core.finish();
      if (dozed) gather = false;
      dozed = false;
      drained = true;
      // A source that delivers in bursts leaves the ring empty for long stretches; the header
      // must not wait for the next burst to describe the last one.
      if (auto flushed = core.flush_if_due(now); !flushed) {
        return std::unexpected(std::move(flushed.error()));
      }
      auto until = now + idle_wait;
      // A flush under way wakes the worker when it ends; the next one cannot start before.
      if (const auto due = core.next_flush_due(); due && !core.flush_under_way()) {
        until = std::min(until, *due);
      }
      const auto publish_due = core.next_publish_due();
      if (gather && publish_due > now && publish_due < until) {
        // Blocks wake nothing before then; a stop request still ends the doze at once.
        consumer.doze_for(publish_due - now);
        dozed = true;
      } else {
        // Sleep until the next block or stop request, waking early for a flush that falls due.
        (void)consumer.wait_for_data(until - now);
      }
      continue;
    }
    dozed = false;
    if (drained) {
      if (now - last_pass < kPublishInterval) gather = true;
      last_pass = now;
      drained = false;
    }
    // The frames past the limit are popped and left unwritten: the take is over.
    const bool last = frame_limit && n / width >= frames_left;
    if (last) n = static_cast<std::size_t>(frames_left * width);
    if (auto handled = core.process_batch(std::span(batch).first(n), now); !handled) {
      return std::unexpected(std::move(handled.error()));
    }
    if (frame_limit) frames_left -= n / width;
    if (last) {
      auto finished = core.finish();
      if (finished && written) written->reached_limit.store(true, std::memory_order_release);
      return finished;
    }
  }
}

}  // namespace

WorkerHandle spawn_worker(backend::SampleConsumer consumer, WorkerShared shared, std::string path,
                          std::uint32_t sample_rate, std::uint16_t channels, std::uint64_t fft_size,
                          std::uint64_t hop, dsp::WindowKind window,
                          std::chrono::nanoseconds idle_wait,
                          std::optional<std::uint64_t> frame_limit, ChannelLayout layout) {
  WorkerHandle handle;
  handle.stop_ = shared.stop;
  handle.files_ = shared.files;
  handle.wake_ = consumer.wake_signal();
  std::promise<WorkerResult> promise;
  handle.result_ = promise.get_future();
  std::promise<std::optional<std::string>> created_path;
  handle.created_path_ = created_path.get_future();
  handle.finished_ = std::make_shared<std::atomic<bool>>(false);
  try {
    handle.handle_.emplace([promise = std::move(promise), created_path = std::move(created_path),
                            finished = handle.finished_, consumer = std::move(consumer),
                            shared = std::move(shared), path = std::move(path), sample_rate,
                            channels, fft_size, hop, window, idle_wait, frame_limit,
                            layout = std::move(layout)]() mutable {
    // Named so tools and debuggers can tell it from the capture threads.
#if defined(__APPLE__)
      pthread_setname_np(kWorkerThreadName);
#else
      pthread_setname_np(pthread_self(), kWorkerThreadName);
#endif
      try {
        promise.set_value(run_worker(std::move(consumer), std::move(shared), path, sample_rate,
                                     channels, fft_size, hop, window, idle_wait, frame_limit,
                                     std::move(layout), created_path));
      } catch (...) {
        // Whatever escaped the body becomes the "Worker panicked" result at join.
        promise.set_exception(std::current_exception());
      }
      finished->store(true, std::memory_order_release);
    });
  } catch (const std::system_error& e) {
    handle.handle_.reset();
    handle.spawn_error_ = std::string("Failed to start worker thread: ") + e.what();
    handle.finished_->store(true, std::memory_order_release);
  }
  return handle;
}

WorkerHandle& WorkerHandle::operator=(WorkerHandle&& other) noexcept {
  if (this != &other) {
    stop_and_join();
    handle_ = std::move(other.handle_);
    other.handle_.reset();
    result_ = std::move(other.result_);
    created_path_ = std::move(other.created_path_);
    finished_ = std::move(other.finished_);
    stop_ = std::move(other.stop_);
    files_ = std::move(other.files_);
    wake_ = std::move(other.wake_);
    spawn_error_ = std::move(other.spawn_error_);
  }
  return *this;
}

WorkerHandle::~WorkerHandle() {
  stop_and_join();
}

void WorkerHandle::stop_and_join() noexcept {
  if (!handle_ || !handle_->joinable()) return;
  // An abandoned recording still ends with its file finalized and no thread left behind; its
  // result has nobody to go to.
  request_stop();
  handle_->join();
  handle_.reset();
}

std::optional<std::string> WorkerHandle::wait_for_file() {
  if (!created_path_.valid()) return std::nullopt;
  try {
    return created_path_.get();
  } catch (...) {
    // The body failed before it got as far as the file (its promise was abandoned).
    return std::nullopt;
  }
}

void WorkerHandle::request_marker(std::string name, std::optional<std::uint64_t> take_frame,
                                  std::optional<std::chrono::steady_clock::time_point> made_at) {
  if (!files_) return;
  io::request_marker(*files_, std::move(name), take_frame, made_at);
  if (wake_) wake_->notify();
}

void WorkerHandle::request_stop() {
  if (stop_) stop_->store(true, std::memory_order_release);
  if (wake_) wake_->alert();
}

bool WorkerHandle::is_finished() const {
  return finished_ != nullptr && finished_->load(std::memory_order_acquire);
}

WorkerResult WorkerHandle::join() && {
  if (!handle_ || !handle_->joinable()) {
    if (spawn_error_) return std::unexpected(*spawn_error_);
    return std::unexpected("Missing worker thread");
  }
  handle_->join();
  handle_.reset();
  try {
    return result_.get();
  } catch (...) {
    return std::unexpected("Worker panicked");
  }
}

}  // namespace velarion::io
