/*
 * Draws decoded video frames with OpenGL ES 3. Each frame's planes are uploaded into cached
 * textures, and one triangle over the viewport runs a fragment shader that turns the samples into
 * RGB. ensure() builds the programs with the context current and must succeed before drawFrame
 * draws; release() frees everything and needs the same context. drawFrame picks the route by pixel
 * format: 8-bit NV12, packed RGB, 16-bit semi-planar, or separate planes, each with its own
 * texture formats and coefficients. The routes share four texture slots (0 to 2 for planes, 3 for
 * packed colour), so texture state set for one frame is still there for the next.
 */
#include "player/gl_video_pipeline.h"

#include <GLES2/gl2ext.h>
#include <glog/logging.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "player/throttle.h"
#include "player/video_layout.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
}

#ifndef GL_R16_EXT
// Token values for headers without the norm16 extension. Textures of these formats work only where
// the driver has it, which ensure() records in m_norm16.
#define GL_R16_EXT 0x822A
#define GL_RG16_EXT 0x822C
#endif

namespace vlplayer {
namespace {

// One triangle covering the viewport: x, y, u, v. v = 0 is the picture's
// first row, at the top of the window.
const GLfloat kTriangle[] = {-1.0f, -1.0f, 0.0f, 1.0f, 3.0f, -1.0f, 2.0f, 1.0f, -1.0f, 3.0f, 0.0f, -1.0f};

// Locations 0 and 1 must match the attribute indices set in ensure(). The triangle's corners reach
// u = 2 and v = -1, but the parts outside the viewport are clipped, so the visible pixels see only
// 0..1.
const char* kVertexSource = R"(#version 300 es
layout(location = 0) in vec2 a_pos;
layout(location = 1) in vec2 a_uv;
out vec2 v_uv;
void main() {
    v_uv = a_uv;
    gl_Position = vec4(a_pos, 0.0, 1.0);
}
)";

// Samples in 0..255 and the coefficient uniforms of the planar shader
// (u_yuv0 = yScale, yOffset, uvOffset; u_yuv1 = rV, gU, gV, bU), so a frame
// shows the same whichever route draws it. Chroma keeps its bilinear taps:
// only the planar route repeats it per block, to match the swscale upload
// it replaced.
const char* kNv12Source = R"(#version 300 es
precision highp float;
uniform sampler2D texY;
uniform sampler2D texUV;
uniform vec2 g_uvScale;
uniform vec4 g_uvClamp;
uniform vec4 u_yuv0;
uniform vec4 u_yuv1;
in vec2 v_uv;
out vec4 fragColor;
void main() {
    vec2 tuv = v_uv * g_uvScale;
    float Y = texture(texY, min(tuv, g_uvClamp.xy)).r * 255.0;
    vec2 C = texture(texUV, min(tuv, g_uvClamp.zw)).rg * 255.0;
    float y = (Y - u_yuv0.y) * u_yuv0.x;
    float u = C.x - u_yuv0.z;
    float v = C.y - u_yuv0.z;
    vec3 rgb = vec3(y + v * u_yuv1.x, y + u * u_yuv1.y + v * u_yuv1.z, y + u * u_yuv1.w);
    fragColor = vec4(floor(clamp(rgb, 0.0, 255.0) + 0.5) / 255.0, 1.0);
}
)";

// The NV12 shader for a picture that fills its planes (no decoder padding):
// there the clamps to the last picture texel are what CLAMP_TO_EDGE does
// anyway, and on a software rasteriser the two per-pixel min() cost a tenth
// of the draw.
std::string nv12FullSource() {
    // The clamps are cut out of the shared source, so the two NV12 shaders cannot drift apart in
    // their colour arithmetic.
    std::string s = kNv12Source;
    for (const char* clamp : {"min(tuv, g_uvClamp.xy)", "min(tuv, g_uvClamp.zw)"}) {
        // The text must match kNv12Source to the character: if an edit there changes an
        // expression, find returns npos and replace throws std::out_of_range.
        const size_t at = s.find(clamp);
        s.replace(at, std::strlen(clamp), "tuv");
    }
    return s;
}

// g_colorParams.x = 1 swaps red and blue, and y = 1 forces alpha to 1. Packed RGB needs no other
// conversion, so the sample passes through unchanged otherwise.
const char* kColourSource = R"(#version 300 es
precision highp float;
uniform sampler2D texColor;
uniform vec4 g_colorParams;
in vec2 v_uv;
out vec4 fragColor;
void main() {
    vec4 c = texture(texColor, v_uv);
    float swapRB = clamp(g_colorParams.x, 0.0, 1.0);
    float opaque = clamp(g_colorParams.y, 0.0, 1.0);
    fragColor = vec4(mix(c.rgb, c.bgr, swapRB), mix(c.a, 1.0, opaque));
}
)";

