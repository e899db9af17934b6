// Program entry: without arguments one window titled "Velarion" with the control panel above
// the plots; with arguments the command line (list, record).
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/draw_fingerprint.hpp"
#include "app/export.hpp"
#include "app/frame_pacer.hpp"
#include "app/recorder_app.hpp"
#include "app/settings.hpp"
#include "app/shell.hpp"
#include "backend/backend.hpp"
#include "cli/command_line.hpp"
#include "display_loss.hpp"
#include "display_scale.hpp"
#include "gl_texture_uploader.hpp"
#include "glfw_input.hpp"
#include "soft_render/frame_clear.hpp"
#include "soft_render/gl_opaque_fill.hpp"
#include "soft_render/gl_plain_shading.hpp"
#include "soft_render/plain_shading.hpp"
#include "soft_render/rectangle_runs.hpp"
#include "ui/painter.hpp"

namespace {

using velarion::app::FramePacer;

// Set by SIGINT, SIGTERM and SIGHUP (the terminal closed): the loop then closes the window the
// normal way, so a running recording is stopped and its file finalized rather than left with
// placeholder sizes.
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

// GLFW has no default window size; this one (in points) holds the control panel and the
// three plots. A first window is shrunk to the monitor's work area less this margin.
constexpr int kDefaultWidth = 1280;
constexpr int kDefaultHeight = 1080;
constexpr int kScreenMargin = 24;

// Screen coordinates per point: GLFW scales a new window's size by the monitor's content scale
// on X11 (GLFW_SCALE_TO_MONITOR); Apple's screen coordinates are points already.
float screen_scale(GLFWmonitor* monitor) {
#if defined(__APPLE__)
  (void)monitor;
  return 1.0F;
#else
  float x = 1.0F;
  float y = 1.0F;
  if (monitor != nullptr) glfwGetMonitorContentScale(monitor, &x, &y);
  return x > 0.0F ? x : 1.0F;
#endif
}

velarion::app::ScreenArea work_area(GLFWmonitor* monitor) {
  velarion::app::ScreenArea area;
  glfwGetMonitorWorkarea(monitor, &area.x, &area.y, &area.width, &area.height);
  return area;
}

// The first window's size and position in screen coordinates: the remembered ones where they
// still fit the monitors connected now, else the preferred size shrunk to the primary monitor.
velarion::app::WindowGeometry first_window(
    const std::optional<velarion::app::WindowGeometry>& remembered) {
  GLFWmonitor* primary = glfwGetPrimaryMonitor();
  if (primary == nullptr) return {kDefaultWidth, kDefaultHeight, std::nullopt, std::nullopt};
  const velarion::app::ScreenArea primary_area = work_area(primary);
  if (remembered) {
    int count = 0;
    GLFWmonitor** monitors = glfwGetMonitors(&count);
    std::vector<velarion::app::ScreenArea> areas;
    for (int i = 0; i < count; ++i) areas.push_back(work_area(monitors[i]));
    return velarion::app::place_remembered_window(*remembered, areas, primary_area, kScreenMargin);
  }
  const float scale = screen_scale(primary);
  return velarion::app::fit_window(static_cast<int>(std::lround(kDefaultWidth * scale)),
                                   static_cast<int>(std::lround(kDefaultHeight * scale)),
                                   primary_area, kScreenMargin);
}

// The window's size and position now; nothing while it is minimised.
std::optional<velarion::app::WindowGeometry> window_geometry(GLFWwindow* window) {
  if (glfwGetWindowAttrib(window, GLFW_ICONIFIED) == GLFW_TRUE) return std::nullopt;
  velarion::app::WindowGeometry geometry;
  glfwGetWindowSize(window, &geometry.width, &geometry.height);
  int x = 0;
  int y = 0;
  glfwGetWindowPos(window, &x, &y);
  geometry.x = x;
  geometry.y = y;
  return geometry;
}

// Sleeps until the next frame is due, or until input arrives, which is answered at once and
// owed the frames that let the toolkit settle.
void wait_for_frame(FramePacer& pacer, velarion::shell::GlfwInput& input) {
  for (;;) {
    const auto wait = pacer.wait(FramePacer::Clock::now());
    if (wait <= FramePacer::Clock::duration::zero()) {
      glfwPollEvents();
      if (input.take_activity()) pacer.input_arrived();
      return;
    }
    glfwWaitEventsTimeout(std::chrono::duration<double>(wait).count());
    if (input.take_activity()) {
      pacer.input_arrived();
      return;
    }
  }
}

std::expected<void, std::string> run_shell() {
  // What was chosen last time; what is wrong in it is said in one line and left at its default.
  const std::filesystem::path settings_file = velarion::app::settings_path();
  velarion::app::LoadedSettings remembered = velarion::app::load_settings(settings_file);
  std::string settings_warning = remembered.warning;

  glfwSetErrorCallback(on_glfw_error);
  if (glfwInit() == GLFW_FALSE) return std::unexpected(glfw_failure("cannot initialise GLFW"));

  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  // On a scaled monitor the window keeps its size in points.
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  // Nothing is depth-tested or stencilled. Without those buffers Mesa's software renderer can
  // fill plain rectangles and clears along its fast path, several times cheaper a pixel.
  glfwWindowHint(GLFW_DEPTH_BITS, 0);
  glfwWindowHint(GLFW_STENCIL_BITS, 0);
  // Placed before it is shown, so it never opens at one place and jumps to another.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  const velarion::app::WindowGeometry first = first_window(remembered.settings.window);
  // GLFW scales the size it is given by the content scale; the geometry is in screen units.
  const float scale = screen_scale(glfwGetPrimaryMonitor());
  GLFWwindow* window = glfwCreateWindow(static_cast<int>(std::lround(first.width / scale)),
                                        static_cast<int>(std::lround(first.height / scale)),
                                        "Velarion", nullptr, nullptr);
  if (window == nullptr) {
    std::string error = glfw_failure("cannot create an OpenGL 3 window");
    glfwTerminate();
    return std::unexpected(error);
  }
  if (first.x && first.y) glfwSetWindowPos(window, *first.x, *first.y);
  glfwShowWindow(window);
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing survives the process
  io.LogFilename = nullptr;
  ImGui::StyleColorsDark();
  velarion::shell::GlfwInput input(window);
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  input.take_keys();
  if (!ImGui_ImplOpenGL3_Init("#version 130")) {
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    return std::unexpected(std::string("cannot initialise the OpenGL 3 renderer"));
  }
  velarion::ui::set_opaque_fill(velarion::shell::clear_opaque_rect);

  {
    velarion::shell::DisplayScale scale(window, std::cerr);
    velarion::app::RecorderApp app;
    const std::string not_applied = velarion::app::apply_settings(remembered.settings, app);
    if (!not_applied.empty()) {
      settings_warning += (settings_warning.empty() ? "" : "; ") + not_applied;
    }
    if (!settings_warning.empty()) {
      std::cerr << "Warning: settings " << settings_file.string() << ": " << settings_warning
                << '\n';
    }
    // A file that is there but could not be read holds the user's choices: it is left alone,
    // and what is chosen now lasts for this session only.
    if (remembered.unreadable) {
      app.settings_notice = "Settings: " + settings_file.string() +
                            " cannot be read; the choices made now will not be saved.";
    }
    velarion::app::SettingsKeeper keeper(settings_file, remembered.settings,
                                         velarion::app::default_file_replace_steps(),
                                         !remembered.unreadable);
    // A minimised window keeps the geometry it had before.
    std::optional<velarion::app::WindowGeometry> geometry = remembered.settings.window;
    velarion::app::SettingsKeeper::Clock::time_point settings_looked_at{};
    const auto current_settings = [&] {
      if (auto now = window_geometry(window)) geometry = now;
      return velarion::app::capture_settings(app, geometry);
    };
    velarion::DisplayLossGuard display_loss(app, window);
    velarion::shell::GlTextureUploader uploader;
    velarion::app::Shell shell(uploader, &scale.fonts());
    std::signal(SIGINT, on_quit_signal);
    std::signal(SIGTERM, on_quit_signal);
    std::signal(SIGHUP, on_quit_signal);
    FramePacer pacer;
    bool rendered = false;
    // What the window shows: the last presented frame's fingerprint and framebuffer size.
    std::uint64_t shown = 0;
    int shown_width = -1;
    int shown_height = -1;
    while (glfwWindowShouldClose(window) == GLFW_FALSE && !g_quit_requested.load()) {
      wait_for_frame(pacer, input);
      display_loss.watch_protocol_errors();
      pacer.frame_started(FramePacer::Clock::now(), app.is_recording);
      scale.refresh_fonts(rendered);
      ImGui_ImplOpenGL3_NewFrame();
      ImGui_ImplGlfw_NewFrame();
      // The toolkit has just asked the window its size: gone, it answered with an error (and a
      // size no frame can be laid out in).
      if (const auto lost = display_loss.window_lost()) {
        // The window's geometry as last seen: asking for it now would ask a window that is gone.
        keeper.flush(velarion::app::capture_settings(app, geometry));
        display_loss.end_session(*lost);
      }
      scale.apply_to_frame();
      input.deliver();
      ImGui::NewFrame();
      shell.update(app);
      ImGui::Render();
      // A few looks a second at what is chosen; the keeper writes a change within a second.
      if (const auto now = velarion::app::SettingsKeeper::Clock::now();
          now - settings_looked_at >= std::chrono::milliseconds(250)) {
        settings_looked_at = now;
        keeper.update(current_settings(), now);
      }
      int width = 0;
      int height = 0;
      glfwGetFramebufferSize(window, &width, &height);
      // Idle, a frame that draws what the window already shows is not drawn again: rasterising
      // and presenting it is nearly all a frame costs with a software renderer.
      const bool exposed = input.take_exposed();
      // A picture asked for is read from this very frame, so it is drawn whatever it shows.
      if (!pacer.must_present() && !exposed && rendered && width == shown_width &&
          height == shown_height && !app.png_request) {
        const std::uint64_t fingerprint = velarion::app::draw_fingerprint(*ImGui::GetDrawData());
        if (fingerprint == shown) continue;
        shown = fingerprint;
      } else {
        shown = 0;  // not worked out: the next idle frame is drawn once more
      }
      shown_width = width;
      shown_height = height;
      glViewport(0, 0, width, height);
      // The central panel draws no background of its own (it covers the whole window, and
      // filling it costs a software renderer a third of its frame); the clear gives the same
      // colour: the panel's colour at its opacity over the window's.
      const ImVec4 panel = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
      const float under = 0.1F * (1.0F - panel.w);
      const auto level = [](float v) {
        return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0F, 1.0F) * 255.0F));
      };
      const velarion::ui::Rgba backdrop{level(panel.x * panel.w + under),
                                        level(panel.y * panel.w + under),
                                        level(panel.z * panel.w + under), 255};
      // The plots' dark backgrounds cover most of the window: the frame clear, nearly free,
      // paints them, and only the rest is cleared to the panel's colour.
      velarion::shell::clear_frame(
          velarion::ui::plan_frame_clear(*ImGui::GetDrawData(), width, height, backdrop,
                                         velarion::shell::clear_opaque_rect),
          backdrop, height);
      // Rectangles in draw calls of their own, which the software renderer fills fastest;
      // plain shapes (grid lines, waveform columns, curves) need no font-atlas lookup, and the
      // spectrogram image no multiplication by its white vertices.
      velarion::ui::separate_rectangles(*ImGui::GetDrawData());
      velarion::ui::mark_plain_runs(
          *ImGui::GetDrawData(), io.Fonts->TexID, io.Fonts->TexUvWhitePixel,
          {velarion::shell::shade_plain, velarion::shell::shade_plain_opaque,
           velarion::shell::shade_texture_only});
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
      if (app.png_request) {
        // The plot's pixels as drawn, before the buffers swap; rows come bottom first.
        const ImVec2 fb_scale = io.DisplayFramebufferScale;
        const velarion::ui::Rect plot = app.spectrum_plot;
        const int left = std::max(0, static_cast<int>(std::floor(plot.left * fb_scale.x)));
        const int right = std::min(width, static_cast<int>(std::ceil(plot.right * fb_scale.x)));
        const int top = std::max(0, static_cast<int>(std::floor(plot.top * fb_scale.y)));
        const int bottom = std::min(height, static_cast<int>(std::ceil(plot.bottom * fb_scale.y)));
        std::string error;
        if (right > left && bottom > top) {
          const int w = right - left;
          const int h = bottom - top;
          std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 4);
          glPixelStorei(GL_PACK_ALIGNMENT, 1);
          glReadBuffer(GL_BACK);
          glReadPixels(left, height - bottom, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
          error = velarion::app::write_png_bottom_up(*app.png_request, w, h, pixels);
        } else {
          error = "the spectrum is not on the screen";
        }
        app.png_written(*app.png_request, error);
      }
      glfwSwapBuffers(window);
      rendered = true;
    }
    // Closing during a recording finalizes the file instead of abandoning it.
    if (app.is_recording) app.stop_recording();
    keeper.flush(current_settings());
    uploader.release();
  }
  velarion::shell::release_plain_shading();

  velarion::ui::set_opaque_fill(nullptr);
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    return velarion::cli::run_command_line(argc, argv, std::cout, std::cerr,
                                           velarion::backend::create_backend);
  }
  auto result = run_shell();
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().c_str());
    return 1;
  }
  return 0;
}
