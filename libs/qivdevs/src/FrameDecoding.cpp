#include "FrameDecoding.h"

#include <jerror.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <iostream>

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#define QIVDEVS_HAVE_SSSE3_PATH 1
#endif

namespace libusb_based {

namespace {

// Coefficients of the conversion, 14 fractional bits.
constexpr int kRv = 22987;
constexpr int kGu = -5636;
constexpr int kGv = -11698;
constexpr int kBu = 29049;

inline uint8_t sat(int x)
{
    return static_cast<uint8_t>(x < 0 ? 0 : (x > 255 ? 255 : x));
}

// One group of two pixels. >> on negative ints is an arithmetic shift on every
// supported compiler (rounds toward minus infinity).
inline void convertGroup(int y0, int u, int y1, int v, uint8_t* out)
{
    u -= 128;
    v -= 128;
    const int r = (kRv * v) >> 14;
    const int g = (kGu * u + kGv * v) >> 14;
    const int b = (kBu * u) >> 14;
    out[0] = sat(y0 + b);
    out[1] = sat(y0 + g);
    out[2] = sat(y0 + r);
    out[3] = sat(y1 + b);
    out[4] = sat(y1 + g);
    out[5] = sat(y1 + r);
}

// Scalar conversion of `groups` whole groups plus a cut final group of `tail` bytes.
template <bool Uyvy>
void convertScalar(const uint8_t* in, uint8_t* out, size_t groups, size_t tail)
{
    for (size_t i = 0; i < groups; ++i, in += 4, out += 6) {
        if (Uyvy)
            convertGroup(in[1], in[0], in[3], in[2], out);
        else
            convertGroup(in[0], in[1], in[2], in[3], out);
    }
    if (tail) {
        uint8_t last[6];
        if (Uyvy)
            convertGroup(in[1], in[0], in[3], in[2], last);
        else
            convertGroup(in[0], in[1], in[2], in[3], last);
        std::memcpy(out, last, tail);
    }
}

#ifdef QIVDEVS_HAVE_SSSE3_PATH
// Eight pixels (16 input bytes) to 24 output bytes; exact same arithmetic as
// convertGroup: the products are formed in 32 bits by pmaddwd, shifted
// arithmetically, and the sums with Y saturated by packuswb.
template <bool Uyvy>
__attribute__((target("ssse3"))) inline void convert8(const uint8_t* in, uint8_t* out)
{
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i lowMask = _mm_set1_epi16(0x00FF);
    __m128i y, uv;
    if (Uyvy) {
        y = _mm_srli_epi16(x, 8);
        uv = _mm_and_si128(x, lowMask);
    } else {
        y = _mm_and_si128(x, lowMask);
        uv = _mm_srli_epi16(x, 8);
    }
    uv = _mm_sub_epi16(uv, _mm_set1_epi16(128)); // u0 v0 u1 v1 u2 v2 u3 v3
    const __m128i r32 = _mm_srai_epi32(_mm_madd_epi16(uv, _mm_set1_epi32(kRv << 16)), 14);
    const __m128i g32 =
        _mm_srai_epi32(_mm_madd_epi16(uv, _mm_set1_epi32(static_cast<int>((static_cast<uint32_t>(kGv) << 16) |
                                                                         (static_cast<uint32_t>(kGu) & 0xFFFF)))),
                       14);
    const __m128i b32 = _mm_srai_epi32(_mm_madd_epi16(uv, _mm_set1_epi32(kBu)), 14);
    // Offsets of group k to both of its pixels: r0 r0 r1 r1 r2 r2 r3 r3.
    const __m128i r16 = _mm_packs_epi32(r32, r32);
    const __m128i g16 = _mm_packs_epi32(g32, g32);
    const __m128i b16 = _mm_packs_epi32(b32, b32);
    const __m128i R = _mm_packus_epi16(_mm_add_epi16(y, _mm_unpacklo_epi16(r16, r16)), _mm_setzero_si128());
    const __m128i G = _mm_packus_epi16(_mm_add_epi16(y, _mm_unpacklo_epi16(g16, g16)), _mm_setzero_si128());
    const __m128i B = _mm_packus_epi16(_mm_add_epi16(y, _mm_unpacklo_epi16(b16, b16)), _mm_setzero_si128());
    const __m128i bg = _mm_unpacklo_epi8(B, G); // B0 G0 B1 G1 ... B7 G7
    const __m128i out0 =
        _mm_or_si128(_mm_shuffle_epi8(bg, _mm_setr_epi8(0, 1, -1, 2, 3, -1, 4, 5, -1, 6, 7, -1, 8, 9, -1, 10)),
                     _mm_shuffle_epi8(R, _mm_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1)));
    const __m128i out1 =
        _mm_or_si128(_mm_shuffle_epi8(bg, _mm_setr_epi8(11, -1, 12, 13, -1, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1)),
                     _mm_shuffle_epi8(R, _mm_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, -1, -1, -1, -1, -1, -1)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), out0);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), out1);
}