// Integer arithmetic of the 4:4:4 kernel on normalised samples: the stored
// value is recovered exactly at texel centres, shifted down to 8 bits, and
// the result rounded to the 8-bit value the kernel would store.
const char* kPlanarSource = R"(#version 300 es
precision highp float;
uniform sampler2D texY;
uniform sampler2D texU;
uniform sampler2D texV;
uniform float u_sampleMax;
uniform float u_shiftDiv;
uniform int u_semiPlanar;
uniform vec4 u_yuv0;
uniform vec4 u_yuv1;
uniform vec2 g_uvScale;
uniform vec4 g_uvClamp;
in vec2 v_uv;
out vec4 fragColor;
float sampleOf(float n) { return floor(floor(n * u_sampleMax + 0.5) / u_shiftDiv); }
void main() {
    vec2 t = v_uv * g_uvScale;
    vec2 tc = min(t, g_uvClamp.zw);
    float Y = sampleOf(texture(texY, min(t, g_uvClamp.xy)).r);
    float U;
    float V;
    if (u_semiPlanar == 1) {
        vec2 c = texture(texU, tc).rg;
        U = sampleOf(c.r);
        V = sampleOf(c.g);
    } else {
        U = sampleOf(texture(texU, tc).r);
        V = sampleOf(texture(texV, tc).r);
    }
    float y = (Y - u_yuv0.y) * u_yuv0.x;
    float u = U - u_yuv0.z;
    float v = V - u_yuv0.z;
    vec3 rgb = vec3(y + v * u_yuv1.x, y + u * u_yuv1.y + v * u_yuv1.z, y + u * u_yuv1.w);
    fragColor = vec4(floor(clamp(rgb, 0.0, 255.0) + 0.5) / 255.0, 1.0);
}
)";

// GL ES accepts only fixed pairings of internal format, format and type. This and uploadType must
// agree for each internal format, or texture creation and upload fail with a GL error.
GLenum uploadFormat(GLenum internalFormat) {
    switch (internalFormat) {
        case GL_R8:
        case GL_R16_EXT: return GL_RED;
        case GL_RG8:
        case GL_RG16_EXT: return GL_RG;
        default: return GL_RGBA;
    }
}

GLenum uploadType(GLenum internalFormat) {
    return (internalFormat == GL_R16_EXT || internalFormat == GL_RG16_EXT) ? GL_UNSIGNED_SHORT : GL_UNSIGNED_BYTE;
}

// Size of one texel in client memory, both channels counted for the RG formats. uploadPlane uses
// it to turn a line size in bytes into a row length in pixels.
int bytesPerPixel(GLenum internalFormat) {
    switch (internalFormat) {
        case GL_R8: return 1;
        case GL_RG8:
        case GL_R16_EXT: return 2;
        case GL_RG16_EXT:
        case GL_RGBA8: return 4;
        default: return 4;
    }
}

// Luma in plane 0 and interleaved U, V pairs in plane 1, 16 bits per sample: the formats that
// drawFrame sends through the planar shader with u_semiPlanar set.
bool isSemiPlanar16(AVPixelFormat f) { return f == AV_PIX_FMT_P010LE || f == AV_PIX_FMT_P016LE; }

// Planar, no subsampling in chroma rows or columns beyond what the textures
// express, little-endian, one component per plane.
bool planarLayout(AVPixelFormat f, SampleLayout* out) {
    // The descriptor, not a format list, decides here. Big-endian samples are refused because the
    // upload does no byte swap, and planar RGB because the shader would treat it as YUV.
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
    if (!d || !(d->flags & AV_PIX_FMT_FLAG_PLANAR) || (d->flags & AV_PIX_FMT_FLAG_BE) ||
        (d->flags & AV_PIX_FMT_FLAG_RGB) || d->nb_components < 3)
        return false;
    // Only the first component is looked at; its step and depth stand for all three planes.
    const int step = d->comp[0].step;
    const int depth = d->comp[0].depth;
    if (step == 1 && depth <= 8) {
        *out = SampleLayout{1, 0};
        return true;
    }
    if (step == 2 && depth >= 8 && depth <= 16) {
        // The right shift that brings a stored sample to 8 bits. For 10-bit samples in the low
        // bits it is 10 - 8 + 0 = 2, so the maximum 1023 becomes 255; for 16-bit samples it is 8.
        const int shift = depth - 8 + d->comp[0].shift;
        *out = SampleLayout{2, shift > 0 ? shift : 0};
        return true;
    }
    return false;
}

// Sizes from which a frame that names no matrix is taken for HD (BT.709).
constexpr int kHdMinWidth = 1280;
constexpr int kHdMinHeight = 720;

// R, G, B from the luma weights (Kr, Kb) of the matrix's row (matrixRowOf).
// `chromaScale` stretches the colour differences: the 4:4:4 kernel uses the
// luma scale, swscale the 255/224 of limited-range chroma.
YuvCoefficients coefficientsFor(int avColorSpace, bool fullRange, float chromaScale) {
    // The BT.709 weights are the default and stay for every row that is neither BT.601 nor
    // BT.2020.
    float kr = 0.2126f, kb = 0.0722f;
    const int row = matrixRowOf(avColorSpace);
    if (row == AVCOL_SPC_SMPTE170M) {
        kr = 0.299f;
        kb = 0.114f;
    } else if (row == AVCOL_SPC_BT2020_NCL) {
        kr = 0.2627f;
        kb = 0.0593f;
    }
    // Worked example, BT.601 in limited range with chromaScale 255/224: rV = 2 * 1.1384 * 0.701 =
    // 1.596, gU = -0.392, gV = -0.813, bU = 2.017. The divisor 1 - kr - kb is the green weight,
    // here 0.587.
    YuvCoefficients c;
    // Limited-range luma runs from 16 to 235, so 255/219 = 1.16438 stretches it to 0..255: Y = 235
    // gives 219 * 1.16438 = 255.
    c.yScale = fullRange ? 1.0f : 1.1643835f;
    c.yOffset = fullRange ? 0.0f : 16.0f;
    c.uvOffset = 128.0f;
    c.rV = 2.0f * chromaScale * (1.0f - kr);
    c.gU = -2.0f * chromaScale * kb * (1.0f - kb) / (1.0f - kr - kb);
    c.gV = -2.0f * chromaScale * kr * (1.0f - kr) / (1.0f - kr - kb);
    c.bU = 2.0f * chromaScale * (1.0f - kb);
    return c;
}

}  // namespace

