// The analyzer's row of the control panel (traces, averaging, smoothing, reset, export) and
// what its buttons do.
#include <array>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "app/analysis_choices.hpp"
#include "app/export.hpp"
#include "app/recorder_app.hpp"
#include "app/widgets.hpp"
#include "dsp/fft.hpp"
#include "take/output_location.hpp"
#include "ui/frequency_axis.hpp"

namespace velarion::app {

namespace {

// Gives "?" for a value outside the three enumerators.
std::string_view trace_mode_text(dsp::TraceMode mode) {
  switch (mode) {
    case dsp::TraceMode::Mix:
      return "Mix";
    case dsp::TraceMode::Channels:
      return "Each channel";
    case dsp::TraceMode::MidSide:
      return "Mid/Side";
  }
  return "?";
}

// %g drops trailing zeros: 0.1 gives "Exp 0.1 s" and 10 gives "Exp 10 s". The same text is used
// for the combo preview and the items, so they match.
std::string time_constant_text(float seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "Exp %g s", static_cast<double>(seconds));
  return text;
}

std::string averaging_text(const dsp::SpectrumProcessing& p) {
  switch (p.averaging) {
    case dsp::Averaging::Off:
      return "Off";
    case dsp::Averaging::Infinite:
      return "Infinite";
    case dsp::Averaging::Exponential:
      return time_constant_text(p.time_constant_s);
  }
  return "?";
}

// Example: 3 gives "1/3 oct" and 0 gives "Off".
std::string smoothing_text(std::uint8_t fraction) {
  return fraction == 0 ? "Off" : "1/" + std::to_string(fraction) + " oct";
}

// "1/3 oct A"; "Off".
std::string bands_text(std::uint8_t fraction, dsp::FrequencyWeighting weighting) {
  if (fraction == 0) return "Off";
  return "1/" + std::to_string(fraction) + " oct " + std::string(dsp::weighting_name(weighting));
}

}  // namespace

// The table is filled on the first call, indexed by the window kind's value; the static
// initialisation runs once even across threads.
double scalloping_loss(dsp::WindowKind kind) {
  // Worked out once per window: it does not change with the FFT size to two decimals.
  static const std::array<double, 6> losses = [] {
    std::array<double, 6> out{};
    for (const dsp::WindowKind k : dsp::WindowKind::all()) {
      out[static_cast<std::size_t>(static_cast<dsp::WindowKind::Value>(k))] =
          dsp::scalloping_loss_db(k);
    }
    return out;
  }();
  return losses[static_cast<std::size_t>(static_cast<dsp::WindowKind::Value>(kind)) % 6];
}

// Snapshots the choices, lets each combo edit the app's fields in place, then compares once at the
// end, so at most one update per frame goes to a running take.
void RecorderApp::draw_analyzer_controls(Widgets& ui) {
  const io::SpectrumChoices before = spectrum_choices();
  ui.label("Channels:");
  if (ui.begin_combo("traces_combo", trace_mode_text(trace_mode), true)) {
    for (const dsp::TraceMode mode :
         {dsp::TraceMode::Mix, dsp::TraceMode::Channels, dsp::TraceMode::MidSide}) {
      if (ui.selectable(trace_mode_text(mode), trace_mode == mode)) trace_mode = mode;
    }
    ui.end_combo();
  }
  ui.label("Averaging:");
  if (ui.begin_combo("averaging_combo", averaging_text(spectrum_processing), true)) {
    dsp::SpectrumProcessing& p = spectrum_processing;
    if (ui.selectable("Off", p.averaging == dsp::Averaging::Off)) p.averaging = dsp::Averaging::Off;
    for (const float tau : kTimeConstants) {
      // Exact float comparison: an entry is shown as chosen only when the stored constant equals
      // one of the offered values exactly.
      const bool chosen = p.averaging == dsp::Averaging::Exponential && p.time_constant_s == tau;
      if (ui.selectable(time_constant_text(tau), chosen)) {
        p.averaging = dsp::Averaging::Exponential;
        p.time_constant_s = tau;
      }
    }
    if (ui.selectable("Infinite", p.averaging == dsp::Averaging::Infinite)) {
      p.averaging = dsp::Averaging::Infinite;
    }
    ui.end_combo();
  }
  ui.label("Smoothing:");
  if (ui.begin_combo("smoothing_combo", smoothing_text(spectrum_processing.smoothing), true)) {
    for (const std::uint8_t fraction : kSmoothings) {
      if (ui.selectable(smoothing_text(fraction), spectrum_processing.smoothing == fraction)) {
        spectrum_processing.smoothing = fraction;
      }
    }
    ui.end_combo();
  }
  ui.label("Bands:");
  if (ui.begin_combo("bands_combo", bands_text(band_view, band_weighting), true)) {
    // band_view 0 means off. Fractions 1 and 3, each with Z, A and C weighting, give six entries
    // after Off.
    if (ui.selectable("Off", band_view == 0)) band_view = 0;
    for (const std::uint8_t fraction : {std::uint8_t{1}, std::uint8_t{3}}) {
      for (const dsp::FrequencyWeighting w :
           {dsp::FrequencyWeighting::Z, dsp::FrequencyWeighting::A, dsp::FrequencyWeighting::C}) {
        if (ui.selectable(bands_text(fraction, w), band_view == fraction && band_weighting == w)) {
          band_view = fraction;
          band_weighting = w;
        }
      }
    }
    ui.end_combo();
  }
  if (ui.button("Reset", true)) reset_analysis();
  if (ui.button("Export", true)) export_spectrum();
  // The running take's worker takes the new choices at its next publication.
  if (is_recording && spectrum_choices() != before) {
    io::set_spectrum_choices(*analysis, spectrum_choices());
  }
}