// Sixteen pixels (32 input bytes) to 48 output bytes. The blue and red offsets
// come from one pmulhw on 4 (u, v): (4 c x) >> 16 == (c x) >> 14 exactly; green
// from pmaddwd, shifted by 16 for the same reason.
template <bool Uyvy>
__attribute__((target("ssse3"))) inline void convert16(const uint8_t* in, uint8_t* out)
{
    const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
    const __m128i lowMask = _mm_set1_epi16(0x00FF);
    __m128i y0, y1, uv0, uv1;
    if (Uyvy) {
        y0 = _mm_srli_epi16(x0, 8);
        y1 = _mm_srli_epi16(x1, 8);
        uv0 = _mm_and_si128(x0, lowMask);
        uv1 = _mm_and_si128(x1, lowMask);
    } else {
        y0 = _mm_and_si128(x0, lowMask);
        y1 = _mm_and_si128(x1, lowMask);
        uv0 = _mm_srli_epi16(x0, 8);
        uv1 = _mm_srli_epi16(x1, 8);
    }
    const __m128i bias = _mm_set1_epi16(512);
    uv0 = _mm_sub_epi16(_mm_slli_epi16(uv0, 2), bias); // 4 (u - 128), 4 (v - 128)
    uv1 = _mm_sub_epi16(_mm_slli_epi16(uv1, 2), bias);
    const __m128i brCoef = _mm_set1_epi32(static_cast<int>((static_cast<uint32_t>(kRv) << 16) | kBu));
    const __m128i gCoef = _mm_set1_epi32(
        static_cast<int>((static_cast<uint32_t>(kGv) << 16) | (static_cast<uint32_t>(kGu) & 0xFFFF)));
    const __m128i br0 = _mm_mulhi_epi16(uv0, brCoef); // b0 r0 b1 r1 b2 r2 b3 r3
    const __m128i br1 = _mm_mulhi_epi16(uv1, brCoef);
    const __m128i g0 = _mm_srai_epi32(_mm_madd_epi16(uv0, gCoef), 16);
    const __m128i g1 = _mm_srai_epi32(_mm_madd_epi16(uv1, gCoef), 16);
    // Each group's offset to both of its pixels.
    const __m128i dupEven = _mm_setr_epi8(0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13);
    const __m128i dupOdd = _mm_setr_epi8(2, 3, 2, 3, 6, 7, 6, 7, 10, 11, 10, 11, 14, 15, 14, 15);
    const __m128i B = _mm_packus_epi16(_mm_add_epi16(y0, _mm_shuffle_epi8(br0, dupEven)),
                                       _mm_add_epi16(y1, _mm_shuffle_epi8(br1, dupEven)));
    const __m128i R = _mm_packus_epi16(_mm_add_epi16(y0, _mm_shuffle_epi8(br0, dupOdd)),
                                       _mm_add_epi16(y1, _mm_shuffle_epi8(br1, dupOdd)));
    const __m128i G = _mm_packus_epi16(_mm_add_epi16(y0, _mm_shuffle_epi8(g0, dupEven)),
                                       _mm_add_epi16(y1, _mm_shuffle_epi8(g1, dupEven)));
    const __m128i bgLo = _mm_unpacklo_epi8(B, G); // B0 G0 .. B7 G7
    const __m128i bgHi = _mm_unpackhi_epi8(B, G); // B8 G8 .. B15 G15
    const __m128i out0 =
        _mm_or_si128(_mm_shuffle_epi8(bgLo, _mm_setr_epi8(0, 1, -1, 2, 3, -1, 4, 5, -1, 6, 7, -1, 8, 9, -1, 10)),
                     _mm_shuffle_epi8(R, _mm_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1)));
    const __m128i out1 = _mm_or_si128(
        _mm_or_si128(_mm_shuffle_epi8(bgLo, _mm_setr_epi8(11, -1, 12, 13, -1, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1)),
                     _mm_shuffle_epi8(bgHi, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 0, 1, -1, 2, 3, -1, 4, 5))),
        _mm_shuffle_epi8(R, _mm_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1)));
    const __m128i out2 =
        _mm_or_si128(_mm_shuffle_epi8(bgHi, _mm_setr_epi8(-1, 6, 7, -1, 8, 9, -1, 10, 11, -1, 12, 13, -1, 14, 15, -1)),
                     _mm_shuffle_epi8(R, _mm_setr_epi8(10, -1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), out0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), out1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), out2);
}