// Folds the colour spaces into the three rows coefficientsFor knows. BT.470BG and SMPTE 170M share
// the BT.601 weights; a value not named here, the unspecified one included, is drawn as BT.709.
int matrixRowOf(int avColorSpace) {
    switch (avColorSpace) {
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M: return AVCOL_SPC_SMPTE170M;
        case AVCOL_SPC_BT2020_NCL: return AVCOL_SPC_BT2020_NCL;
        default: return AVCOL_SPC_BT709;
    }
}

// Settles range and matrix for a frame: the matrix the frame names wins, and otherwise it is
// guessed from chroma subsampling and picture size. A null frame gets the default YuvColour.
YuvColour yuvColourOf(const AVFrame* frame) {
    YuvColour c;
    if (!frame) return c;
    // A hardware frame's samples are those of its frames context.
    int samples = frame->format;
    if (frame->hw_frames_ctx)
        samples = reinterpret_cast<const AVHWFramesContext*>(frame->hw_frames_ctx->data)->sw_format;
    // The YUVJ formats mean full range by themselves, so they count even when color_range was left
    // unset.
    c.fullRange = frame->color_range == AVCOL_RANGE_JPEG || samples == AV_PIX_FMT_YUVJ420P ||
                  samples == AV_PIX_FMT_YUVJ422P || samples == AV_PIX_FMT_YUVJ444P;
    // Reserved matrix codes are read as unspecified, as H.264 and HEVC tell
    // decoders to.
    if (frame->colorspace != AVCOL_SPC_UNSPECIFIED && frame->colorspace != AVCOL_SPC_RESERVED) {
        c.space = frame->colorspace;
        return c;
    }
    // With no matrix named, BT.601 is chosen only for subsampled pictures below both HD limits.
    // 640x480 in 4:2:0 gets BT.601; 1280x544 gets BT.709 because one side is enough; 640x480 in
    // 4:4:4 gets BT.709 as well.
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(samples));
    const bool subsampled = d && (d->log2_chroma_w || d->log2_chroma_h);
    int w = 0, h = 0;
    // The cropped size decides, so decoder padding cannot lift a picture over the HD limit.
    GlVideoPipeline::contentSize(frame, &w, &h);
    const bool hd = w >= kHdMinWidth || h >= kHdMinHeight;
    c.space = subsampled && !hd ? AVCOL_SPC_SMPTE170M : AVCOL_SPC_BT709;
    return c;
}

YuvCoefficients yuv444Coefficients(int avColorSpace, bool fullRange) {
    return coefficientsFor(avColorSpace, fullRange, fullRange ? 1.0f : 1.1643835f);
}

YuvCoefficients swscaleCoefficients(int avColorSpace, bool fullRange) {
    return coefficientsFor(avColorSpace, fullRange, fullRange ? 1.0f : 255.0f / 224.0f);
}

// Maps a cw x ch picture inside tw x th planes to texture coordinates: a scale for the shader's
// 0..1 range, and the largest coordinate that may still be sampled in luma and in chroma.
UvCrop uvCropFor(int cw, int ch, int tw, int th, int log2ChromaW, int log2ChromaH) {
    UvCrop c;
    c.scaleX = uvCropScale(cw, tw);
    c.scaleY = uvCropScale(ch, th);
    // The divisions below need a real texture size; without one the limits keep their defaults.
    if (tw <= 0 || th <= 0) return c;
    // Negating around the shift rounds up, as chroma planes are sized: 1919 columns at a shift of
    // 1 give 960, where a plain shift would give 959.
    const int ucw = -((-cw) >> log2ChromaW), uch = -((-ch) >> log2ChromaH);
    const int utw = -((-tw) >> log2ChromaW), uth = -((-th) >> log2ChromaH);
    // Half a texel inside the picture's edge is the centre of its last texel, where bilinear
    // filtering takes nothing from the padding beyond. For 1080 rows in 1088, lumaMaxY is 1079.5 /
    // 1088 = 0.9922 and chromaMaxY is 539.5 / 544 = 0.9917.
    c.lumaMaxX = (static_cast<float>(cw) - 0.5f) / static_cast<float>(tw);
    c.lumaMaxY = (static_cast<float>(ch) - 0.5f) / static_cast<float>(th);
    c.chromaMaxX = (static_cast<float>(ucw) - 0.5f) / static_cast<float>(utw);
    c.chromaMaxY = (static_cast<float>(uch) - 0.5f) / static_cast<float>(uth);
    return c;
}

