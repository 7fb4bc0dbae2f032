#pragma once

#include <GL/glew.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "render/Shader.h"

class VertexBuffer;

// One program object built from up to six stage sources. It owns its compiled
// stages; the GL program itself is deleted only by remove(). Uniform and
// attribute locations are looked up once per name and cached until the next
// link, and a name the program lacks is reported once.
class ShaderProgram
{
public:
    explicit ShaderProgram(const char* name);
    virtual ~ShaderProgram() = default;
    ShaderProgram(const ShaderProgram&) = delete;
    ShaderProgram& operator=(const ShaderProgram&) = delete;

    // An empty program object; false when this object already holds one.
    bool create();
    bool create(const char* vertex, const char* fragment);
    // Null sources are skipped. On any failure nothing of the program is left
    // in GL and the id is 0.
    bool create(const char* vertex, const char* geometry, const char* tessControl, const char* tessEvaluation,
                const char* fragment, const char* compute);
    bool link();
    void remove();

    // A stage kept by the caller.
    void addShader(Shader* shader);
    void detachShader(Shader* shader);

    bool isLinked() const { return m_linked; }
    unsigned programId() const { return m_id; }
    const std::string& name() const { return m_name; }
    // The stages held, in stage order.
    const std::vector<std::shared_ptr<Shader>>& shaders() const { return m_shaders; }

    void bind() const;
    void unbind() const;

    // Setters act on the program in use: bind first.
    void setUniformValue(int location, bool value);
    void setUniformValue(int location, int value);
    void setUniformValue(int location, unsigned value);
    void setUniformValue(int location, float value);
    // n = 2, 3, 4: one vector; any other n: an array of n floats.
    void setUniformArrayf(int location, int n, const float* values);
    void setUniformArray3f(int location, int count, const float* values);
    void setUniformMatrix(int location, const float* matrix);

    void setUniformValue(const char* name, bool value);
    void setUniformValue(const char* name, int value);
    void setUniformValue(const char* name, unsigned value);
    void setUniformValue(const char* name, float value);
    void setUniformArrayf(const char* name, int n, const float* values);
    void setUniformArray3f(const char* name, int count, const float* values);
    void setUniformMatrix(const char* name, const float* matrix);

    int uniformLocation(const char* name);
    int attributeLocation(const char* name);

    void bindAttribLocation(const char* name, unsigned index);
    void setBufferBinding(unsigned index, const VertexBuffer* buffer);

private:
    void releaseShaders();
    void deleteProgram();

    GLuint m_id = 0;
    bool m_linked = false;
    std::string m_name;
    std::vector<std::shared_ptr<Shader>> m_shaders;
    std::unordered_map<std::string, int> m_uniforms;
    std::unordered_map<std::string, int> m_attributes;
};
