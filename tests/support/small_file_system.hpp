// A small tmpfs of a test's own (mounting needs root), for a disk that fills or is full.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace velarion::testing {

// Mounted at `path` (created) for the object's lifetime, unmounted however the test ends.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& path, const char* size) : path_(path) {
    std::filesystem::create_directory(path_);
    const std::string options = std::string("size=") + size;
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

  // Fills every free byte with one file of that name; true once a write found no room.
  bool fill(const std::string& name) {
    std::FILE* file = std::fopen((path_ + "/" + name).c_str(), "wb");
    if (file == nullptr) return false;
    std::setvbuf(file, nullptr, _IONBF, 0);
    // tmpfs hands out whole pages: once a page-sized write finds no room, none is left.
    const std::vector<char> block(4096, 'x');
    int error = 0;
    for (int i = 0; i < 1'000'000 && error == 0; ++i) {
      if (std::fwrite(block.data(), 1, block.size(), file) < block.size()) error = errno;
    }
    std::fclose(file);
    return error == ENOSPC;
  }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace velarion::testing
