/*
 * Wraps the life of a single GL shader object, from glCreateShader to glDeleteShader. The create
 * overload that takes a source makes the object and passes the text to compile, which stores the
 * result in m_compiled and prints the log on failure. A failed compile keeps the GL object, so the
 * owner still has to call remove, and a GL context must be current for each of these steps.
 */
#include "render/Shader.h"

#include <iostream>
#include <vector>

Shader::Shader(const char* name, Type type)
    : m_type(type)
    , m_name(name ? name : "")
{
}

const char* Shader::typeName(Type type)
{
    switch (type) {
    case Vertex:
        return "vertex";
    case Fragment:
        return "fragment (pixel)";
    case Geometry:
        return "geometry";
    case TessControl:
        return "tesselation control (hull)";
    case TessEvaluation:
        return "tesselation evalution (domain)";
    case Compute:
        return "compute";
    }
    return "unknown";
}

bool Shader::create()
{
    m_id = glCreateShader(m_type);
    return m_id != 0 && glIsShader(m_id) == GL_TRUE;
}

bool Shader::create(const char* source)
{
    if (!create())
        return false;
    return compile(source);
}

bool Shader::compile(const char* source)
{
    const GLchar* text = source ? source : "";
    glShaderSource(m_id, 1, &text, nullptr);
    glCompileShader(m_id);
    GLint status = GL_FALSE;
    glGetShaderiv(m_id, GL_COMPILE_STATUS, &status);
    m_compiled = status == GL_TRUE;
    if (m_compiled)
        return true;

    GLint length = 0;
    glGetShaderiv(m_id, GL_INFO_LOG_LENGTH, &length);
    // The extra zero byte keeps log a valid empty string when GL reports a length of 0.
    std::vector<GLchar> log(size_t(length > 0 ? length : 0) + 1, '\0');
    if (length > 0)
        glGetShaderInfoLog(m_id, length, nullptr, log.data());
    std::cerr << "Fail to compile " << m_name << " " << typeName(m_type) << " shader:\n" << log.data() << std::endl;
    return false;
}

void Shader::remove()
{
    if (m_id != 0 && glIsShader(m_id)) {
        glDeleteShader(m_id);
        m_id = 0;
    }
}