GlVideoPipeline::~GlVideoPipeline() {
    // The owner releases with its context current; a pipeline still holding
    // objects here has lost its context, and GL calls would go nowhere.
    if (m_vao) LOG(WARNING) << "[VIDEO_DRAW] GL pipeline destroyed without release (context gone)";
}

// Returns 0 after logging the driver's message, with the failed shader already deleted, so the
// caller has nothing to clean up.
GLuint GlVideoPipeline::compile(GLenum type, const char* source, ShaderStage stage, const char* failurePrefix) {
    GLuint s = glCreateShader(type);
    const char* text = source;
    // An injected failure is used up by the first compile of its stage, so the next ensure() can
    // succeed. Both NV12 shaders carry the Nv12 stage; the clamped one, compiled first, takes it.
    if (m_injectFailure == stage) {
        m_injectFailure = ShaderStage::Nothing;
        text = "#version 300 es\nthis does not compile;\n";
    }
    glShaderSource(s, 1, &text, nullptr);
    glCompileShader(s);
    GLint ok = GL_FALSE;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (ok) return s;
    char log[1024] = {};
    glGetShaderInfoLog(s, sizeof log, nullptr, log);
    LOG(ERROR) << failurePrefix << log;
    glDeleteShader(s);
    return 0;
}

// Takes two compiled shaders and leaves them to the caller. They are detached whether or not the
// link worked, so that ensure()'s glDeleteShader frees them at once instead of when the program
// goes.
GLuint GlVideoPipeline::link(GLuint vs, GLuint fs, const char* failurePrefix) {
    GLuint p = glCreateProgram();
    glAttachShader(p, vs);
    glAttachShader(p, fs);
    glLinkProgram(p);
    GLint ok = GL_FALSE;
    glGetProgramiv(p, GL_LINK_STATUS, &ok);
    glDetachShader(p, vs);
    glDetachShader(p, fs);
    if (ok) return p;
    char log[1024] = {};
    glGetProgramInfoLog(p, sizeof log, nullptr, log);
    LOG(ERROR) << failurePrefix << "link: " << log;
    glDeleteProgram(p);
    return 0;
}

// Builds everything or nothing: on false no program is left, and a later call starts from the
// beginning. The GL context must be current.
bool GlVideoPipeline::ensure() {
    if (ready()) return true;
    // Each compile runs only if the one before it succeeded, so a non-zero nv12Full further down
    // proves that all five shaders exist.
    GLuint vs = compile(GL_VERTEX_SHADER, kVertexSource, ShaderStage::Vertex, "VS compile: ");
    GLuint nv12 = vs ? compile(GL_FRAGMENT_SHADER, kNv12Source, ShaderStage::Nv12, "PS compile: ") : 0;
    GLuint colour =
        nv12 ? compile(GL_FRAGMENT_SHADER, kColourSource, ShaderStage::Colour, "[VIDEO_DEC][DRAW] PS444 compile: ")
             : 0;
    GLuint planar =
        colour ? compile(GL_FRAGMENT_SHADER, kPlanarSource, ShaderStage::Planar, "[VIDEO_DEC][DRAW] PSYUV compile: ")
               : 0;
    const std::string fullSource = nv12FullSource();
    GLuint nv12Full =
        planar ? compile(GL_FRAGMENT_SHADER, fullSource.c_str(), ShaderStage::Nv12, "PS compile: ") : 0;
    if (nv12Full) {
        m_nv12Program = link(vs, nv12, "PS compile: ");
        m_nv12FullProgram = link(vs, nv12Full, "PS compile: ");
        m_colourProgram = link(vs, colour, "[VIDEO_DEC][DRAW] PS444 compile: ");
        m_planarProgram = link(vs, planar, "[VIDEO_DEC][DRAW] PSYUV compile: ");
    }
    // Compiled shaders go once the programs hold them.
    for (GLuint s : {vs, nv12, colour, planar, nv12Full})
        if (s) glDeleteShader(s);
    // Some programs may have linked and others not; release() deletes those that exist and zeroes
    // the names.
    if (!m_nv12Program || !m_nv12FullProgram || !m_colourProgram || !m_planarProgram) {
        release();
        return false;
    }

    // The vertex array keeps the attribute set-up and the buffer it reads from, so a draw binds
    // only m_vao.
    glGenVertexArrays(1, &m_vao);
    glGenBuffers(1, &m_vbo);
    glBindVertexArray(m_vao);
    glBindBuffer(GL_ARRAY_BUFFER, m_vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof kTriangle, kTriangle, GL_STATIC_DRAW);
    glEnableVertexAttribArray(0);
    // Each vertex is four floats, 16 bytes: the position at offset 0 and the texture coordinates
    // at offset 8.
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 16, reinterpret_cast<const void*>(0));
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 16, reinterpret_cast<const void*>(8));
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);

    const std::pair<GLuint, Nv12Uniforms*> nv12Programs[] = {{m_nv12Program, &m_nv12},
                                                             {m_nv12FullProgram, &m_nv12Full}};
    // Sampler units are stored in the program, so setting them once is enough. They must match the
    // units the draw methods bind: luma on 0 and chroma on 1.
    for (const auto& [program, uniforms] : nv12Programs) {
        glUseProgram(program);
        glUniform1i(glGetUniformLocation(program, "texY"), 0);
        glUniform1i(glGetUniformLocation(program, "texUV"), 1);
        uniforms->uvScale = glGetUniformLocation(program, "g_uvScale");
        // The full-picture program has no g_uvClamp, so its location is -1; drawNv12 does not set
        // it there.
        uniforms->uvClamp = glGetUniformLocation(program, "g_uvClamp");
        uniforms->yuv0 = glGetUniformLocation(program, "u_yuv0");
        uniforms->yuv1 = glGetUniformLocation(program, "u_yuv1");
    }
    glUseProgram(m_colourProgram);
    glUniform1i(glGetUniformLocation(m_colourProgram, "texColor"), 0);
    m_colourParams = glGetUniformLocation(m_colourProgram, "g_colorParams");
    glUseProgram(m_planarProgram);
    glUniform1i(glGetUniformLocation(m_planarProgram, "texY"), 0);
    glUniform1i(glGetUniformLocation(m_planarProgram, "texU"), 1);
    glUniform1i(glGetUniformLocation(m_planarProgram, "texV"), 2);
    m_planar.sampleMax = glGetUniformLocation(m_planarProgram, "u_sampleMax");
    m_planar.shiftDiv = glGetUniformLocation(m_planarProgram, "u_shiftDiv");
    m_planar.semiPlanar = glGetUniformLocation(m_planarProgram, "u_semiPlanar");
    m_planar.yuv0 = glGetUniformLocation(m_planarProgram, "u_yuv0");
    m_planar.yuv1 = glGetUniformLocation(m_planarProgram, "u_yuv1");
    m_planar.uvScale = glGetUniformLocation(m_planarProgram, "g_uvScale");
    m_planar.uvClamp = glGetUniformLocation(m_planarProgram, "g_uvClamp");
    glUseProgram(0);

    const char* ext = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
    // Without this extension drawFrame refuses P010, P016 and planar formats of more than 8 bits,
    // while the 8-bit routes still work.
    m_norm16 = ext && std::strstr(ext, "GL_EXT_texture_norm16") != nullptr;
    LOG(INFO) << "[VIDEO_DEC] GLES zero-copy video pipeline created norm16=" << m_norm16;
    return true;
}

