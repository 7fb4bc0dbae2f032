#include "scene/Material.h"

#include "render/Texture.h"

CMaterial::~CMaterial()
{
    // A QMap copied by copy() is shared until written: make ours our own first,
    // so the use counts below see every material that holds a texture.
    maps.detach();
    for (auto it = maps.begin(); it != maps.end(); ++it) {
        if (it->texture && it->texture.use_count() == 1)
            it->texture->remove();
    }
}

CMaterial* CMaterial::copy() const
{
    auto* material = new CMaterial();
    material->name = name;
    material->ambient = ambient;
    material->diffuse = diffuse;
    material->specular = specular;
    material->shininess = shininess;
    material->maps = maps;
    return material;
}
