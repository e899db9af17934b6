// A folder of its own for the files a benchmark or measuring tool writes. Each file is removed
// by the name its writer reports (a writer never overwrites: the name asked for may have been
// taken, and the file then has a numbered name); at the end the folder must be empty, and
// whatever is still there is named and removed with it.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace velarion::bench {

class ScratchDir {
 public:
  // A new folder "<prefix>-XXXXXX" in `parent`.
  static std::expected<ScratchDir, std::string> create(const std::filesystem::path& parent,
                                                       const std::string& prefix) {
    std::string pattern = (parent / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return std::unexpected("cannot create a folder in " + parent.string() + ": " +
                             std::generic_category().message(errno));
    }
    return ScratchDir(pattern);
  }

  ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScratchDir& operator=(ScratchDir&& other) noexcept {
    if (this != &other) {
      remove_all();
      path_ = std::exchange(other.path_, {});
    }
    return *this;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  // Whatever happened (a benchmark stopped early, a tool failed half-way), nothing stays.
  ~ScratchDir() { remove_all(); }

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

  // Removes a file by the name its writer reported.
  static void remove(const std::string& file) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }

  // The names of what is still in the folder (nothing, when every file was removed by its
  // reported name), then removes the folder with all of it.
  std::vector<std::string> close() {
    std::vector<std::string> left;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(path_, error)) {
      left.push_back(entry.path().filename().string());
    }
    remove_all();
    return left;
  }

  // Leaves the folder and what is in it where it is (a take the user asked to keep).
  std::filesystem::path keep() { return std::exchange(path_, {}); }

 private:
  explicit ScratchDir(std::filesystem::path path) : path_(std::move(path)) {}

  void remove_all() noexcept {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
  }

  std::filesystem::path path_;
};

// "a, b, c" for a report.
inline std::string join_names(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

}  // namespace velarion::bench