// Names are zeroed as they are deleted, so a second call does nothing. Uniform locations and
// m_norm16 are left, since ensure() sets them again.
void GlVideoPipeline::release() {
    for (Slot& s : m_slots) {
        if (s.tex) glDeleteTextures(1, &s.tex);
        s = Slot{};
    }
    for (GLuint* p : {&m_nv12Program, &m_nv12FullProgram, &m_colourProgram, &m_planarProgram}) {
        if (*p) glDeleteProgram(*p);
        *p = 0;
    }
    if (m_vbo) glDeleteBuffers(1, &m_vbo);
    if (m_vao) glDeleteVertexArrays(1, &m_vao);
    m_vbo = m_vao = 0;
}

// Draws one tiny frame for each of the NV12, colour and planar routes, so that work a driver
// leaves until a program's first draw happens here and not on the first real picture. The target
// is left black.
void GlVideoPipeline::warmUpDraws(int bbW, int bbH) {
    if (!ready() || bbW <= 0 || bbH <= 0) return;
    // Sizes that are not powers of two, as real pictures' are: the driver
    // keys its variants on that too.
    constexpr int kW = 18, kH = 10;
    for (AVPixelFormat fmt : {AV_PIX_FMT_NV12, AV_PIX_FMT_BGRA, AV_PIX_FMT_YUV420P}) {
        std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
        if (!frame) return;
        frame->format = fmt;
        frame->width = kW;
        frame->height = kH;
        if (av_frame_get_buffer(frame.get(), 0) < 0) return;
        // Fills every buffer the frame owns, so that no uninitialised memory is uploaded.
        for (int p = 0; p < AV_NUM_DATA_POINTERS && frame->buf[p]; ++p)
            std::memset(frame->buf[p]->data, p == 0 ? 16 : 128, frame->buf[p]->size);
        drawFrame(frame.get(), bbW, bbH, bbW, bbH);
    }
    // Waits until the driver has really carried out the draws; otherwise the deferred work could
    // still land on a later frame.
    glFinish();
    clearTarget(bbW, bbH);
}

// Exchanges the GL names without any GL call, so neither context has to be current. A new member
// that holds a GL object or belongs to a program must be added here, or it stays behind with the
// wrong pipeline.
void GlVideoPipeline::swap(GlVideoPipeline& other) noexcept {
    using std::swap;
    swap(m_vao, other.m_vao);
    swap(m_vbo, other.m_vbo);
    swap(m_nv12Program, other.m_nv12Program);
    swap(m_nv12FullProgram, other.m_nv12FullProgram);
    swap(m_colourProgram, other.m_colourProgram);
    swap(m_planarProgram, other.m_planarProgram);
    swap(m_nv12, other.m_nv12);
    swap(m_nv12Full, other.m_nv12Full);
    swap(m_colourParams, other.m_colourParams);
    swap(m_planar, other.m_planar);
    swap(m_slots, other.m_slots);
    swap(m_norm16, other.m_norm16);
    swap(m_injectFailure, other.m_injectFailure);
}

