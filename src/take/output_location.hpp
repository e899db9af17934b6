// Where a take's file goes: a relative output path is taken from the working folder when the
// program may write there (started from a terminal), and otherwise from the user's recordings
// folder (started by a launcher or the Finder, in / or another read-only folder).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace velarion::take {

// The user's music folder: `xdg-user-dir MUSIC` (or XDG_MUSIC_DIR in user-dirs.dirs when the
// tool is missing), else ~/Music; ~/Music on macOS. Empty when no home folder is known.
std::filesystem::path music_folder();

// The folder that relative output paths fall back to: "Velarion" in the music folder.
std::filesystem::path recordings_folder();

// Whether a file can be created in `folder`.
bool folder_writable(const std::filesystem::path& folder);

// The path a take for `typed` is written to: `typed` itself when it is absolute or the working
// folder is writable; else the same relative path inside recordings_folder(), whose folders
// are created here.
std::expected<std::string, std::string> resolve_output_path(const std::string& typed);

}  // namespace velarion::take
