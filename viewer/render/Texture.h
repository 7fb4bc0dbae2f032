/*
 * Declares the texture wrapper and the GL constants it accepts, grouped into enums so that a call
 * cannot mix up, say, a filter and a wrap mode. An upload takes two descriptions: TextureFormat
 * for how GL stores the texels, and InputData for how the caller's pixels are laid out in memory.
 * The enumerators equal the GL values, so they pass to GL without a lookup. The expected order is
 * create, bind, then the setters, and finally remove while the context is current.
 */
#pragma once

#include <GL/glew.h>

#include <cstddef>

namespace InputData {
// Channels and their order in the caller's memory; GL converts them to the internal format on
// upload.
enum Format : GLenum
{
    Red = GL_RED,
    RG = GL_RG,
    RGB = GL_RGB,
    RGBA = GL_RGBA,
    BGR = GL_BGR,
    BGRA = GL_BGRA,
    DepthComponent = GL_DEPTH_COMPONENT,
};
// Type of one channel in the caller's memory: RGBA with UnsignedByte takes 4 bytes a pixel, with
// Float 16.
enum Type : GLenum
{
    UnsignedByte = GL_UNSIGNED_BYTE,
    UnsignedShort = GL_UNSIGNED_SHORT,
    HalfFloat = GL_HALF_FLOAT,
    Float = GL_FLOAT,
};
} // namespace InputData

// One texture object and its target. The GL texture is deleted only by
// remove(), never by the destructor; the owner decides when.
class Texture
{
public:
    enum Target : GLenum
    {
        Texture1D = GL_TEXTURE_1D,
        Texture2D = GL_TEXTURE_2D,
        Texture2DMultisample = GL_TEXTURE_2D_MULTISAMPLE,
        Texture3D = GL_TEXTURE_3D,
        TextureCubeMap = GL_TEXTURE_CUBE_MAP,
    };
    // Unsized entries such as RGBA leave the precision to the driver; sized ones such as RGBA8
    // request it.
    enum TextureFormat : GLenum
    {
        Red = GL_RED,
        R8 = GL_R8,
        RG = GL_RG,
        RGB = GL_RGB,
        RGB8 = GL_RGB8,
        RGBA = GL_RGBA,
        RGBA8 = GL_RGBA8,
        RGB16F = GL_RGB16F,
        RGBA16F = GL_RGBA16F,
        RGB32F = GL_RGB32F,
        DepthComponent = GL_DEPTH_COMPONENT,
        DepthComponent32F = GL_DEPTH_COMPONENT32F,
    };
    enum FilterMode : GLenum
    {
        Nearest = GL_NEAREST,
        Linear = GL_LINEAR,
        LinearMipmapLinear = GL_LINEAR_MIPMAP_LINEAR,
    };
    enum WrapMode : GLenum
    {
        Repeat = GL_REPEAT,
        ClampToEdge = GL_CLAMP_TO_EDGE,
        MirroredRepeat = GL_MIRRORED_REPEAT,
    };
    // Upload targets for single faces; binding uses TextureCubeMap instead.
    enum CubeMapSide : GLenum
    {
        PositiveX = GL_TEXTURE_CUBE_MAP_POSITIVE_X,
        NegativeX = GL_TEXTURE_CUBE_MAP_NEGATIVE_X,
        PositiveY = GL_TEXTURE_CUBE_MAP_POSITIVE_Y,
        NegativeY = GL_TEXTURE_CUBE_MAP_NEGATIVE_Y,
        PositiveZ = GL_TEXTURE_CUBE_MAP_POSITIVE_Z,
        NegativeZ = GL_TEXTURE_CUBE_MAP_NEGATIVE_Z,
    };

    Texture() = default;
    virtual ~Texture() = default;
    // A copy would share the GL name, and remove() on one would leave the other with a deleted
    // texture.
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;

    // False when already created.
    bool create(Target target);
    void remove();
    // Zero before create() and after remove().
    unsigned id() const { return m_id; }
    Target target() const { return m_target; }
    bool isCreated() const { return m_created; }

    // Activates texture unit `unit` (it stays active) and binds there.
    void bind(int unit) const;
    void unbind(int unit) const;
    // Needs no texture object, so a unit can be cleared when only the target is known.
    static void unbind(int unit, Target target);

    // These act on the texture bound to this target on the active unit.
    void setImage2D(TextureFormat internalFormat, int width, int height, InputData::Format format,
                    InputData::Type type, const void* data, int level = 0, int border = 0);
    void setImage1D(TextureFormat internalFormat, int width, InputData::Format format, InputData::Type type,
                    const void* data, int level = 0);
    void setCubeMap(CubeMapSide side, TextureFormat internalFormat, int width, int height, InputData::Format format,
                    InputData::Type type, const void* data, int level = 0, int border = 0);
    void setImageMultisample(TextureFormat internalFormat, size_t samples, int width, int height,
                             bool fixedSampleLocations);
    void setFilter(FilterMode min, FilterMode mag);
    void setWrap(WrapMode s);
    void setWrap(WrapMode s, WrapMode t);
    void setWrap(WrapMode s, WrapMode t, WrapMode r);
    void setBaseLevel(int level);
    void setMaxLevel(int level);
    void generateMipmaps();
    void copyTexImage2D(TextureFormat internalFormat, int x, int y, int width, int height, int level = 0);

private:
    bool m_created = false;
    GLuint m_id = 0;
    // Replaced by create() and kept by remove().
    Target m_target = Texture2D;
};