// Returns the slot's texture, remade only when size or format changes, so a steady stream
// allocates once. Filters and swizzle set on a texture therefore last from frame to frame.
GLuint GlVideoPipeline::planeTexture(PlaneSlot slot, int width, int height, GLenum internalFormat) {
    Slot& s = m_slots[static_cast<int>(slot)];
    if (s.tex && s.width == width && s.height == height && s.internalFormat == internalFormat) return s.tex;
    if (s.tex) glDeleteTextures(1, &s.tex);
    s = Slot{};
    glGenTextures(1, &s.tex);
    glBindTexture(GL_TEXTURE_2D, s.tex);
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internalFormat), width, height, 0, uploadFormat(internalFormat),
                 uploadType(internalFormat), nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glBindTexture(GL_TEXTURE_2D, 0);
    // On failure the slot is emptied, so the next frame tries the allocation again instead of
    // reusing a texture without storage.
    if (glGetError() != GL_NO_ERROR) {
        glDeleteTextures(1, &s.tex);
        s = Slot{};
        return 0;
    }
    s.width = width;
    s.height = height;
    s.internalFormat = internalFormat;
    return s.tex;
}

// Copies one plane into its slot's texture. False means nothing was uploaded, and the caller gives
// up the frame.
bool GlVideoPipeline::uploadPlane(PlaneSlot slot, const uint8_t* data, int linesize, int width, int height,
                                  GLenum internalFormat) {
    const int bpp = bytesPerPixel(internalFormat);
    // GL counts the row length in whole pixels, so the line size must be a multiple of the pixel
    // size. The lower bound also turns away negative line sizes, which describe pictures stored
    // bottom-up.
    if (!data || width <= 0 || height <= 0 || linesize < width * bpp || linesize % bpp) return false;
    GLuint tex = planeTexture(slot, width, height, internalFormat);
    if (!tex) return false;
    glBindTexture(GL_TEXTURE_2D, tex);
    // The default alignment of 4 would round row starts up and skew planes whose line size is not
    // a multiple of 4.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // Lets GL step over the decoder's row padding without a copy: 960 RG8 pixels with a line size
    // of 1984 bytes give a row length of 992, so 32 pixels are skipped per row.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, linesize / bpp);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, uploadFormat(internalFormat), uploadType(internalFormat),
                    data);
    // The row length is context state and would distort later uploads that expect tightly packed
    // rows.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
    return true;
}

// The picture's size without the decoder's cropping: 1920x1088 with crop_bottom = 8 gives
// 1920x1080. A crop that would leave nothing on an axis is ignored on that axis, and a null or
// empty frame gives 0x0.
void GlVideoPipeline::contentSize(const AVFrame* frame, int* width, int* height) {
    *width = *height = 0;
    if (!frame || frame->width <= 0 || frame->height <= 0) return;
    const size_t cw = frame->crop_left + frame->crop_right;
    const size_t ch = frame->crop_top + frame->crop_bottom;
    *width = cw < static_cast<size_t>(frame->width) ? frame->width - static_cast<int>(cw) : frame->width;
    *height = ch < static_cast<size_t>(frame->height) ? frame->height - static_cast<int>(ch) : frame->height;
}

// Answers by format alone. For the 16-bit formats drawFrame can still return false when the driver
// lacks norm16 textures.
bool GlVideoPipeline::canDraw(int f) {
    switch (f) {
        case AV_PIX_FMT_NV12:
        case AV_PIX_FMT_BGRA:
        case AV_PIX_FMT_BGR0:
        case AV_PIX_FMT_RGBA:
        case AV_PIX_FMT_YUV420P:
        case AV_PIX_FMT_YUVJ420P:
        case AV_PIX_FMT_YUV444P:
        case AV_PIX_FMT_YUVJ444P:
        case AV_PIX_FMT_YUV444P10LE:
        case AV_PIX_FMT_YUV444P12LE:
        case AV_PIX_FMT_YUV444P16LE:
        case AV_PIX_FMT_P010LE:
        case AV_PIX_FMT_P016LE: return true;
        default: return false;
    }
}

// P010 and P016 are stretched over the whole target, so drawFrame ignores displayW and displayH
// for them.
bool GlVideoPipeline::fillsTarget(int f) { return isSemiPlanar16(static_cast<AVPixelFormat>(f)); }

// Centres the picture: 1920x1080 in a 1920x1200 target gives y = 60, which leaves a bar of 60 rows
// above and below.
DrawViewport GlVideoPipeline::letterboxViewport(int bbW, int bbH, int displayW, int displayH) {
    return DrawViewport{(bbW - displayW) / 2, (bbH - displayH) / 2, displayW, displayH};
}

void GlVideoPipeline::clearTarget(int bbW, int bbH) {
    // glClear obeys the scissor rectangle but not the viewport, so a scissor left on would keep
    // old pixels in the bars.
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    glViewport(0, 0, bbW, bbH);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
}

// Sets all the state a draw relies on, whatever ran in the context before: leftover blending,
// depth testing or culling could alter or drop the triangle.
void GlVideoPipeline::bindCommon(GLuint program, const DrawViewport& vp) {
    glUseProgram(program);
    glBindVertexArray(m_vao);
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    // GL's viewport origin is the bottom-left corner; the letterbox is
    // symmetric, so the centred offsets are the same from either edge
    // except for the odd pixel, which goes to the top bar like the window
    // coordinates of the input mapping.
    glViewport(vp.x, vp.y, vp.width, vp.height);
}

