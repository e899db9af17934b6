// Program entry: one window titled "Velarion" with the control panel above the plots.
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>

#include "app/recorder_app.hpp"
#include "app/shell.hpp"
#include "display_loss.hpp"
#include "ui/waterfall.hpp"

namespace {

// Keeps the spectrogram image in one GL texture, recreated only when its size changes.
class GlTextureUploader final : public velarion::ui::TextureUploader {
 public:
  velarion::ui::TextureId upload(const velarion::ui::RgbaImage& image) override {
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
    if (w != width_ || h != height_) {
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                   image.pixels.data());
      width_ = w;
      height_ = h;
    } else {
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, image.pixels.data());
    }
    return static_cast<velarion::ui::TextureId>(texture_);
  }

  void release() {
    if (texture_ != 0) glDeleteTextures(1, &texture_);
    texture_ = 0;
  }

 private:
  GLuint texture_ = 0;
  GLsizei width_ = -1;
  GLsizei height_ = -1;
};

// Set by SIGINT/SIGTERM: the loop then closes the window the normal way, so a running
// recording is stopped and its file finalized rather than left with placeholder sizes.
std::atomic<bool> g_quit_requested{false};

extern "C" void on_quit_signal(int) {
  g_quit_requested.store(true);
}

// The last error GLFW reported, for the "Error: " line.
std::string g_glfw_error;

void on_glfw_error(int code, const char* description) {
  g_glfw_error = std::string(description != nullptr ? description : "unknown GLFW error") +
                 " (GLFW error " + std::to_string(code) + ")";
}

std::string glfw_failure(const char* what) {
  return g_glfw_error.empty() ? std::string(what) : std::string(what) + ": " + g_glfw_error;
}

// GLFW has no default window size; this one holds the control panel and the three plots.
constexpr int kDefaultWidth = 1280;
constexpr int kDefaultHeight = 1060;
// A new frame at least this often, also without input, so plots and meters move.
constexpr double kFrameTimeoutSeconds = 0.033;

std::expected<void, std::string> run_shell() {
  glfwSetErrorCallback(on_glfw_error);
  if (glfwInit() == GLFW_FALSE) return std::unexpected(glfw_failure("cannot initialise GLFW"));

  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  GLFWwindow* window =
      glfwCreateWindow(kDefaultWidth, kDefaultHeight, "Velarion", nullptr, nullptr);
  if (window == nullptr) {
    std::string error = glfw_failure("cannot create an OpenGL 3 window");
    glfwTerminate();
    return std::unexpected(error);
  }
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing survives the process
  io.LogFilename = nullptr;
  ImGui::StyleColorsDark();
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  if (!ImGui_ImplOpenGL3_Init("#version 130")) {
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    return std::unexpected(std::string("cannot initialise the OpenGL 3 renderer"));
  }

  {
    velarion::app::RecorderApp app;
    const velarion::DisplayLossGuard display_loss(app);
    GlTextureUploader uploader;
    velarion::app::Shell shell(uploader);
    std::signal(SIGINT, on_quit_signal);
    std::signal(SIGTERM, on_quit_signal);
    while (glfwWindowShouldClose(window) == GLFW_FALSE && !g_quit_requested.load()) {
      glfwWaitEventsTimeout(kFrameTimeoutSeconds);
      ImGui_ImplOpenGL3_NewFrame();
      ImGui_ImplGlfw_NewFrame();
      ImGui::NewFrame();
      shell.update(app);
      ImGui::Render();
      int width = 0;
      int height = 0;
      glfwGetFramebufferSize(window, &width, &height);
      glViewport(0, 0, width, height);
      glClearColor(0.1F, 0.1F, 0.1F, 1.0F);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
      glfwSwapBuffers(window);
    }
    // Closing during a recording finalizes the file instead of abandoning it.
    if (app.is_recording) app.stop_recording();
    uploader.release();
  }

  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
  return {};
}

}  // namespace

int main() {
  auto result = run_shell();
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().c_str());
    return 1;
  }
  return 0;
}
