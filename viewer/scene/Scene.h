#pragma once

#include <boost/variant.hpp>

#include <glm/glm.hpp>

#include <iostream>
#include <map>
#include <string>
#include <vector>

class CMaterial;
class CModel;
class CTable;
class Texture;

struct SLightSource
{
    glm::vec3 position{0.0f};
    glm::vec3 ambient{0.0f};
    glm::vec3 diffuse{0.0f};
    glm::vec3 specular{0.0f};
};

// The viewer's one scene: the models every view draws, the table decoration,
// the lights (light 0 is the head light; the shaders use the first five) and
// a name-keyed table of default resources ("DefaultTexture",
// "DefaultMaterial"). Main thread; init, clear and destroy need the context.
class CScene
{
public:
    using Resource = boost::variant<Texture*, CMaterial*>;
    using ResourceTable = std::map<std::string, Resource>;

    static constexpr size_t MaxShaderLights = 5;

    CScene();
    // Frees the containers only; the owner calls destroy() first.
    virtual ~CScene();
    CScene(const CScene&) = delete;
    CScene& operator=(const CScene&) = delete;

    bool init();
    void initTextures();
    bool initModels();

    void addLightSource(const SLightSource& light);
    void setGammaCorrection(bool enabled);

    // The scene owns the model from here on.
    void addModel(CModel* model);
    // Deletes every model; table, lights and resources stay.
    void clear();
    // clear(), then frees the default material, the default texture (also in
    // GL) and the table.
    void destroy();

    ResourceTable& resources() { return m_resources; }
    const std::vector<SLightSource>& lights() const { return m_lights; }
    CTable* table() const { return m_table; }
    const std::vector<CModel*>& models() const { return m_models; }

    // Resource look-ups by kind: null (with a line on stderr) when the name is
    // missing or holds the other kind. T is Texture* or CMaterial*.
    template <typename T>
    static T get(const ResourceTable& table, const std::string& name);

private:
    std::vector<CModel*> m_models;
    CTable* m_table = nullptr;
    std::vector<SLightSource> m_lights;
    ResourceTable m_resources;
};

template <typename T>
T CScene::get(const ResourceTable& table, const std::string& name)
{
    static_assert(std::is_same<T, Texture*>::value || std::is_same<T, CMaterial*>::value,
                  "resources hold textures and materials");
    const auto it = table.find(name);
    if (it == table.end()) {
        std::cerr << "get" << " shit happens";
        return nullptr;
    }
    if (const T* value = boost::get<T>(&it->second))
        return *value;
    std::cerr << "get" << " Invalid resource type!" << std::endl;
    return nullptr;
}
