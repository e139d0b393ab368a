// The built-in scene of `kivutil render`. Every object exercises one part of the frame path:
// distinct StateSets (materials, shading), a blended object sorted back to front in the
// "DepthSortedBin", a light positioned in the world, a billboard that turns to the eye, and a
// pre-render camera drawing into a texture that the main pass shows on a wall.

#include "SceneBuilders.h"

#include <kiv/Billboard>
#include <kiv/BlendFunc>
#include <kiv/Camera>
#include <kiv/Geode>
#include <kiv/Geometry>
#include <kiv/Group>
#include <kiv/Light>
#include <kiv/LightSource>
#include <kiv/Material>
#include <kiv/MatrixTransform>
#include <kiv/PrimitiveSet>
#include <kiv/ShadeModel>
#include <kiv/Shape>
#include <kiv/ShapeDrawable>
#include <kiv/StateSet>
#include <kiv/Texture2D>

namespace kivutil {

namespace {

const int kTextureSize = 128;

kiv::Material* makeMaterial(const kiv::Vec4& diffuse)
{
    kiv::Material* material = new kiv::Material;
    material->setAmbient(kiv::Material::FRONT_AND_BACK, diffuse * 0.3f);
    material->setDiffuse(kiv::Material::FRONT_AND_BACK, diffuse);
    material->setSpecular(kiv::Material::FRONT_AND_BACK, kiv::Vec4(0.3f, 0.3f, 0.3f, 1.0f));
    material->setShininess(kiv::Material::FRONT_AND_BACK, 32.0f);
    return material;
}

kiv::Geode* makeShape(kiv::Shape* shape, const kiv::Vec4& colour)
{
    kiv::ShapeDrawable* drawable = new kiv::ShapeDrawable(shape);
    drawable->setColor(colour);
    kiv::Geode* geode = new kiv::Geode;
    geode->addDrawable(drawable);
    geode->getOrCreateStateSet()->setAttributeAndModes(makeMaterial(colour), kiv::StateAttribute::ON);
    return geode;
}

// A quad in the plane y = const with corners (x0, z0) and (x1, z1), facing -y.
kiv::Geometry* makeWall(float x0, float z0, float x1, float z1, float y, const kiv::Vec4& colour)
{
    kiv::Geometry* geometry = new kiv::Geometry;
    kiv::Vec3Array* vertices = new kiv::Vec3Array;
    vertices->push_back(kiv::Vec3(x0, y, z0));
    vertices->push_back(kiv::Vec3(x1, y, z0));
    vertices->push_back(kiv::Vec3(x1, y, z1));
    vertices->push_back(kiv::Vec3(x0, y, z1));
    kiv::Vec2Array* texcoords = new kiv::Vec2Array;
    texcoords->push_back(kiv::Vec2(0, 0));
    texcoords->push_back(kiv::Vec2(1, 0));
    texcoords->push_back(kiv::Vec2(1, 1));
    texcoords->push_back(kiv::Vec2(0, 1));
    kiv::Vec3Array* normals = new kiv::Vec3Array;
    normals->push_back(kiv::Vec3(0, -1, 0));
    kiv::Vec4Array* colours = new kiv::Vec4Array;
    colours->push_back(colour);
    geometry->setVertexArray(vertices);
    geometry->setTexCoordArray(0, texcoords);
    geometry->setNormalArray(normals, kiv::Geometry::BIND_OVERALL);
    geometry->setColorArray(colours, kiv::Geometry::BIND_OVERALL);
    geometry->addPrimitiveSet(new kiv::DrawArrays(GL_QUADS, 0, 4));
    return geometry;
}

// The pre-render pass: an orange square with a pale triangle, drawn into the texture.
kiv::Camera* makeTextureCamera(kiv::Texture2D* texture)
{
    kiv::Camera* camera = new kiv::Camera;
    camera->setRenderOrder(kiv::Camera::PRE_RENDER);
    camera->setRenderTargetImplementation(kiv::Camera::FRAME_BUFFER_OBJECT);
    camera->setReferenceFrame(kiv::Transform::ABSOLUTE_RF);
    camera->setViewport(0, 0, kTextureSize, kTextureSize);
    camera->setClearColor(kiv::Vec4(1.0f, 0.5f, 0.0f, 1.0f));
    camera->setClearMask(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    camera->setProjectionMatrixAsOrtho2D(0.0, 1.0, 0.0, 1.0);
    camera->setViewMatrix(kiv::Matrixd());
    camera->attach(kiv::Camera::COLOR_BUFFER, texture);

    kiv::Geometry* triangle = new kiv::Geometry;
    kiv::Vec3Array* vertices = new kiv::Vec3Array;
    vertices->push_back(kiv::Vec3(0.2f, 0.15f, 0.0f));
    vertices->push_back(kiv::Vec3(0.8f, 0.15f, 0.0f));
    vertices->push_back(kiv::Vec3(0.5f, 0.55f, 0.0f));
    kiv::Vec4Array* colours = new kiv::Vec4Array;
    colours->push_back(kiv::Vec4(0.9f, 0.9f, 1.0f, 1.0f));
    triangle->setVertexArray(vertices);
    triangle->setColorArray(colours, kiv::Geometry::BIND_OVERALL);
    triangle->addPrimitiveSet(new kiv::DrawArrays(GL_TRIANGLES, 0, 3));
    kiv::Geode* geode = new kiv::Geode;
    geode->addDrawable(triangle);
    geode->getOrCreateStateSet()->setMode(GL_LIGHTING, kiv::StateAttribute::OFF);
    camera->addChild(geode);
    return camera;
}

}

kiv::ref_ptr<kiv::Node> createDefaultScene()
{
    kiv::ref_ptr<kiv::Group> root = new kiv::Group;

    // A second light, fixed in the world: directional, from above, the left and the front.
    kiv::Light* light = new kiv::Light;
    light->setLightNum(1);
    light->setPosition(kiv::Vec4(-0.4f, -0.6f, 0.6f, 0.0f));
    light->setDiffuse(kiv::Vec4(0.6f, 0.6f, 0.55f, 1.0f));
    light->setSpecular(kiv::Vec4(0.5f, 0.5f, 0.5f, 1.0f));
    kiv::LightSource* lightSource = new kiv::LightSource;
    lightSource->setLight(light);
    lightSource->setLocalStateSetModes(kiv::StateAttribute::ON);
    root->addChild(lightSource);

    // Three shapes, each with its own material; the cone also shades flat.
    kiv::Group* shapes = new kiv::Group;
    shapes->addChild(makeShape(new kiv::Box(kiv::Vec3(-2.6f, 0.0f, -0.8f), 1.6f), kiv::Vec4(0.9f, 0.15f, 0.1f, 1.0f)));
    shapes->addChild(makeShape(new kiv::Sphere(kiv::Vec3(0.0f, 0.0f, -0.8f), 1.0f), kiv::Vec4(0.2f, 0.8f, 0.25f, 1.0f)));
    kiv::Geode* cone = makeShape(new kiv::Cone(kiv::Vec3(2.6f, 0.0f, -1.4f), 0.9f, 1.8f), kiv::Vec4(0.2f, 0.35f, 0.95f, 1.0f));
    cone->getStateSet()->setAttribute(new kiv::ShadeModel(kiv::ShadeModel::FLAT));
    shapes->addChild(cone);
    root->addChild(shapes);
    lightSource->setStateSetModes(*shapes->getOrCreateStateSet(), kiv::StateAttribute::ON);

    // Half-transparent, drawn after the opaque objects, back to front.
    kiv::Geode* glass = makeShape(new kiv::Sphere(kiv::Vec3(1.3f, -1.6f, 0.4f), 0.8f), kiv::Vec4(0.9f, 0.9f, 0.2f, 0.5f));
    kiv::StateSet* glassState = glass->getStateSet();
    kiv::Material* glassMaterial = makeMaterial(kiv::Vec4(0.9f, 0.9f, 0.2f, 1.0f));
    glassMaterial->setAlpha(kiv::Material::FRONT_AND_BACK, 0.5f);
    glassState->setAttributeAndModes(glassMaterial, kiv::StateAttribute::ON);
    glassState->setAttributeAndModes(new kiv::BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA), kiv::StateAttribute::ON);
    glassState->setRenderBinDetails(10, "DepthSortedBin");
    root->addChild(glass);

