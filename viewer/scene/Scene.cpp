/*
 * Owns what the viewer shows: the models, the table, the lights and the default resources. init()
 * needs a Graphics and fills the lights and resources, addModel() hands models over, and destroy()
 * releases everything while the context is still current.
 */
#include "scene/Scene.h"

#include "core/Config.h"
#include "core/Core.h"
#include "render/Graphics.h"
#include "scene/Decorations.h"
#include "scene/Material.h"
#include "scene/Model.h"

CScene::CScene()
    : m_table(new CTable())
{
}

CScene::~CScene() = default;

bool CScene::init()
{
    if (!core() || !core()->graphics())
        return false;
    initTextures();
    m_table->init();
    // The light must exist before setGammaCorrection(), which returns at once on an empty list and
    // would leave it black.
    addLightSource(SLightSource());
    setGammaCorrection(core()->config() ? core()->config()->gammaCorrection() : true);
    m_resources["DefaultMaterial"] = new CMaterial();
    return true;
}

void CScene::initTextures()
{
    Graphics* graphics = core() ? core()->graphics() : nullptr;
    if (!graphics)
        return;
    Texture* texture = graphics->createTexture(Texture::Texture2D);
    if (!texture)
        return;
    texture->bind(0);
    texture->setFilter(Texture::Nearest, Texture::Nearest);
    texture->setWrap(Texture::Repeat, Texture::Repeat);
    PixelStoreParameters tight;
    // A row of one RGB texel is 3 bytes, not a multiple of GL's default 4-byte row alignment, so
    // rows are declared tightly packed.
    tight.alignment = 1;
    graphics->setUnpackParameters(tight, false);
    const unsigned char white[3] = {255, 255, 255};
    texture->setImage2D(Texture::RGB, 1, 1, InputData::RGB, InputData::UnsignedByte, white, 0, 0);
    texture->unbind(0);
    m_resources["DefaultTexture"] = texture;
}

bool CScene::initModels()
{
    return m_table->init();
}

void CScene::addLightSource(const SLightSource& light)
{
    m_lights.push_back(light);
    // The light is stored before the check, so a sixth one triggers the message but stays in the
    // list.
    if (m_lights.size() > MaxShaderLights)
        std::cerr << "Lights count exceeds max lights limit!";
}

void CScene::setGammaCorrection(bool enabled)
{
    if (m_lights.empty())
        return;
    // Only light 0 is changed, and its position is kept; later lights keep the values they were
    // added with.
    SLightSource& light = m_lights.front();
    if (enabled) {
        light.ambient = glm::vec3(0.5f);
        light.diffuse = glm::vec3(0.7f);
        light.specular = glm::vec3(0.7f);
    } else {
        light.ambient = glm::vec3(0.6f);
        light.diffuse = glm::vec3(0.85f);
        light.specular = glm::vec3(0.9f);
    }
}

void CScene::addModel(CModel* model)
{
    // Add a model once only, since clear() deletes each entry of the list.
    if (model)
        m_models.push_back(model);
}

void CScene::clear()
{
    // Detach the list first so nothing walks a half-deleted scene.
    std::vector<CModel*> models;
    models.swap(m_models);
    for (CModel* model : models)
        delete model;
}

void CScene::destroy()
{
    clear();
    auto material = m_resources.find("DefaultMaterial");
    if (material != m_resources.end()) {
        // The pointer form of boost::get gives null on a type mismatch instead of throwing. The
        // entry stays in the table with a null value, so a second destroy() deletes nothing twice.
        if (CMaterial** value = boost::get<CMaterial*>(&material->second)) {
            delete *value;
            *value = nullptr;
        }
    }
    auto texture = m_resources.find("DefaultTexture");
    if (texture != m_resources.end()) {
        if (Texture** value = boost::get<Texture*>(&texture->second)) {
            if (*value) {
                (*value)->remove();
                delete *value;
            }
            *value = nullptr;
        }
    }
    delete m_table;
    // Only the constructor creates a table, so the scene cannot be initialised again after this.
    m_table = nullptr;
}
