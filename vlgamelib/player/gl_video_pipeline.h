// The renderer's drawing pipeline in GLES 3.0: one full-target triangle and
// three fragment shaders (NV12 and planar YUV with coefficient uniforms,
// colour), plane textures cached per slot, size and format, and the routes
// that draw one frame into the bound framebuffer.
//
// Routes by frame format:
//   nv12 (uploads, VA-API downloads)      NV12 shader, letterboxed, UV crop,
//                                         swscale's arithmetic, the frame's
//                                         matrix (VA-API surfaces alike)
//   bgra / bgr0 / rgba (uploads)          colour shader, alpha forced to 1
//   yuv420p / yuvj420p (CPU pass-through) planar shader, swscale's
//                                         arithmetic, the frame's matrix
//   yuv444p, yuv444p10/12/16 (4:4:4)      planar shader, the 4:4:4 table
//   p010 (and other semi-planar 16-bit)   planar shader over the whole
//                                         target, no letterbox
//
// Threads: the render thread only, with its GL context current and the
// renderer's pipeline mutex held; after the render thread has been joined
// the GUI thread releases it with the context made current there.
#pragma once

#include <cstdint>

#include <GLES3/gl3.h>

extern "C" {
struct AVFrame;
}

namespace vlplayer {

// y' = (Y - yOffset), u' = (U - uvOffset), v' = (V - uvOffset), samples in
// 0..255; R = y'·yScale + v'·rV, G = y'·yScale + u'·gU + v'·gV,
// B = y'·yScale + u'·bU, each clamped to 0..255 and rounded.
struct YuvCoefficients {
    float yScale = 1.0f;
    float yOffset = 0.0f;
    float uvOffset = 128.0f;
    float rV = 0, gU = 0, gV = 0, bU = 0;
};

// The matrix (an AVColorSpace) and range a frame's samples were made with,
// as the stream's colour description tags them. A frame that names no matrix
// is taken for BT.709 when it is 4:4:4 or HD (at least 1280 wide or 720 high)
// and for BT.601 (SMPTE 170M) when it is subsampled SD: what encoders write
// and players assume for untagged video of those kinds. Full range:
// AVCOL_RANGE_JPEG or a yuvj format. Every YUV route takes its matrix and
// range from here (the planar and NV12 shaders, the CUDA path), and so does
// the decoder's swscale conversion of the frames it uploads as BGRA.
struct YuvColour {
    int space = 1;  // AVCOL_SPC_BT709
    bool fullRange = false;
};
YuvColour yuvColourOf(const AVFrame* frame);

// The matrix whose (Kr, Kb) the tables below use for an AVColorSpace: BT.601
// for 5 and 6 (given as SMPTE 170M), BT.2020 for 9, BT.709 for anything else.
// libswscale's SWS_CS_* numbers are the AVColorSpace ones for these three, so
// sws_getCoefficients(matrixRowOf(space)) converts as the shaders draw.
int matrixRowOf(int avColorSpace);

// The 4:4:4 table: (Kr, Kb) of matrixRowOf; limited range scales luma and
// chroma by 255/219.
YuvCoefficients yuv444Coefficients(int avColorSpace, bool fullRange);
// swscale's conversion with the same (Kr, Kb) rows: limited range 255/219
// luma and 255/224 chroma, full range unscaled, as the ffmpeg CLI's own
// decode of the stream draws it.
YuvCoefficients swscaleCoefficients(int avColorSpace, bool fullRange);

// How 16-bit samples become the 0..255 values the coefficients expect:
// 8-bit planes (1, 0); 16-bit storage (2, max(0, depth - 8 + component shift)).
struct SampleLayout {
    int bytesPerSample = 1;
    int shift = 0;
};

// The valid part of planes holding decoder padding: scale = content /
// texture (`g_uvScale`), and clamps that keep the bilinear taps inside the
// content, so padding rows never bleed into the last picture row.
struct UvCrop {
    float scaleX = 1.0f, scaleY = 1.0f;
    float lumaMaxX = 1.0f, lumaMaxY = 1.0f, chromaMaxX = 1.0f, chromaMaxY = 1.0f;
};
UvCrop uvCropFor(int contentW, int contentH, int texW, int texH, int log2ChromaW, int log2ChromaH);

// Texture slots, each cached per size and internal format.
enum class PlaneSlot : int { Y = 0, U = 1, V = 2, Rgba = 3, Count = 4 };

enum class ShaderStage : int { Nothing = 0, Vertex, Nv12, Colour, Planar };

struct DrawViewport {
    int x = 0, y = 0, width = 0, height = 0;
};

class GlVideoPipeline {
public:
    GlVideoPipeline() = default;
    ~GlVideoPipeline();
    GlVideoPipeline(const GlVideoPipeline&) = delete;
    GlVideoPipeline& operator=(const GlVideoPipeline&) = delete;

