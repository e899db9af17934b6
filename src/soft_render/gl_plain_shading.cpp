/*
 * Provides draw-command callbacks that swap ImGui's OpenGL program for one that outputs only the
 * vertex colour or only the texture, with or without blending. The GL functions are looked up on
 * first use; if any is missing, every callback does nothing and the renderer's program stays. Both
 * programs bind the current renderer program's attribute locations and copy its projection on each
 * switch, so its vertex setup feeds them unchanged. One global holds all the state.
 */
#include "soft_render/gl_plain_shading.hpp"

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

  bool load() {
    bool all = true;
    // Every name is looked up even after one fails, and a single missing entry point makes the
    // whole set unusable.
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

// The renderer's shaders multiply the vertex colour by the texture; these leave one of the two
// out and keep the rest word for word, so a white texel or a white vertex gives the same value.
constexpr const GLchar* kVertexShader =
    "#version 130\n"
    "uniform mat4 ProjMtx;\n"
    "in vec2 Position;\n"
    "in vec2 UV;\n"
    "in vec4 Color;\n"
    "out vec2 Frag_UV;\n"
    "out vec4 Frag_Color;\n"
    "void main() {\n"
    "  Frag_UV = UV;\n"
    "  Frag_Color = Color;\n"
    "  gl_Position = ProjMtx * vec4(Position.xy, 0, 1);\n"
    "}\n";
constexpr const GLchar* kPlainFragmentShader =
    "#version 130\n"
    "in vec2 Frag_UV;\n"
    "in vec4 Frag_Color;\n"
    "out vec4 Out_Color;\n"
    "void main() {\n"
    "  Out_Color = Frag_Color;\n"
    "}\n";
// Mesa's software renderer shades colour times texture wrongly along its fast path (from a
// texture it keeps as B, G, R, A it leaves transparent pixels), the texture alone right.
constexpr const GLchar* kTextureFragmentShader =
    "#version 130\n"
    "uniform sampler2D Texture;\n"
    "in vec2 Frag_UV;\n"
    "in vec4 Frag_Color;\n"
    "out vec4 Out_Color;\n"
    "void main() {\n"
    "  Out_Color = texture(Texture, Frag_UV.st);\n"
    "}\n";

struct Program {
  GLuint id = 0;  // 0 when it could not be built
  GLint projection = -1;
};

struct ShadingPrograms {
  // Unloaded until the first switch tries the lookup; Missing then lasts until release, so a
  // failed lookup is not repeated for every command.
  enum class Api { Unloaded, Loaded, Missing };
  GlProgramApi gl;
  Api api = Api::Unloaded;
  GLuint built_for = 0;  // the renderer's program whose attribute locations these share
  // The location of the renderer program's projection, which is read back on every switch.
  GLint renderer_projection = -1;
  Program plain;
  Program texture_only;
};

ShadingPrograms g_programs;

GLuint compile(GlProgramApi& gl, GLenum kind, const GLchar* source) {
  const GLuint shader = gl.CreateShader(kind);
  gl.ShaderSource(shader, 1, &source, nullptr);
  gl.CompileShader(shader);
  GLint ok = GL_FALSE;
  gl.GetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  // A failed shader is deleted here, so callers only see 0 and have nothing to clean up.
  if (ok == GL_TRUE) return shader;
  gl.DeleteShader(shader);
  return 0;
}

struct Attributes {
  GLint position;
  GLint uv;
  GLint colour;
};

Program link(GlProgramApi& gl, const Attributes& at, const GLchar* fragment_source) {
  const GLuint vertex = compile(gl, GL_VERTEX_SHADER, kVertexShader);
  const GLuint fragment = compile(gl, GL_FRAGMENT_SHADER, fragment_source);
  if (vertex == 0 || fragment == 0) {
    if (vertex != 0) gl.DeleteShader(vertex);
    if (fragment != 0) gl.DeleteShader(fragment);
    return {};
  }
  const GLuint program = gl.CreateProgram();
  gl.AttachShader(program, vertex);
  gl.AttachShader(program, fragment);
  // Locations are bound before linking, since binding takes effect at link time; the vertex arrays
  // the renderer set up then feed these programs as well.
  gl.BindAttribLocation(program, static_cast<GLuint>(at.position), "Position");
  gl.BindAttribLocation(program, static_cast<GLuint>(at.uv), "UV");
  gl.BindAttribLocation(program, static_cast<GLuint>(at.colour), "Color");
  gl.LinkProgram(program);
  // This only flags the shaders for deletion; the linked program keeps them while they stay
  // attached.
  gl.DeleteShader(vertex);
  gl.DeleteShader(fragment);
  GLint linked = GL_FALSE;
  gl.GetProgramiv(program, GL_LINK_STATUS, &linked);
  const GLint projection = gl.GetUniformLocation(program, "ProjMtx");
  // Without ProjMtx the matrix could not be copied in, so such a program counts as unbuilt.
  if (linked != GL_TRUE || projection < 0) {
    gl.DeleteProgram(program);
    return {};
  }
  return {program, projection};
}

void delete_programs(ShadingPrograms& p) {
  if (p.plain.id != 0) p.gl.DeleteProgram(p.plain.id);
  if (p.texture_only.id != 0) p.gl.DeleteProgram(p.texture_only.id);
  p.plain = {};
  p.texture_only = {};
}

// Builds both programs to match `renderer`'s attribute locations, once per renderer program;
// leaves a program 0 when it cannot.
void build_for(GLuint renderer) {
  ShadingPrograms& p = g_programs;
  GlProgramApi& gl = p.gl;
  delete_programs(p);
  // The renderer program is recorded before any check, so one that cannot be matched is not
  // retried on every command; both programs then stay 0.
  p.built_for = renderer;
  const Attributes at{gl.GetAttribLocation(renderer, "Position"),
                      gl.GetAttribLocation(renderer, "UV"),
                      gl.GetAttribLocation(renderer, "Color")};
  p.renderer_projection = gl.GetUniformLocation(renderer, "ProjMtx");
  if (at.position < 0 || at.uv < 0 || at.colour < 0 || p.renderer_projection < 0) return;
  p.plain = link(gl, at, kPlainFragmentShader);
  p.texture_only = link(gl, at, kTextureFragmentShader);
}

void switch_to(Program ShadingPrograms::*which, bool blend) {
  ShadingPrograms& p = g_programs;
  if (p.api == ShadingPrograms::Api::Unloaded) {
    p.api = p.gl.load() ? ShadingPrograms::Api::Loaded : ShadingPrograms::Api::Missing;
  }
  if (p.api == ShadingPrograms::Api::Missing) return;
  GLint current = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &current);
  const auto active = static_cast<GLuint>(current);
  // Within a run one of ours is already current; otherwise the renderer's is.
  const bool ours = active != 0 && (active == p.plain.id || active == p.texture_only.id);
  // Only a renderer program other than the one last built for triggers a rebuild, so the programs
  // are built once and reused frame after frame.
  if (!ours && active != p.built_for) build_for(active);
  const Program& program = p.*which;
  // When the program is unbuilt, the current program and blending are left as they are.
  if (program.id == 0) return;
  GLfloat projection[16];
  // The projection is read each time rather than kept, because the renderer sets it from each
  // frame's display position and size.
  p.gl.GetUniformfv(p.built_for, p.renderer_projection, projection);
  p.gl.UseProgram(program.id);
  p.gl.UniformMatrix4fv(program.projection, 1, GL_FALSE, projection);
  // Only the opaque plain variant turns blending off; the others turn it on.
  if (blend) {
    glEnable(GL_BLEND);
  } else {
    glDisable(GL_BLEND);
  }
}

}  // namespace

void shade_plain(const ImDrawList*, const ImDrawCmd*) {
  switch_to(&ShadingPrograms::plain, true);
}

void shade_plain_opaque(const ImDrawList*, const ImDrawCmd*) {
  switch_to(&ShadingPrograms::plain, false);
}

void shade_texture_only(const ImDrawList*, const ImDrawCmd*) {
  switch_to(&ShadingPrograms::texture_only, true);
}

// False until a renderer program has been matched and the texture-only program has linked.
bool texture_only_shading_ready() {
  return g_programs.texture_only.id != 0;
}

// Deletes the programs and resets the state to Unloaded, so a later switch looks the functions up
// again; the GL context must still be current.
void release_plain_shading() {
  delete_programs(g_programs);
  g_programs = ShadingPrograms{};
}

}  // namespace velarion::shell
