/*
 * Maps the channel name a device library gives to a WAV speaker position. The name is folded to a
 * key of lower-case letters and digits only, and that key is looked up in a fixed table of folded
 * spellings, where several spellings share one position. A name whose key matches no spelling,
 * such as "Mono" or an auxiliary channel, gives no position.
 */
#include "backend/speaker_position.hpp"

#include <array>
#include <cctype>
#include <string>
#include <utility>

namespace velarion::backend {

namespace {

// Lower-case letters and digits only: "Front Left-of-center" and "front-left-of-center" meet.
std::string folded(std::string_view name) {
  // Reserving the input's size is enough, since folding only drops or keeps characters and never
  // adds any.
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    // std::isalnum and std::tolower require a value that fits unsigned char. A plain char holding
    // a non-ASCII UTF-8 byte may be negative, so it is converted first.
    const auto u = static_cast<unsigned char>(c);
    // Spaces, dashes and punctuation are skipped, so "Front Left-of-center" becomes
    // "frontleftofcenter", and "LFE" becomes "lfe".
    if (std::isalnum(u) != 0) out.push_back(static_cast<char>(std::tolower(u)));
  }
  return out;
}

using P = SpeakerPosition;

// Every spelling the device libraries use, folded. libsoundio: "Front Left" ... "Top Back
// Right" with its abbreviations; libpulse's words (pa_channel_position_to_pretty_string; older
// releases call the LFE "Low Frequency Emmiter") and short names
// (pa_channel_position_to_string, with the aliases its parser takes: left, right, center,
// subwoofer).
constexpr std::array<std::pair<std::string_view, P>, 59> kSpellings{{
    {"frontleft", P::FrontLeft},
    {"fl", P::FrontLeft},
    {"left", P::FrontLeft},
    {"frontright", P::FrontRight},
    {"fr", P::FrontRight},
    {"right", P::FrontRight},
    {"frontcenter", P::FrontCenter},
    {"frontcentre", P::FrontCenter},
    {"fc", P::FrontCenter},
    {"center", P::FrontCenter},
    {"centre", P::FrontCenter},
    {"lfe", P::LowFrequency},
    {"subwoofer", P::LowFrequency},
    {"lowfrequencyemmiter", P::LowFrequency},
    {"lowfrequencyemitter", P::LowFrequency},
    {"lowfrequencyemission", P::LowFrequency},
    {"lowfrequencyeffects", P::LowFrequency},
    {"backleft", P::BackLeft},
    {"rearleft", P::BackLeft},
    {"bl", P::BackLeft},
    {"backright", P::BackRight},
    {"rearright", P::BackRight},
    {"br", P::BackRight},
    {"frontleftcenter", P::FrontLeftOfCenter},
    {"frontleftofcenter", P::FrontLeftOfCenter},
    {"flc", P::FrontLeftOfCenter},
    {"frontrightcenter", P::FrontRightOfCenter},
    {"frontrightofcenter", P::FrontRightOfCenter},
    {"frc", P::FrontRightOfCenter},
    {"backcenter", P::BackCenter},
    {"backcentre", P::BackCenter},
    {"rearcenter", P::BackCenter},
    {"rearcentre", P::BackCenter},
    {"bc", P::BackCenter},
    {"sideleft", P::SideLeft},
    {"sl", P::SideLeft},
    {"sideright", P::SideRight},
    {"sr", P::SideRight},
    {"topcenter", P::TopCenter},
    {"topcentre", P::TopCenter},
    {"tc", P::TopCenter},
    {"topfrontleft", P::TopFrontLeft},
    {"tfl", P::TopFrontLeft},
    {"topfrontcenter", P::TopFrontCenter},
    {"topfrontcentre", P::TopFrontCenter},
    {"tfc", P::TopFrontCenter},
    {"topfrontright", P::TopFrontRight},
    {"tfr", P::TopFrontRight},
    {"topbackleft", P::TopBackLeft},
    {"toprearleft", P::TopBackLeft},
    {"tbl", P::TopBackLeft},
    {"topbackcenter", P::TopBackCenter},
    {"topbackcentre", P::TopBackCenter},
    {"toprearcenter", P::TopBackCenter},
    {"toprearcentre", P::TopBackCenter},
    {"tbc", P::TopBackCenter},
    {"topbackright", P::TopBackRight},
    {"toprearright", P::TopBackRight},
    {"tbr", P::TopBackRight},
}};

}  // namespace

std::optional<SpeakerPosition> speaker_position(std::string_view name) {
  // The table holds only folded keys, so the name must be folded the same way before it is
  // compared.
  const std::string key = folded(name);
  // This is a linear search of the table. Every spelling appears once, so the order of entries
  // never changes the result; for example, "Rear Left" folds to "rearleft" and gives BackLeft.
  for (const auto& [spelling, position] : kSpellings) {
    if (key == spelling) return position;
  }
  return std::nullopt;
}

}  // namespace velarion::backend