// `steps` steps of eight pixels, two at a time.
template <bool Uyvy>
__attribute__((target("ssse3"))) void convertSsse3(const uint8_t* in, uint8_t* out, size_t steps)
{
    size_t i = 0;
    for (; i + 2 <= steps; i += 2)
        convert16<Uyvy>(in + 16 * i, out + 24 * i);
    if (i < steps)
        convert8<Uyvy>(in + 16 * i, out + 24 * i);
}

bool haveSsse3()
{
    static const bool have = __builtin_cpu_supports("ssse3");
    return have;
}
#endif

template <bool Uyvy>
int convertPacked(const uint8_t* in, uint8_t* out, size_t outLength)
{
    size_t done = 0; // output bytes written
#ifdef QIVDEVS_HAVE_SSSE3_PATH
    if (haveSsse3()) {
        const size_t steps = outLength / 24;
        convertSsse3<Uyvy>(in, out, steps);
        done = steps * 24;
    }
#endif
    const size_t rest = outLength - done;
    convertScalar<Uyvy>(in + done / 6 * 4, out + done, rest / 6, rest % 6);
    return 0;
}

struct ErrorManager
{
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    bool damaged;
};

// Warnings go out as libjpeg writes them. Data that ends before the image
// does, or entropy-coded data that breaks off at a marker or does not decode
// (payload lost with the microframes no transfer took), marks the frame as
// damaged: libjpeg would fill the rest with grey or with another frame's data.
void emitMessage(j_common_ptr dinfo, int level)
{
    auto* err = reinterpret_cast<ErrorManager*>(dinfo->err);
    if (level < 0) {
        switch (err->pub.msg_code) {
        case JWRN_JPEG_EOF:
        case JWRN_HIT_MARKER:
        case JWRN_HUFF_BAD_CODE:
        case JWRN_MUST_RESYNC:
            err->damaged = true;
            break;
        default:
            break;
        }
    }
    if (level < 0 && err->pub.num_warnings++ == 0)
        (*err->pub.output_message)(dinfo);
}

} // namespace

int yuyv2bgr(const uint8_t* in, uint8_t* out, size_t outLength)
{
    return convertPacked<false>(in, out, outLength);
}

int uyvy2bgr(const uint8_t* in, uint8_t* out, size_t outLength)
{
    return convertPacked<true>(in, out, outLength);
}

