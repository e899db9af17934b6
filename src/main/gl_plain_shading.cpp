/*
 * Gives ImGui's OpenGL renderer draw-callback hooks that swap its program for an untextured one,
 * so the commands after the hook draw vertex colour alone, with blending on or off. The first hook
 * looks up the GL 2.0 program entry points through GLFW; if any is missing, every hook does
 * nothing. The plain program is built against whichever program is current, sharing its attribute
 * locations so the renderer's vertex setup feeds it unchanged, and is rebuilt when that program
 * changes. release_plain_shading deletes it and resets all state, so the next hook loads and
 * builds anew.
 */
#include "gl_plain_shading.hpp"

#include <GLFW/glfw3.h>

#include <type_traits>

namespace velarion::shell {

namespace {

// The GL 2.0 entry points this needs, looked up at run time like the renderer's own.
struct GlProgramApi {
  GLuint (*CreateShader)(GLenum) = nullptr;
  void (*ShaderSource)(GLuint, GLsizei, const GLchar* const*, const GLint*) = nullptr;
  void (*CompileShader)(GLuint) = nullptr;
  void (*GetShaderiv)(GLuint, GLenum, GLint*) = nullptr;
  void (*DeleteShader)(GLuint) = nullptr;
  GLuint (*CreateProgram)() = nullptr;
  void (*AttachShader)(GLuint, GLuint) = nullptr;
  void (*BindAttribLocation)(GLuint, GLuint, const GLchar*) = nullptr;
  void (*LinkProgram)(GLuint) = nullptr;
  void (*GetProgramiv)(GLuint, GLenum, GLint*) = nullptr;
  void (*DeleteProgram)(GLuint) = nullptr;
  GLint (*GetAttribLocation)(GLuint, const GLchar*) = nullptr;
  GLint (*GetUniformLocation)(GLuint, const GLchar*) = nullptr;
  void (*GetUniformfv)(GLuint, GLint, GLfloat*) = nullptr;
  void (*UniformMatrix4fv)(GLint, GLsizei, GLboolean, const GLfloat*) = nullptr;
  void (*UseProgram)(GLuint) = nullptr;