io::SpectrumChoices RecorderApp::spectrum_choices() const {
  return {trace_mode, spectrum_processing, band_view, band_weighting};
}

// Clears the peak hold and increments the shared reset_epoch counter; relaxed ordering orders no
// other memory through it.
void RecorderApp::reset_analysis() {
  reset_peak_hold();
  analysis->reset_epoch.fetch_add(1, std::memory_order_relaxed);
}

// Copies the meter names under the lock and builds the names after releasing it. A channel with no
// name gets a 1-based label: index 2 gives "Ch 3".
std::vector<std::string> RecorderApp::trace_names(std::span<const dsp::TraceSource> sources) const {
  std::vector<std::string> channel;
  {
    std::lock_guard lock(meters->mutex);
    channel = meters->names;
  }
  std::vector<std::string> names;
  names.reserve(sources.size());
  for (const dsp::TraceSource& source : sources) {
    switch (source.kind) {
      case dsp::TraceSource::Kind::Mix:
        names.emplace_back("Mix");
        break;
      case dsp::TraceSource::Kind::Mid:
        names.emplace_back("Mid");
        break;
      case dsp::TraceSource::Kind::Side:
        names.emplace_back("Side");
        break;
      case dsp::TraceSource::Kind::Channel:
        names.push_back(source.channel < channel.size()
                            ? channel[source.channel]
                            : "Ch " + std::to_string(source.channel + 1));
        break;
    }
  }
  return names;
}

// A frozen snapshot takes precedence, together with its own sample rate; otherwise the live
// spectrum is copied under its lock and paired with display_sample_rate.
std::string RecorderApp::spectrum_csv() const {
  std::vector<float> mix;
  std::vector<std::vector<float>> traces;
  std::vector<dsp::TraceSource> sources;
  std::uint32_t rate = display_sample_rate;
  if (frozen) {
    mix = frozen->spectrum;
    traces = frozen->traces;
    sources = frozen->sources;
    rate = frozen->sample_rate;
  } else {
    std::lock_guard lock(spectrum->mutex);
    mix = spectrum->value;
    traces = spectrum->traces;
    sources = spectrum->sources;
  }
  std::vector<std::string> names;
  std::vector<CsvColumn> columns;
  // Falls back to a single Mix column when there are no per-trace spectra or their count disagrees
  // with the sources.
  if (traces.empty() || traces.size() != sources.size()) {
    columns.push_back({"Mix", mix});
  } else {
    names = trace_names(sources);
    for (std::size_t i = 0; i < traces.size(); ++i) columns.push_back({names[i], traces[i]});
  }
  // Only the currently zoomed frequency range is passed for the table.
  return spectrum_csv_text(columns, ui::display_nyquist(rate), spectrum_zoom.range.f_min,
                           spectrum_zoom.range.f_max);
}

// Example: a last take at "/rec/take1.wav" gives folder "/rec" and stem "take1". On success the
// status names the CSV, and png_request asks for a picture under the same name with ".png";
// png_written later completes the status.
void RecorderApp::export_spectrum() {
  // Beside the last take, else where the next take would go.
  std::filesystem::path folder;
  std::string stem = "velarion";
  if (last_take && !last_take->path.empty()) {
    const std::filesystem::path take(last_take->path);
    folder = take.parent_path();
    stem = take.stem().string();
  } else if (auto resolved = take::resolve_output_path(output_path)) {
    const std::filesystem::path next(*resolved);
    folder = next.parent_path();
    stem = next.stem().string();
  }
  // A bare file name has an empty parent path, so the current directory is used.
  if (folder.empty()) folder = ".";
  std::error_code error;
  // Creation errors are ignored here; a folder that cannot be made surfaces as a failed write
  // below.
  std::filesystem::create_directories(folder, error);
  const std::filesystem::path csv = free_export_path(folder, stem, ".csv");
  // write_text_file returns an empty string on success and the failure text otherwise; on failure,
  // no picture is requested.
  if (const std::string failed = write_text_file(csv, spectrum_csv()); !failed.empty()) {
    status = "Export failed: " + failed;
    return;
  }
  std::filesystem::path png = csv;
  png.replace_extension(".png");
  status = "Exported " + csv.string();
  png_request = png.string();
}

void RecorderApp::png_written(const std::string& path, const std::string& error) {
  // `path` may be the request itself (the frame hands back what it was asked for): copied
  // before the request is cleared.
  const std::string written = path;
  png_request.reset();
  // Appends to the status export_spectrum set, e.g. "Exported a.csv and a.png".
  if (error.empty()) {
    status += " and " + written;
  } else {
    status += "; the picture failed: " + error;
  }
}

}  // namespace velarion::app