const uint8_t dc_lumi_len[17] = {0, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
const uint8_t dc_lumi_val[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const uint8_t dc_chromi_len[17] = {0, 0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
const uint8_t dc_chromi_val[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const uint8_t ac_lumi_len[17] = {0, 0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
const uint8_t ac_lumi_val[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
const uint8_t ac_chromi_len[17] = {0, 0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
const uint8_t ac_chromi_val[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

namespace {

void setTable(j_decompress_ptr dinfo, JHUFF_TBL** slot, const uint8_t* bits, const uint8_t* values, size_t count)
{
    if (!*slot)
        *slot = jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(dinfo));
    std::memcpy((*slot)->bits, bits, 17);
    std::memcpy((*slot)->huffval, values, count);
    (*slot)->sent_table = TRUE;
}

} // namespace

void insert_huff_tables(j_decompress_ptr dinfo)
{
    setTable(dinfo, &dinfo->dc_huff_tbl_ptrs[0], dc_lumi_len, dc_lumi_val, sizeof(dc_lumi_val));
    setTable(dinfo, &dinfo->dc_huff_tbl_ptrs[1], dc_chromi_len, dc_chromi_val, sizeof(dc_chromi_val));
    setTable(dinfo, &dinfo->ac_huff_tbl_ptrs[0], ac_lumi_len, ac_lumi_val, sizeof(ac_lumi_val));
    setTable(dinfo, &dinfo->ac_huff_tbl_ptrs[1], ac_chromi_len, ac_chromi_val, sizeof(ac_chromi_val));
}

void _error_exit(j_common_ptr dinfo)
{
    (*dinfo->err->output_message)(dinfo);
    std::longjmp(reinterpret_cast<ErrorManager*>(dinfo->err)->jump, 1);
}

namespace {

// Whether the frame defines Huffman tables before its scan.
bool hasHuffmanTables(const uint8_t* in, uint64_t length)
{
    uint64_t pos = 2;
    while (pos + 4 <= length && in[pos] == 0xFF) {
        const uint8_t marker = in[pos + 1];
        if (marker == 0xC4)
            return true;
        if (marker == 0xDA || marker == 0xD9)
            return false;
        if (marker == 0xFF) { // fill byte
            ++pos;
            continue;
        }
        pos += 2 + ((static_cast<uint64_t>(in[pos + 2]) << 8) | in[pos + 3]);
    }
    return false;
}

// One decompressor per thread, kept across frames as TurboJPEG keeps its
// handle: a frame then costs no set-up of the library's permanent state.
struct Decoder
{
    Decoder()
    {
        dinfo.err = jpeg_std_error(&jerr.pub);
        jerr.pub.error_exit = _error_exit;
        jerr.pub.emit_message = emitMessage;
        jpeg_create_decompress(&dinfo);
    }
    ~Decoder() { jpeg_destroy_decompress(&dinfo); }
    jpeg_decompress_struct dinfo;
    ErrorManager jerr;
};

// Only plain C objects live between setjmp and a possible longjmp.
int decodeMjpeg(const uint8_t* in, uint8_t* out, uint64_t inLength, uint64_t rowStep, J_COLOR_SPACE space,
                bool checkHeight, uint64_t height, int rowsPerCall)
{
    if (!in || !out || inLength == 0)
        return -1;
    thread_local Decoder decoder;
    jpeg_decompress_struct& dinfo = decoder.dinfo;
    ErrorManager& jerr = decoder.jerr;
    jerr.damaged = false;
    jerr.pub.num_warnings = 0;
    if (setjmp(jerr.jump)) {
        jpeg_abort_decompress(&dinfo);
        return -1;
    }
    jpeg_mem_src(&dinfo, in, static_cast<unsigned long>(inLength));
    jpeg_read_header(&dinfo, TRUE);
    // Tables persist in the decompressor: a frame without its own gets the standard ones.
    if (!dinfo.dc_huff_tbl_ptrs[0] || !hasHuffmanTables(in, inLength))
        insert_huff_tables(&dinfo);
    // A frame of another size than the stream's is refused before the
    // decompressor allocates for it: a corrupt header may claim any size, and
    // a progressive frame's buffers grow with the whole image.
    if ((checkHeight && dinfo.image_height != height) || static_cast<uint64_t>(dinfo.image_width) > rowStep / 3) {
        std::fprintf(stderr, "MJPEG frame of %u x %u does not fit the stream's rows\n",
                     static_cast<unsigned>(dinfo.image_width), static_cast<unsigned>(dinfo.image_height));
        jpeg_abort_decompress(&dinfo);
        return -1;
    }
    dinfo.out_color_space = space;
    dinfo.dct_method = JDCT_IFAST;
    jpeg_start_decompress(&dinfo);
    const bool fits = (!checkHeight || dinfo.output_height == height) &&
                      static_cast<uint64_t>(dinfo.output_width) <= rowStep / 3;
    if (fits) {
        JSAMPROW rows[8];
        while (dinfo.output_scanline < dinfo.output_height) {
            const JDIMENSION first = dinfo.output_scanline;
            const int n = static_cast<int>(std::min<JDIMENSION>(rowsPerCall, dinfo.output_height - first));
            for (int i = 0; i < n; ++i)
                rows[i] = out + (static_cast<uint64_t>(first) + i) * rowStep;
            if (jpeg_read_scanlines(&dinfo, rows, static_cast<JDIMENSION>(n)) == 0)
                break;
        }
    }
    // Rows left unread make libjpeg report an error here, which returns -1.
    jpeg_finish_decompress(&dinfo);
    return jerr.damaged ? -1 : 0;
}

} // namespace

int uvc_mjpeg2bgr(const uint8_t* in, uint8_t* out, uint64_t height, uint64_t inLength, uint64_t rowStep)
{
    return decodeMjpeg(in, out, inLength, rowStep, JCS_EXT_BGR, true, height, 8);
}

int uvc_mjpeg2rgb(const uint8_t* in, uint8_t* out, uint64_t inLength, uint64_t rowStep)
{
    return decodeMjpeg(in, out, inLength, rowStep, JCS_RGB, false, 0, 1);
}

CFrameAssembler::CFrameAssembler()
    // Slack past the end keeps word-wide reads of the converters inside the allocation.
    : m_raw(new uint8_t[kFrameBufferSize + 64])
    , m_decoded(new uint8_t[kFrameBufferSize + 64])
{
}

void CFrameAssembler::SetStream(uint8_t format, uint16_t width, uint16_t height)
{
    m_format = format;
    m_width = width;
    m_height = height;
}

void CFrameAssembler::ProcessPacket(const uint8_t* packet, size_t length, const FrameCallback& callback)
{
    if (length < 2)
        return;
    const size_t headerLength = packet[0];
    if (headerLength < 2 || headerLength > length)
        return;
    const uint8_t info = packet[1];
    const uint8_t fid = info & 0x01;
    const bool eof = (info & 0x02) != 0;
    if (fid != m_lastFid && m_fill != 0)
        Deliver(callback);
    m_lastFid = fid;
    if (length > headerLength) {
        const size_t payload = length - headerLength;
        if (m_fill + payload > kFrameBufferSize) {
            m_fill = 0; // discard the frame being assembled
            ++m_dropped;
            return;
        }
        std::memcpy(m_raw.get() + m_fill, packet + headerLength, payload);
        m_fill += payload;
        if (eof)
            Deliver(callback);
    }
}

void CFrameAssembler::Deliver(const FrameCallback& callback)
{
    const size_t fill = m_fill;
    m_fill = 0;
    if (!callback || m_width == 0 || m_height == 0)
        return;
    const size_t w = m_width;
    const size_t h = m_height;
    // The frame size comes from the device's descriptors: one whose image
    // would not fit the decode buffer is dropped, never decoded past its end.
    if (w * h * 3 > kFrameBufferSize) {
        ++m_dropped;
        return;
    }
    if (m_format == static_cast<uint8_t>(EVideoFormat::MJPEG)) {
        if (uvc_mjpeg2bgr(m_raw.get(), m_decoded.get(), h, fill, w * 3) != 0) {
            ++m_dropped;
            return;
        }
    } else if (m_format == static_cast<uint8_t>(EVideoFormat::Uncompressed)) {
        if (fill != w * h * 2) { // only complete frames
            ++m_dropped;
            return;
        }
        yuyv2bgr(m_raw.get(), m_decoded.get(), w * h * 3);
    } else {
        return;
    }
    ++m_delivered;
    const cv::Mat image(static_cast<int>(h), static_cast<int>(w), CV_8UC3, m_decoded.get(), w * 3);
    try {
        callback(image);
    } catch (const std::exception& e) {
        std::cout << std::string("[CStreamingControl::OnFrame] frame callback threw: ") + e.what() + "\n"
                  << std::flush;
    } catch (...) {
        std::cout << "[CStreamingControl::OnFrame] frame callback threw\n" << std::flush;
    }
}

} // namespace libusb_based