    // A billboard turning to the eye: an unlit white-and-violet quad above the box.
    kiv::Billboard* billboard = new kiv::Billboard;
    billboard->setMode(kiv::Billboard::POINT_ROT_EYE);
    kiv::Geometry* card = makeWall(-0.5f, -0.5f, 0.5f, 0.5f, 0.0f, kiv::Vec4(0.75f, 0.55f, 1.0f, 1.0f));
    billboard->addDrawable(card, kiv::Vec3(-2.6f, -0.5f, 1.4f));
    billboard->getOrCreateStateSet()->setMode(GL_LIGHTING, kiv::StateAttribute::OFF);
    root->addChild(billboard);

    // Render to texture: the pre-render camera and the wall behind the shapes that shows it.
    kiv::Texture2D* texture = new kiv::Texture2D;
    texture->setTextureSize(kTextureSize, kTextureSize);
    texture->setInternalFormat(GL_RGBA);
    texture->setFilter(kiv::Texture::MIN_FILTER, kiv::Texture::LINEAR);
    texture->setFilter(kiv::Texture::MAG_FILTER, kiv::Texture::LINEAR);
    root->addChild(makeTextureCamera(texture));

    kiv::Geode* wall = new kiv::Geode;
    wall->addDrawable(makeWall(-4.5f, -2.4f, 4.5f, 2.6f, 2.5f, kiv::Vec4(1, 1, 1, 1)));
    kiv::StateSet* wallState = wall->getOrCreateStateSet();
    wallState->setTextureAttributeAndModes(0, texture, kiv::StateAttribute::ON);
    wallState->setMode(GL_LIGHTING, kiv::StateAttribute::OFF);
    root->addChild(wall);

    return root;
}

}