void GlVideoPipeline::unbindAfterDraw(int textures) {
    // Counts down so that unit 0 is the active one at the end. planeTexture and uploadPlane bind
    // on whichever unit is active.
    for (int i = textures - 1; i >= 0; --i) {
        glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(i));
        glBindTexture(GL_TEXTURE_2D, 0);
    }
    glBindVertexArray(0);
    glUseProgram(0);
}

void GlVideoPipeline::drawNv12(GLuint texY, GLuint texUV, const YuvCoefficients& c, const UvCrop& crop,
                               const DrawViewport& vp) {
    // A scale of 1 both ways: the picture fills its planes, nothing to clamp.
    const bool fills = crop.scaleX >= 1.0f && crop.scaleY >= 1.0f;
    // The uniform locations belong to one program each, so the set must be chosen together with
    // the program.
    const Nv12Uniforms& u = fills ? m_nv12Full : m_nv12;
    bindCommon(fills ? m_nv12FullProgram : m_nv12Program, vp);
    glUniform2f(u.uvScale, crop.scaleX, crop.scaleY);
    if (!fills) glUniform4f(u.uvClamp, crop.lumaMaxX, crop.lumaMaxY, crop.chromaMaxX, crop.chromaMaxY);
    glUniform4f(u.yuv0, c.yScale, c.yOffset, c.uvOffset, 0.0f);
    glUniform4f(u.yuv1, c.rV, c.gU, c.gV, c.bU);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texY);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, texUV);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    unbindAfterDraw(2);
}

void GlVideoPipeline::drawColour(GLuint tex, bool swapRedBlue, bool forceOpaque, const DrawViewport& vp) {
    bindCommon(m_colourProgram, vp);
    glUniform4f(m_colourParams, swapRedBlue ? 1.0f : 0.0f, forceOpaque ? 1.0f : 0.0f, 0.0f, 0.0f);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, tex);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    unbindAfterDraw(1);
}

void GlVideoPipeline::drawPlanar(GLuint texY, GLuint texU, GLuint texV, bool semiPlanar, const SampleLayout& layout,
                                 const YuvCoefficients& c, const UvCrop& crop, const DrawViewport& vp) {
    bindCommon(m_planarProgram, vp);
    // A normalised sample times this gives back the stored integer, and dividing by 2^shift with
    // floor is a right shift. For 10-bit video a stored 940 comes back as 940, and 940 / 4 = 235,
    // the 8-bit white level.
    glUniform1f(m_planar.sampleMax, layout.bytesPerSample == 2 ? 65535.0f : 255.0f);
    glUniform1f(m_planar.shiftDiv, std::ldexp(1.0f, layout.shift));
    glUniform1i(m_planar.semiPlanar, semiPlanar ? 1 : 0);
    glUniform4f(m_planar.yuv0, c.yScale, c.yOffset, c.uvOffset, 0.0f);
    glUniform4f(m_planar.yuv1, c.rV, c.gU, c.gV, c.bU);
    glUniform2f(m_planar.uvScale, crop.scaleX, crop.scaleY);
    glUniform4f(m_planar.uvClamp, crop.lumaMaxX, crop.lumaMaxY, crop.chromaMaxX, crop.chromaMaxY);
    // Semi-planar chroma comes wholly from texU; binding it to unit 2 as well gives the unused V
    // sampler a valid texture.
    const GLuint texs[3] = {texY, texU, semiPlanar ? texU : texV};
    for (int i = 0; i < 3; ++i) {
        glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(i));
        glBindTexture(GL_TEXTURE_2D, texs[i]);
    }
    glDrawArrays(GL_TRIANGLES, 0, 3);
    unbindAfterDraw(3);
}

