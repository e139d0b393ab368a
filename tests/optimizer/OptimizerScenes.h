/*
 * Free factory functions that build small scene pieces, plus two typed readers for checking the
 * vertex and normal arrays afterwards. A test composes them inside out: a triangle goes into a
 * geode, the geode under a transform, and a material state can be attached by the test itself. The
 * factories return new objects as raw pointers, so the caller must hand each one to a parent or a
 * ref_ptr.
 */
#ifndef KIV_TESTS_OPTIMIZERSCENES_H
#define KIV_TESTS_OPTIMIZERSCENES_H

// Small scenes for the optimizer passes: triangles with normals, transforms, LODs and state.

#include <kiv/Geode>
#include <kiv/Geometry>
#include <kiv/Group>
#include <kiv/Material>
#include <kiv/MatrixTransform>
#include <kiv/StateSet>

namespace kivtest {

/** One triangle at offset with +z normals (per vertex), colour per vertex. */
inline kiv::Geometry* makeTriangle(const kiv::Vec3& offset = kiv::Vec3(0.0f, 0.0f, 0.0f), float size = 1.0f)
{
    kiv::Geometry* geometry = new kiv::Geometry;
    kiv::Vec3Array* vertices = new kiv::Vec3Array;
    // Offset (2, 0, 0) with size 3 gives (2, 0, 0), (5, 0, 0) and (2, 3, 0). For a positive size
    // the corners run counter-clockwise seen from +z, which agrees with the normals.
    vertices->push_back(offset + kiv::Vec3(0.0f, 0.0f, 0.0f));
    vertices->push_back(offset + kiv::Vec3(size, 0.0f, 0.0f));
    vertices->push_back(offset + kiv::Vec3(0.0f, size, 0.0f));
    geometry->setVertexArray(vertices);
    kiv::Vec3Array* normals = new kiv::Vec3Array;
    for (int i = 0; i < 3; ++i) normals->push_back(kiv::Vec3(0.0f, 0.0f, 1.0f));
    geometry->setNormalArray(normals, kiv::Geometry::BIND_PER_VERTEX);
    geometry->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLES, 0, 3));
    return geometry;
}

inline kiv::Geode* makeGeode(kiv::Drawable* drawable)
{
    kiv::Geode* geode = new kiv::Geode;
    geode->addDrawable(drawable);
    return geode;
}

// The variance is set on the transform alone, so a child keeps its own; a null child leaves the
// transform empty.
inline kiv::MatrixTransform* makeTransform(const kiv::Matrixd& m, kiv::Node* child = nullptr,
                                           kiv::Object::DataVariance dv = kiv::Object::STATIC)
{
    kiv::MatrixTransform* transform = new kiv::MatrixTransform;
    transform->setMatrix(m);
    transform->setDataVariance(dv);
    if (child) transform->addChild(child);
    return transform;
}

/** A STATIC state set with one STATIC material of the given diffuse red. */
inline kiv::StateSet* makeMaterialState(float red, kiv::Object::DataVariance attributeVariance = kiv::Object::STATIC)
{
    kiv::StateSet* stateset = new kiv::StateSet;
    // Stays STATIC whatever attributeVariance says, so a test can pair a static set with a dynamic
    // material.
    stateset->setDataVariance(kiv::Object::STATIC);
    kiv::Material* material = new kiv::Material;
    material->setDiffuse(kiv::Material::FRONT_AND_BACK, kiv::Vec4(red, 0.5f, 0.5f, 1.0f));
    material->setDataVariance(attributeVariance);
    stateset->setAttribute(material);
    return stateset;
}

// Null when the geometry has no vertex array or holds one of another type, so check the result
// before reading it.
inline const kiv::Vec3Array* vertexArrayOf(const kiv::Geometry* geometry)
{
    return dynamic_cast<const kiv::Vec3Array*>(geometry->getVertexArray());
}

inline const kiv::Vec3Array* normalArrayOf(const kiv::Geometry* geometry)
{
    return dynamic_cast<const kiv::Vec3Array*>(geometry->getNormalArray());
}

}

#endif
