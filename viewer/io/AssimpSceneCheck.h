#pragma once

#include <QString>

struct aiScene;

// Structural check of a scene as an Assimp importer delivers it, before any
// post-processing step runs on it (the steps trust what they get: an index
// past the vertices of a cut file once crashed them). Unlike Assimp's own
// validation it accepts meshes without faces, so point clouds pass. Checks
// the arrays the counts promise, every face's indices against its mesh's
// vertices, material, bone and morph references, and that the node graph is
// a tree whose mesh references exist. Empty text when the scene is sound,
// otherwise what is wrong. Any thread; safe for any scene Assimp returns.
QString sceneDefect(const aiScene* scene);

// What a scene without a mesh holds instead, for the user ("3 cameras and
// 1 light"); empty when it holds nothing Assimp names.
QString sceneContents(const aiScene* scene);
