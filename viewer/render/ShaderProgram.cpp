/*
 * Builds a GL program from stage sources, links it and sends uniform values to it. The six-source
 * create compiles each non-null source into a Shader, attaches it, keeps it in m_shaders and then
 * calls link; a failed step releases the stages and deletes the program. m_linked is the shared
 * gate: link sets it, addShader and detachShader clear it, and the location lookups refuse to work
 * without it. Setters that take a name resolve it through uniformLocation and then call the
 * overload that takes a location.
 */
#include "render/ShaderProgram.h"

#include <iostream>

#include "render/VertexBuffer.h"

namespace {

// The deleter calls remove before delete because destroying a Shader leaves its GL object alive.
// The last reference must therefore be dropped while the GL context is current.
std::shared_ptr<Shader> makeOwnedShader(const std::string& name, Shader::Type type)
{
    return std::shared_ptr<Shader>(new Shader(name.c_str(), type), [](Shader* shader) {
        shader->remove();
        delete shader;
    });
}

} // namespace

ShaderProgram::ShaderProgram(const char* name)
    : m_name(name ? name : "")
{
}

// Drops only this program's references; a copy taken from shaders() keeps its stage alive until
// that copy goes too.
void ShaderProgram::releaseShaders()
{
    m_shaders.clear();
}

// Resets the id, the link flag and both caches even when GL no longer knows the program, so a
// later create starts from a clean state.
void ShaderProgram::deleteProgram()
{
    if (m_id != 0 && glIsProgram(m_id))
        glDeleteProgram(m_id);
    m_id = 0;
    m_linked = false;
    m_uniforms.clear();
    m_attributes.clear();
}

bool ShaderProgram::create()
{
    if (m_id != 0 && glIsProgram(m_id))
        return false;
    releaseShaders();
    m_uniforms.clear();
    m_attributes.clear();
    m_id = glCreateProgram();
    m_linked = false;
    return m_id != 0 && glIsProgram(m_id) == GL_TRUE;
}

bool ShaderProgram::create(const char* vertex, const char* fragment)
{
    return create(vertex, nullptr, nullptr, nullptr, fragment, nullptr);
}

bool ShaderProgram::create(const char* vertex, const char* geometry, const char* tessControl,
                           const char* tessEvaluation, const char* fragment, const char* compute)
{
    // Tested before create() is called, because a false result from that call leads to
    // deleteProgram. Without this test a second call would destroy the program already held.
    if (m_id != 0 && glIsProgram(m_id))
        return false;
    if (!create()) {
        deleteProgram();
        return false;
    }
    releaseShaders();

    // The row order becomes the order of shaders(). Only a null source skips its stage; an empty
    // string is still compiled.
    const struct
    {
        const char* source;
        Shader::Type type;
    } stages[] = {
        {vertex, Shader::Vertex},
        {geometry, Shader::Geometry},
        {tessControl, Shader::TessControl},
        {tessEvaluation, Shader::TessEvaluation},
        {fragment, Shader::Fragment},
        {compute, Shader::Compute},
    };
    for (const auto& stage : stages) {
        if (!stage.source)
            continue;
        std::shared_ptr<Shader> shader = makeOwnedShader(m_name, stage.type);
        if (!shader->create(stage.source)) {
            // The failed stage is not in m_shaders yet, so it is released by itself. Stages
            // attached earlier are only marked for deletion by GL until deleteProgram lets go of
            // them.
            shader.reset();
            releaseShaders();
            deleteProgram();
            return false;
        }
        glAttachShader(m_id, shader->id());
        m_shaders.push_back(std::move(shader));
        m_linked = false;
    }

    if (link())
        return true;
    releaseShaders();
    deleteProgram();
    return false;
}

bool ShaderProgram::link()
{
    // Repeated calls cost nothing until a stage is added or detached.
    if (m_linked)
        return true;
    // A new link may assign different locations, so the remembered ones, including cached -1
    // results, have to go first.
    m_uniforms.clear();
    m_attributes.clear();
    glLinkProgram(m_id);
    GLint status = GL_FALSE;
    glGetProgramiv(m_id, GL_LINK_STATUS, &status);
    if (status != GL_TRUE) {
        GLint length = 0;
        glGetProgramiv(m_id, GL_INFO_LOG_LENGTH, &length);
        std::vector<GLchar> log(size_t(length > 0 ? length : 0) + 1, '\0');
        if (length > 0)
            glGetProgramInfoLog(m_id, length, nullptr, log.data());
        std::cerr << "Fail to link shader program " << m_name << ":\n" << log.data() << std::endl;
    }
    m_linked = status == GL_TRUE;
    return m_linked;
}

void ShaderProgram::remove()
{
    deleteProgram();
    releaseShaders();
}

// The shader is attached but not stored in m_shaders, so shaders() does not list it and the caller
// remains its owner. Call link afterwards.
void ShaderProgram::addShader(Shader* shader)
{
    if (!shader)
        return;
    glAttachShader(m_id, shader->id());
    m_linked = false;
}