  // Fills every pointer even after one lookup fails and returns true only when all sixteen were
  // found.
  bool load() {
    bool all = true;
    const auto get = [&all](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(glfwGetProcAddress(name));
      all = all && fn != nullptr;
    };
    get(CreateShader, "glCreateShader");
    get(ShaderSource, "glShaderSource");
    get(CompileShader, "glCompileShader");
    get(GetShaderiv, "glGetShaderiv");
    get(DeleteShader, "glDeleteShader");
    get(CreateProgram, "glCreateProgram");
    get(AttachShader, "glAttachShader");
    get(BindAttribLocation, "glBindAttribLocation");
    get(LinkProgram, "glLinkProgram");
    get(GetProgramiv, "glGetProgramiv");
    get(DeleteProgram, "glDeleteProgram");
    get(GetAttribLocation, "glGetAttribLocation");
    get(GetUniformLocation, "glGetUniformLocation");
    get(GetUniformfv, "glGetUniformfv");
    get(UniformMatrix4fv, "glUniformMatrix4fv");
    get(UseProgram, "glUseProgram");
    return all;
  }
};

// The renderer's shaders multiply this colour by the texture; these leave the texture out and
// keep the rest word for word, so a white texel gives the same value.
constexpr const GLchar* kVertexShader =
    "#version 130\n"
    "uniform mat4 ProjMtx;\n"
    "in vec2 Position;\n"
    "in vec4 Color;\n"
    "out vec4 Frag_Color;\n"
    "void main() {\n"
    "  Frag_Color = Color;\n"
    "  gl_Position = ProjMtx * vec4(Position.xy, 0, 1);\n"
    "}\n";
constexpr const GLchar* kFragmentShader =
    "#version 130\n"
    "in vec4 Frag_Color;\n"
    "out vec4 Out_Color;\n"
    "void main() {\n"
    "  Out_Color = Frag_Color;\n"
    "}\n";

struct PlainProgram {
  enum class Api { Unloaded, Loaded, Missing };
  GlProgramApi gl;
  Api api = Api::Unloaded;
  // Recorded even when the build fails, so a failed build is not retried on every hook for the
  // same renderer program.
  GLuint built_for = 0;  // the renderer's program whose attribute locations `program` shares
  GLuint program = 0;    // 0 when it could not be built for `built_for`
  GLint projection = -1;
  // Read from `built_for` on each switch, so the plain program always draws with the renderer's
  // current projection.
  GLint renderer_projection = -1;
};

// Shared by all hooks and kept between frames; reset only by release_plain_shading.
PlainProgram g_plain;

GLuint compile(GlProgramApi& gl, GLenum kind, const GLchar* source) {
  const GLuint shader = gl.CreateShader(kind);
  gl.ShaderSource(shader, 1, &source, nullptr);
  gl.CompileShader(shader);
  GLint ok = GL_FALSE;
  gl.GetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  // On failure the shader is deleted and 0 returned, with no log read; the caller treats 0 as
  // failure.
  if (ok == GL_TRUE) return shader;
  gl.DeleteShader(shader);
  return 0;
}

// Builds the plain program to match `renderer`'s attribute locations, once per renderer
// program; leaves it 0 when it cannot.
void build_for(GLuint renderer) {
  PlainProgram& p = g_plain;
  GlProgramApi& gl = p.gl;
  // The old program's attribute bindings matched the previous renderer program, so it cannot be
  // reused.
  if (p.program != 0) gl.DeleteProgram(p.program);
  p.program = 0;
  p.built_for = renderer;
  const GLint position = gl.GetAttribLocation(renderer, "Position");
  const GLint colour = gl.GetAttribLocation(renderer, "Color");
  p.renderer_projection = gl.GetUniformLocation(renderer, "ProjMtx");
  // A current program without these names, such as 0, leaves the plain program 0 until the
  // renderer's program changes.
  if (position < 0 || colour < 0 || p.renderer_projection < 0) return;
  const GLuint vertex = compile(gl, GL_VERTEX_SHADER, kVertexShader);
  const GLuint fragment = compile(gl, GL_FRAGMENT_SHADER, kFragmentShader);
  if (vertex == 0 || fragment == 0) {
    if (vertex != 0) gl.DeleteShader(vertex);
    if (fragment != 0) gl.DeleteShader(fragment);
    return;
  }
  const GLuint program = gl.CreateProgram();
  gl.AttachShader(program, vertex);
  gl.AttachShader(program, fragment);
  // Bound before linking, so Position and Color read the attribute indices the renderer's vertex
  // setup already feeds.
  gl.BindAttribLocation(program, static_cast<GLuint>(position), "Position");
  gl.BindAttribLocation(program, static_cast<GLuint>(colour), "Color");
  gl.LinkProgram(program);
  // Once attached and linked, the shaders are freed with the program.
  gl.DeleteShader(vertex);
  gl.DeleteShader(fragment);
  GLint linked = GL_FALSE;
  gl.GetProgramiv(program, GL_LINK_STATUS, &linked);
  // A ProjMtx location below 0 would leave the projection unset, so such a program is discarded
  // like a failed link.
  const GLint projection = gl.GetUniformLocation(program, "ProjMtx");
  if (linked != GL_TRUE || projection < 0) {
    gl.DeleteProgram(program);
    return;
  }
  p.program = program;
  p.projection = projection;
}

void switch_to_plain(bool blend) {
  PlainProgram& p = g_plain;
  if (p.api == PlainProgram::Api::Unloaded) {
    p.api = p.gl.load() ? PlainProgram::Api::Loaded : PlainProgram::Api::Missing;
  }
  if (p.api == PlainProgram::Api::Missing) return;
  GLint current = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &current);
  const auto renderer = static_cast<GLuint>(current);
  // Within a run the plain program is already current; otherwise the renderer's is.
  if (p.program == 0 || renderer != p.program) {
    if (renderer != p.built_for) build_for(renderer);
    if (p.program == 0) return;
  }
  GLfloat projection[16];
  // Queried from the renderer's program object, which works even while the plain program is
  // current.
  p.gl.GetUniformfv(p.built_for, p.renderer_projection, projection);
  p.gl.UseProgram(p.program);
  p.gl.UniformMatrix4fv(p.projection, 1, GL_FALSE, projection);
  // Disabled for shade_plain_opaque, so the vertex colour overwrites the framebuffer as is.
  if (blend) {
    glEnable(GL_BLEND);
  } else {
    glDisable(GL_BLEND);
  }
}

}  // namespace

void shade_plain(const ImDrawList*, const ImDrawCmd*) {
  switch_to_plain(true);
}

void shade_plain_opaque(const ImDrawList*, const ImDrawCmd*) {
  switch_to_plain(false);
}

void release_plain_shading() {
  PlainProgram& p = g_plain;
  if (p.program != 0) p.gl.DeleteProgram(p.program);
  // Setting the API back to Unloaded makes the next hook look the entry points up again.
  p = PlainProgram{};
}

}  // namespace velarion::shell
