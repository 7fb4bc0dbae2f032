#pragma once

#include <QFile>
#include <QMap>

#include <glm/glm.hpp>

#include <memory>
#include <string>

class Texture;

// Material texture slots; each equals the texture unit the shaded pass binds
// it to. Unit 1 carries the ambient-occlusion map and is never a slot.
namespace TextureUnit {
enum TextureUnits
{
    Diffuse = 0, // sampler "diffuse_map"
    Normal = 2,  // sampler "normal_map"
};
} // namespace TextureUnit

// One texture map of a material: the shared texture and the file it came from.
struct STextureMap
{
    std::shared_ptr<Texture> texture;
    std::shared_ptr<QFile> file;
};

// Surface colours and texture maps. Fields are public; importers write them.
// The GL texture of a map is deleted by whichever material holding it goes
// last (context current).
class CMaterial
{
public:
    CMaterial() = default;
    virtual ~CMaterial();
    CMaterial(const CMaterial&) = delete;
    CMaterial& operator=(const CMaterial&) = delete;

    bool hasMap(TextureUnit::TextureUnits unit) const { return maps.contains(unit); }
    bool hasDiffuseMap() const { return hasMap(TextureUnit::Diffuse); }
    bool hasNormalMap() const { return hasMap(TextureUnit::Normal); }

    // Same name, colours, shininess and maps; textures and files are shared.
    CMaterial* copy() const;

    std::string name;
    glm::vec3 ambient{0.4f, 0.4f, 0.4f};
    glm::vec3 diffuse{0.8f, 0.8f, 0.8f};
    glm::vec3 specular{0.1f, 0.1f, 0.1f};
    float shininess = 32.0f;
    QMap<TextureUnit::TextureUnits, STextureMap> maps;
};