// Detach before calling Shader::remove, which sets the id to 0 and would make this skip the GL
// call.
void ShaderProgram::detachShader(Shader* shader)
{
    m_linked = false;
    if (shader && shader->id() != 0 && glIsShader(shader->id()))
        glDetachShader(m_id, shader->id());
}

void ShaderProgram::bind() const
{
    glUseProgram(m_id);
}

void ShaderProgram::unbind() const
{
    glUseProgram(0);
}

void ShaderProgram::setUniformValue(int location, bool value)
{
    glUniform1i(location, value ? 1 : 0);
}

void ShaderProgram::setUniformValue(int location, int value)
{
    glUniform1i(location, value);
}

void ShaderProgram::setUniformValue(int location, unsigned value)
{
    glUniform1ui(location, value);
}

void ShaderProgram::setUniformValue(int location, float value)
{
    glUniform1f(location, value);
}

void ShaderProgram::setUniformArrayf(int location, int n, const float* values)
{
    // The size picks the GL type: n = 3 sends one vec3, while n = 9 sends nine floats. A uniform
    // declared float[3] therefore cannot be filled through this method.
    switch (n) {
    case 2:
        glUniform2fv(location, 1, values);
        break;
    case 3:
        glUniform3fv(location, 1, values);
        break;
    case 4:
        glUniform4fv(location, 1, values);
        break;
    default:
        glUniform1fv(location, n, values);
        break;
    }
}

// Reads 3 * count floats, for a uniform that is an array of vec3.
void ShaderProgram::setUniformArray3f(int location, int count, const float* values)
{
    glUniform3fv(location, count, values);
}

void ShaderProgram::setUniformMatrix(int location, const float* matrix)
{
    // GL_FALSE means no transpose: the 16 floats must be in column-major order, as glm stores
    // them.
    glUniformMatrix4fv(location, 1, GL_FALSE, matrix);
}

// The overloads by name skip the GL call when the lookup gives -1, so a uniform that the GLSL
// compiler dropped does no harm.
void ShaderProgram::setUniformValue(const char* name, bool value)
{
    const int location = uniformLocation(name);
    if (location >= 0)
        setUniformValue(location, value);
}

void ShaderProgram::setUniformValue(const char* name, int value)
{
    const int location = uniformLocation(name);
    if (location >= 0)
        setUniformValue(location, value);
}

void ShaderProgram::setUniformValue(const char* name, unsigned value)
{
    const int location = uniformLocation(name);
    if (location >= 0)
        setUniformValue(location, value);
}

void ShaderProgram::setUniformValue(const char* name, float value)
{
    const int location = uniformLocation(name);
    if (location >= 0)
        setUniformValue(location, value);
}

void ShaderProgram::setUniformArrayf(const char* name, int n, const float* values)
{
    const int location = uniformLocation(name);
    if (location >= 0)
        setUniformArrayf(location, n, values);
}

void ShaderProgram::setUniformArray3f(const char* name, int count, const float* values)
{
    const int location = uniformLocation(name);
    if (location >= 0)
        setUniformArray3f(location, count, values);
}

void ShaderProgram::setUniformMatrix(const char* name, const float* matrix)
{
    const int location = uniformLocation(name);
    if (location >= 0)
        setUniformMatrix(location, matrix);
}

int ShaderProgram::uniformLocation(const char* name)
{
    if (!m_linked) {
        std::cerr << "uniformLocation" << " shader program " << m_name << " is not linked!" << std::endl;
        return -1;
    }
    const std::string key(name ? name : "");
    const auto it = m_uniforms.find(key);
    if (it != m_uniforms.end())
        return it->second;
    const int location = glGetUniformLocation(m_id, key.c_str());
    if (location == -1)
        std::cerr << m_name << " can not find uniform location " << key << std::endl;
    // A -1 is cached as well, which keeps a missing name from being looked up and reported on
    // every frame. The unlinked case above returns before this point and is reported each time.
    m_uniforms.emplace(key, location);
    return location;
}

// Works like uniformLocation but with its own map, since attribute and uniform locations are
// numbered separately.
int ShaderProgram::attributeLocation(const char* name)
{
    if (!m_linked) {
        std::cerr << "attributeLocation" << " shader program " << m_name << " is not linked!" << std::endl;
        return -1;
    }
    const std::string key(name ? name : "");
    const auto it = m_attributes.find(key);
    if (it != m_attributes.end())
        return it->second;
    const int location = glGetAttribLocation(m_id, key.c_str());
    if (location == -1)
        std::cerr << m_name << " can not find attribute location " << key << std::endl;
    m_attributes.emplace(key, location);
    return location;
}

// GL applies the index at the next link, so call this between create() and link().
void ShaderProgram::bindAttribLocation(const char* name, unsigned index)
{
    glBindAttribLocation(m_id, index, name);
}

// The binding point belongs to the context, not to this program, and a null buffer leaves it as it
// was. The buffer's type must be a target with indexed binding points, such as a uniform buffer.
void ShaderProgram::setBufferBinding(unsigned index, const VertexBuffer* buffer)
{
    if (buffer)
        glBindBufferBase(buffer->type(), index, buffer->getID());
}