// Returns true once the frame is drawn. False from the checks at the top leaves the target
// untouched; false after clearTarget leaves it black.
bool GlVideoPipeline::drawFrame(const AVFrame* frame, int bbW, int bbH, int displayW, int displayH) {
    if (!frame || !ready() || bbW <= 0 || bbH <= 0) return false;
    const AVPixelFormat fmt = static_cast<AVPixelFormat>(frame->format);
    const int w = frame->width, h = frame->height;
    if (w <= 0 || h <= 0) return false;
    int cw = 0, ch = 0;
    contentSize(frame, &cw, &ch);
    const float sx = uvCropScale(cw, w), sy = uvCropScale(ch, h);
    // Affects only the log line: 1080 of 1088 rows is a scale of 0.993 and counts as cropped. The
    // draw itself uses the exact crop.
    if (sx < 0.999f || sy < 0.999f) {
        static EveryN every(600);
        if (every.hit())
            LOG(INFO) << "[VIDEO_DRAW] GL UV crop: frame=" << cw << "x" << ch << " tex=" << w << "x" << h << " scale=("
                      << sx << "," << sy << ")";
    }
    clearTarget(bbW, bbH);
    const DrawViewport vp = fillsTarget(fmt) ? DrawViewport{0, 0, bbW, bbH}
                                             : letterboxViewport(bbW, bbH, displayW, displayH);
    // Rounded up, so that odd sizes keep their last chroma column and row: a width of 1919 has 960
    // chroma samples.
    const int cw2 = (w + 1) / 2, ch2 = (h + 1) / 2;
    switch (fmt) {
        case AV_PIX_FMT_NV12: {
            if (!uploadPlane(PlaneSlot::Y, frame->data[0], frame->linesize[0], w, h, GL_R8) ||
                !uploadPlane(PlaneSlot::U, frame->data[1], frame->linesize[1], cw2, ch2, GL_RG8))
                return false;
            const YuvColour colour = yuvColourOf(frame);
            drawNv12(m_slots[0].tex, m_slots[1].tex, swscaleCoefficients(colour.space, colour.fullRange),
                     uvCropFor(cw, ch, w, h, 1, 1), vp);
            return true;
        }
        case AV_PIX_FMT_BGRA:
        case AV_PIX_FMT_BGR0:
        case AV_PIX_FMT_RGBA: {
            if (!uploadPlane(PlaneSlot::Rgba, frame->data[0], frame->linesize[0], w, h, GL_RGBA8)) return false;
            // BGRA bytes land in RGBA channels; the texture's swizzle puts
            // them back, so the colour shader samples true RGB (no swap).
            const bool bgr = fmt != AV_PIX_FMT_RGBA;
            // BGRA and RGBA frames of one size share the same cached texture, so the swizzle is
            // set for every frame; otherwise a change of format would keep the old channel order.
            glBindTexture(GL_TEXTURE_2D, m_slots[3].tex);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_R, bgr ? GL_BLUE : GL_RED);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_B, bgr ? GL_RED : GL_BLUE);
            glBindTexture(GL_TEXTURE_2D, 0);
            // Alpha is forced to 1 because the fourth byte of BGR0 is only padding.
            drawColour(m_slots[3].tex, false, true, vp);
            return true;
        }
        default: break;
    }
    SampleLayout layout;
    if (isSemiPlanar16(fmt)) {
        if (!m_norm16) return false;
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
        // Both formats come to 8: P010 keeps 10 bits in the top of the word (10 - 8 + 6), and P016
        // uses all 16 (16 - 8 + 0). The shader thus keeps the high byte.
        const int shift = d->comp[0].depth - 8 + d->comp[0].shift;
        layout = SampleLayout{2, shift};
        if (!uploadPlane(PlaneSlot::Y, frame->data[0], frame->linesize[0], w, h, GL_R16_EXT) ||
            !uploadPlane(PlaneSlot::U, frame->data[1], frame->linesize[1], cw2, ch2, GL_RG16_EXT))
            return false;
        const YuvColour colour = yuvColourOf(frame);
        drawPlanar(m_slots[0].tex, m_slots[1].tex, 0, true, layout, yuv444Coefficients(colour.space, colour.fullRange),
                   uvCropFor(w, h, w, h, 1, 1), vp);
        return true;
    }
    if (!planarLayout(fmt, &layout)) return false;
    // Checked before any upload, since R16 textures cannot be made without the extension.
    if (layout.bytesPerSample == 2 && !m_norm16) {
        static EveryN every(60);
        if (every.hit()) LOG(WARNING) << "[VIDEO_DRAW] 16-bit planes need GL_EXT_texture_norm16";
        return false;
    }
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
    // Rounds up like uvCropFor, so the texture size and the sampling limits agree; for 4:4:4 the
    // shift is 0 and the chroma planes are full size.
    const int uw = -((-w) >> d->log2_chroma_w), uh = -((-h) >> d->log2_chroma_h);
    const GLenum internal = layout.bytesPerSample == 2 ? GL_R16_EXT : GL_R8;
    if (!uploadPlane(PlaneSlot::Y, frame->data[0], frame->linesize[0], w, h, internal) ||
        !uploadPlane(PlaneSlot::U, frame->data[1], frame->linesize[1], uw, uh, internal) ||
        !uploadPlane(PlaneSlot::V, frame->data[2], frame->linesize[2], uw, uh, internal))
        return false;
    // Decides both the coefficients and the chroma filter below: 4:2:0 is matched to swscale,
    // other layouts to the 4:4:4 arithmetic.
    const bool is420 = d->log2_chroma_w == 1 && d->log2_chroma_h == 1;
    const YuvColour colour = yuvColourOf(frame);
    const YuvCoefficients c = is420 ? swscaleCoefficients(colour.space, colour.fullRange)
                                    : yuv444Coefficients(colour.space, colour.fullRange);
    // Subsampled chroma is replicated per block, as swscale's unscaled
    // conversion does (the upload path it replaces); bilinear taps between
    // chroma samples would smear colour edges across a pixel.
    for (PlaneSlot s : {PlaneSlot::U, PlaneSlot::V}) {
        glBindTexture(GL_TEXTURE_2D, m_slots[static_cast<int>(s)].tex);
        // Set for every frame because the filter stays with the cached texture: a 4:4:4 stream can
        // inherit one that a 4:2:0 stream left on GL_NEAREST.
        const GLint filter = is420 ? GL_NEAREST : GL_LINEAR;
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    drawPlanar(m_slots[0].tex, m_slots[1].tex, m_slots[2].tex, false, layout, c,
               uvCropFor(cw, ch, w, h, d->log2_chroma_w, d->log2_chroma_h), vp);
    return true;
}

}  // namespace vlplayer
