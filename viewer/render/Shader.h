#pragma once

#include <GL/glew.h>

#include <string>

// One OpenGL shader object of one stage. `name` is the owning program's name
// and appears in every compile message. The destructor makes no GL call.
class Shader
{
public:
    enum Type : GLenum
    {
        Vertex = GL_VERTEX_SHADER,
        Fragment = GL_FRAGMENT_SHADER,
        Geometry = GL_GEOMETRY_SHADER,
        TessControl = GL_TESS_CONTROL_SHADER,
        TessEvaluation = GL_TESS_EVALUATION_SHADER,
        Compute = GL_COMPUTE_SHADER,
    };

    Shader(const char* name, Type type);
    virtual ~Shader() = default;
    Shader(const Shader&) = delete;
    Shader& operator=(const Shader&) = delete;

    // The GL object only, no source.
    bool create();
    // Create, then compile; a failed compile writes the info log to stderr.
    bool create(const char* source);
    bool compile(const char* source);
    void remove();

    bool isCompiled() const { return m_compiled; }
    Type type() const { return m_type; }
    unsigned id() const { return m_id; }
    const std::string& name() const { return m_name; }

    static const char* typeName(Type type);

private:
    GLuint m_id = 0;
    Type m_type;
    std::string m_name;
    bool m_compiled = false;
};