    // Compiles and links everything once; a failure is logged ("VS compile: ",
    // "PS compile: ", "[VIDEO_DEC][DRAW] PS444 compile: ",
    // "[VIDEO_DEC][DRAW] PSYUV compile: "), releases what was made and the
    // next call tries again from scratch.
    bool ensure();
    bool ready() const { return m_nv12Program != 0; }
    // Deletes every GL object (the context must be current).
    void release();
    // Draws a small picture through the NV12, colour and planar routes into
    // the bound framebuffer of bbW x bbH, waits for the GL, and clears the
    // target to black: a software rasteriser (llvmpipe) compiles a shader's
    // draw-time variant at its first draw, 100 ms and more, and this moves
    // that off the first picture. Nothing is swapped, so nothing shows.
    void warmUpDraws(int bbW, int bbH);
    // Exchanges every GL object and cached state with `other` (both built
    // in the same context): a pipeline built outside the owner's lock is
    // installed with one swap under it.
    void swap(GlVideoPipeline& other) noexcept;

    // The size of the picture inside the frame's planes: width/height minus
    // the crop FFmpeg reports (decoder padding).
    static void contentSize(const AVFrame* frame, int* width, int* height);
    // Whether drawFrame has a route for this software format.
    static bool canDraw(int avPixelFormat);
    // Formats drawn over the whole target, not letterboxed.
    static bool fillsTarget(int avPixelFormat);

    // Draws a CPU-memory frame into the bound framebuffer of bbW x bbH: black
    // bars, then the picture in the centred displayW x displayH viewport.
    bool drawFrame(const AVFrame* frame, int bbW, int bbH, int displayW, int displayH);

    // Draw primitives shared with the CUDA path.
    GLuint planeTexture(PlaneSlot slot, int width, int height, GLenum internalFormat);
    bool uploadPlane(PlaneSlot slot, const uint8_t* data, int linesize, int width, int height, GLenum internalFormat);
    void clearTarget(int bbW, int bbH);
    void drawNv12(GLuint texY, GLuint texUV, const YuvCoefficients& c, const UvCrop& crop, const DrawViewport& vp);
    void drawColour(GLuint tex, bool swapRedBlue, bool forceOpaque, const DrawViewport& vp);
    void drawPlanar(GLuint texY, GLuint texU, GLuint texV, bool semiPlanar, const SampleLayout& layout,
                    const YuvCoefficients& c, const UvCrop& crop, const DrawViewport& vp);
    static DrawViewport letterboxViewport(int bbW, int bbH, int displayW, int displayH);

    bool hasNorm16() const { return m_norm16; }

    // Test seam: the next ensure() fails compiling this stage (once).
    void injectCompileFailure(ShaderStage stage) { m_injectFailure = stage; }
    bool compileFailureInjected() const { return m_injectFailure != ShaderStage::Nothing; }

private:
    struct Slot {
        GLuint tex = 0;
        int width = 0;
        int height = 0;
        GLenum internalFormat = 0;
    };
    struct Nv12Uniforms {
        GLint uvScale = -1, uvClamp = -1, yuv0 = -1, yuv1 = -1;
    };
    struct PlanarUniforms {
        GLint sampleMax = -1, shiftDiv = -1, semiPlanar = -1, yuv0 = -1, yuv1 = -1, uvScale = -1, uvClamp = -1;
    };

    GLuint compile(GLenum type, const char* source, ShaderStage stage, const char* failurePrefix);
    GLuint link(GLuint vs, GLuint fs, const char* failurePrefix);
    void bindCommon(GLuint program, const DrawViewport& vp);
    void unbindAfterDraw(int textures);

    GLuint m_vao = 0;
    GLuint m_vbo = 0;
    GLuint m_nv12Program = 0;      // with the crop clamps
    GLuint m_nv12FullProgram = 0;  // for pictures that fill their planes
    GLuint m_colourProgram = 0;
    GLuint m_planarProgram = 0;
    Nv12Uniforms m_nv12;
    Nv12Uniforms m_nv12Full;  // no clamp
    GLint m_colourParams = -1;
    PlanarUniforms m_planar;
    Slot m_slots[static_cast<int>(PlaneSlot::Count)];
    bool m_norm16 = false;
    ShaderStage m_injectFailure = ShaderStage::Nothing;
};

}  // namespace vlplayer
