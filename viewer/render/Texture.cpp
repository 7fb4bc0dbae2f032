/*
 * Wraps one OpenGL texture name and forwards each setting straight to GL. A texture is created for
 * one target, bound to a unit, and then configured; the setters name only the target, so an
 * omitted bind silently changes whatever texture is bound there. After remove the object can be
 * created again, even for another target.
 */
#include "render/Texture.h"

bool Texture::create(Target target)
{
    if (m_created)
        return false;
    // Leaves nothing bound to this target on the active unit. The generated name becomes a texture
    // object only at its first bind.
    glBindTexture(target, 0);
    glGenTextures(1, &m_id);
    m_target = target;
    m_created = true;
    return true;
}

void Texture::remove()
{
    if (m_id != 0)
        glDeleteTextures(1, &m_id);
    m_id = 0;
    m_created = false;
}

void Texture::bind(int unit) const
{
    glActiveTexture(GLenum(GL_TEXTURE0 + unit));
    glBindTexture(m_target, m_id);
}

void Texture::unbind(int unit) const
{
    unbind(unit, m_target);
}

void Texture::unbind(int unit, Target target)
{
    glActiveTexture(GLenum(GL_TEXTURE0 + unit));
    glBindTexture(target, 0);
}

void Texture::setImage2D(TextureFormat internalFormat, int width, int height, InputData::Format format,
                         InputData::Type type, const void* data, int level, int border)
{
    // A null `data` allocates the level without filling it, enough for a render target.
    glTexImage2D(m_target, level, GLint(internalFormat), width, height, border, format, type, data);
}

void Texture::setImage1D(TextureFormat internalFormat, int width, InputData::Format format, InputData::Type type,
                         const void* data, int level)
{
    glTexImage1D(m_target, level, GLint(internalFormat), width, 0, format, type, data);
}

void Texture::setCubeMap(CubeMapSide side, TextureFormat internalFormat, int width, int height,
                         InputData::Format format, InputData::Type type, const void* data, int level, int border)
{
    // The upload names a face, while the texture itself must be bound to the cube map target,
    // which glTexImage2D does not accept.
    glTexImage2D(side, level, GLint(internalFormat), width, height, border, format, type, data);
}

void Texture::setImageMultisample(TextureFormat internalFormat, size_t samples, int width, int height,
                                  bool fixedSampleLocations)
{
    glTexImage2DMultisample(m_target, GLsizei(samples), internalFormat, width, height,
                            fixedSampleLocations ? GL_TRUE : GL_FALSE);
}

void Texture::setFilter(FilterMode min, FilterMode mag)
{
    glTexParameteri(m_target, GL_TEXTURE_MIN_FILTER, GLint(min));
    // Magnification has no mipmap modes, so LinearMipmapLinear is valid for `min` only.
    glTexParameteri(m_target, GL_TEXTURE_MAG_FILTER, GLint(mag));
}

void Texture::setWrap(WrapMode s)
{
    glTexParameteri(m_target, GL_TEXTURE_WRAP_S, GLint(s));
}

void Texture::setWrap(WrapMode s, WrapMode t)
{
    setWrap(s);
    glTexParameteri(m_target, GL_TEXTURE_WRAP_T, GLint(t));
}

void Texture::setWrap(WrapMode s, WrapMode t, WrapMode r)
{
    setWrap(s, t);
    glTexParameteri(m_target, GL_TEXTURE_WRAP_R, GLint(r));
}

void Texture::setBaseLevel(int level)
{
    glTexParameteri(m_target, GL_TEXTURE_BASE_LEVEL, level);
}

void Texture::setMaxLevel(int level)
{
    glTexParameteri(m_target, GL_TEXTURE_MAX_LEVEL, level);
}

void Texture::generateMipmaps()
{
    // Derives the smaller levels from the base level, so upload that first.
    glGenerateMipmap(m_target);
}

void Texture::copyTexImage2D(TextureFormat internalFormat, int x, int y, int width, int height, int level)
{
    // Reads from the current read framebuffer; x and y give the lower-left corner.
    glCopyTexImage2D(m_target, level, internalFormat, x, y, width, height, 0);
}
