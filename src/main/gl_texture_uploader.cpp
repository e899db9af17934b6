// Uploading the spectrogram image into its OpenGL texture.
#include "gl_texture_uploader.hpp"

#include "soft_render/gl_plain_shading.hpp"

namespace velarion::shell {

ui::TextureId GlTextureUploader::upload(const ui::RgbaImage& image) {
  if (texture_ == 0) {
    glGenTextures(1, &texture_);
    glBindTexture(GL_TEXTURE_2D, texture_);
    // Nearest sampling keeps every texel exactly the colour its cell has.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  }
  glBindTexture(GL_TEXTURE_2D, texture_);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  const auto w = static_cast<GLsizei>(image.width);
  const auto h = static_cast<GLsizei>(image.height);
  // The image's bytes are B, G, R, A. With an unsized internal format Mesa keeps them so, and its
  // software renderer then samples the texture along its fast path, but draws it right there
  // only through the texture-only program; until that program runs, the sized format has the
  // driver store its own order, which every path draws right.
  const bool keep_order = texture_only_shading_ready();
  if (w != width_ || h != height_ || keep_order != kept_order_) {
    glTexImage2D(GL_TEXTURE_2D, 0, keep_order ? GL_RGBA : GL_RGBA8, w, h, 0, GL_BGRA,
                 GL_UNSIGNED_BYTE, image.pixels.data());
    width_ = w;
    height_ = h;
    kept_order_ = keep_order;
  } else {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_BGRA, GL_UNSIGNED_BYTE, image.pixels.data());
  }
  return static_cast<ui::TextureId>(texture_);
}

void GlTextureUploader::release() {
  if (texture_ != 0) glDeleteTextures(1, &texture_);
  texture_ = 0;
  width_ = -1;
  height_ = -1;
  kept_order_ = false;
}

}  // namespace velarion::shell
