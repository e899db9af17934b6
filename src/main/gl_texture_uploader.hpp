// The spectrogram image's OpenGL texture.
#pragma once

#include <GLFW/glfw3.h>

#include "ui/waterfall.hpp"

namespace velarion::shell {

// Keeps the spectrogram image in one GL texture, recreated only when its size changes.
class GlTextureUploader final : public ui::TextureUploader {
 public:
  ui::TextureId upload(const ui::RgbaImage& image) override;
  void release();

 private:
  GLuint texture_ = 0;
  GLsizei width_ = -1;
  GLsizei height_ = -1;
  bool kept_order_ = false;  // stored with an unsized internal format
};

}  // namespace velarion::shell
