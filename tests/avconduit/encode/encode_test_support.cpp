/*
 * Builds the source pictures an encode test pushes and both sides of its comparison: the planes
 * libyuv derives from a source, and the pictures decoded from encoded frames. One ABGR gradient is
 * the origin of each source format. The reference path converts the packed bytes back to I420,
 * turns, mirrors, then crops to even sides, so its planes line up with a decoded picture. Nothing
 * is kept between calls.
 */
#include "encode_test_support.h"

#include <libyuv.h>

namespace enctest {

using vdectest::Picture;

// Only red moves with phase. It stays below 200 before phase is added, so a phase above 56 can
// wrap in the cast and break the smooth gradient.
Bytes abgrPattern(int width, int height, int phase) {
    Bytes out(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &out[(static_cast<size_t>(y) * width + x) * 4];
            p[0] = static_cast<uint8_t>(40 + (x * 160) / width + phase);
            p[1] = static_cast<uint8_t>(40 + (y * 160) / height);
            p[2] = static_cast<uint8_t>(200 - ((x + y) * 120) / (width + height));
            p[3] = 255;
        }
    }
    return out;
}

namespace {

// cw and ch must stay declared ahead of u and v, because members initialise in declaration order
// and the chroma sizes use them. A 33x25 picture gets 17x13 chroma planes.
struct I420 {
    int width, height, cw, ch;
    Bytes y, u, v;
    I420(int w, int h)
        : width(w), height(h), cw((w + 1) / 2), ch((h + 1) / 2), y(static_cast<size_t>(w) * h),
          u(static_cast<size_t>(cw) * ch), v(static_cast<size_t>(cw) * ch) {}
};

I420 toI420(const Bytes& abgr, int w, int h) {
    I420 p(w, h);
    libyuv::ABGRToI420(abgr.data(), w * 4, p.y.data(), w, p.u.data(), p.cw, p.v.data(), p.cw, w, h);
    return p;
}

}  // namespace

// A format other than 1, 2, 4 or 5 falls through to the V-first layout of 3.
Bytes patternIn(int format, int width, int height, int phase) {
    const Bytes abgr = abgrPattern(width, height, phase);
    if (format == 1) return abgr;
    if (format == 4) {
        Bytes rgb(static_cast<size_t>(width) * height * 3);
        for (size_t i = 0, n = static_cast<size_t>(width) * height; i < n; ++i) {
            rgb[i * 3 + 0] = abgr[i * 4 + 2];  // B
            rgb[i * 3 + 1] = abgr[i * 4 + 1];  // G
            rgb[i * 3 + 2] = abgr[i * 4 + 0];  // R
        }
        return rgb;
    }
    I420 p = toI420(abgr, width, height);
    Bytes out(p.y);
    if (format == 2) {
        out.insert(out.end(), p.u.begin(), p.u.end());
        out.insert(out.end(), p.v.begin(), p.v.end());
        return out;
    }
    // NV12 (U first) or NV21 (V first), interleaved rows of 2 x cw bytes.
    for (size_t i = 0; i < p.u.size(); ++i) {
        out.push_back(format == 5 ? p.u[i] : p.v[i]);
        out.push_back(format == 5 ? p.v[i] : p.u[i]);
    }
    return out;
}

Picture referenceI420(int format, const Bytes& pic, int w, int h, int rotation, bool mirror) {
    I420 p(w, h);
    const int cw = p.cw;
    switch (format) {
        case 1: libyuv::ABGRToI420(pic.data(), w * 4, p.y.data(), w, p.u.data(), cw, p.v.data(), cw, w, h); break;
        case 4: libyuv::RGB24ToI420(pic.data(), w * 3, p.y.data(), w, p.u.data(), cw, p.v.data(), cw, w, h); break;
        case 2:
            // The planes lie back to back: at 33x25, U starts at 825 and V at 825 + 17 * 13 =
            // 1046.
            libyuv::I420Copy(pic.data(), w, pic.data() + w * h, cw, pic.data() + w * h + cw * p.ch, cw,
                             p.y.data(), w, p.u.data(), cw, p.v.data(), cw, w, h);
            break;
        case 3:
            libyuv::NV21ToI420(pic.data(), w, pic.data() + w * h, cw * 2, p.y.data(), w, p.u.data(), cw,
                               p.v.data(), cw, w, h);
            break;
        case 5:
            libyuv::NV12ToI420(pic.data(), w, pic.data() + w * h, cw * 2, p.y.data(), w, p.u.data(), cw,
                               p.v.data(), cw, w, h);
            break;
    }
    // The cast needs rotation to be 0, 90, 180 or 270, the values of libyuv's enum.
    if (rotation) {
        const bool swap = rotation == 90 || rotation == 270;
        I420 r(swap ? h : w, swap ? w : h);
        libyuv::I420Rotate(p.y.data(), w, p.u.data(), cw, p.v.data(), cw, r.y.data(), r.width, r.u.data(),
                           r.cw, r.v.data(), r.cw, w, h, static_cast<libyuv::RotationMode>(rotation));
        p = r;
    }
    // Mirroring must follow the turn: swapped, a quarter turn would come out a half turn away.
    // Strides come from p, since cw still describes the unturned picture.
    if (mirror) {
        I420 m(p.width, p.height);
        libyuv::I420Mirror(p.y.data(), p.width, p.u.data(), p.cw, p.v.data(), p.cw, m.y.data(), m.width,
                           m.u.data(), m.cw, m.v.data(), m.cw, p.width, p.height);
        p = m;
    }
    // The encoder takes even sizes: an odd last row or column is left out.
    const int ew = p.width & ~1, eh = p.height & ~1;
    Picture out;
    out.width = ew;
    out.height = eh;
    // Rows are copied singly because the source stride may exceed the cropped width: 33 against
    // 32.
    for (int r = 0; r < eh; ++r) out.y.insert(out.y.end(), &p.y[r * p.width], &p.y[r * p.width] + ew);
    for (int r = 0; r < eh / 2; ++r) {
        out.u.insert(out.u.end(), &p.u[r * p.cw], &p.u[r * p.cw] + ew / 2);
        out.v.insert(out.v.end(), &p.v[r * p.cw], &p.v[r * p.cw] + ew / 2);
    }
    return out;
}

std::vector<Picture> decodeFrames(const std::vector<RVMediaLibrary::MIEPushEncodedVideoData>& frames) {
    std::vector<vdectest::StreamFrame> stream;
    for (const auto& f : frames) {
        vdectest::StreamFrame s;
        s.type = static_cast<int>(f.frameType);
        s.bytes.assign(f.payload.begin(), f.payload.end());
        stream.push_back(s);
    }
    return vdectest::referenceDecode(stream);
}

std::vector<int> nalTypes(const std::string& b) {
    std::vector<int> types;
    for (size_t i = 0; i + 3 < b.size(); ++i) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            // The low five bits hold the type, so 0x67 gives 7. A four-byte start code matches at
            // its last three bytes.
            types.push_back(static_cast<uint8_t>(b[i + 3]) & 0x1f);
            i += 3;
        }
    }
    return types;
}

}  // namespace enctest
