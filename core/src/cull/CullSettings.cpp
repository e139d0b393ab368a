// CullSettings: defaults, copying and inheriting settings by mask.
#include <kiv/CullSettings>

#include <ostream>

namespace kiv {

CullSettings::CullSettings()
{
    setDefaults();
}

CullSettings::CullSettings(const CullSettings& cs)
{
    // Copies in the body, so that the copy constructor and operator= share the one member list in
    // setCullSettings(). A setting missing from that list is lost in both.
    setCullSettings(cs);
}

CullSettings& CullSettings::operator=(const CullSettings& cs)
{
    if (this != &cs) setCullSettings(cs);
    return *this;
}

CullSettings::~CullSettings()
{
}

// The constructor leaves all its work to this method, so a setting added to the class needs its
// starting value here. Calling it later also drops the callback and resets the inheritance mask.
void CullSettings::setDefaults()
{
    // With this mask, another object that calls the one-argument inheritCullSettings() on this one
    // takes over each setting tested there.
    _inheritanceMask = ALL_VARIABLES;
    _computeNearFar = COMPUTE_NEAR_FAR_USING_BOUNDING_VOLUMES;
    _cullingMode = DEFAULT_CULLING;
    _LODScale = 1.0f;
    // In pixels: CullingSet drops bounds whose computed size is strictly below this, so with 2.0 a
    // size of 1.5 is culled and one of exactly 2.0 is kept.
    _smallFeatureCullingPixelSize = 2.0f;
    _clampProjectionMatrixCallback = nullptr;
    _nearFarRatio = 0.0005;
    _impostorActive = true;
    _depthSortImpostorSprites = false;
    _impostorPixelErrorThreshold = 4.0f;
    _numFramesToKeepImpostorSprites = 10;
    _cullMask = 0xFFFFFFFFu;
    _cullMaskLeft = 0xFFFFFFFFu;
    _cullMaskRight = 0xFFFFFFFFu;
}

// Takes over everything without consulting a mask, and overwrites the inheritance mask too, which
// inheritCullSettings() leaves alone. The callback object itself is not cloned; both settings then
// refer to the same one.
void CullSettings::setCullSettings(const CullSettings& settings)
{
    _inheritanceMask = settings._inheritanceMask;
    _computeNearFar = settings._computeNearFar;
    _cullingMode = settings._cullingMode;
    _LODScale = settings._LODScale;
    _smallFeatureCullingPixelSize = settings._smallFeatureCullingPixelSize;
    _clampProjectionMatrixCallback = settings._clampProjectionMatrixCallback;
    _nearFarRatio = settings._nearFarRatio;
    _impostorActive = settings._impostorActive;
    _depthSortImpostorSprites = settings._depthSortImpostorSprites;
    _impostorPixelErrorThreshold = settings._impostorPixelErrorThreshold;
    _numFramesToKeepImpostorSprites = settings._numFramesToKeepImpostorSprites;
    _cullMask = settings._cullMask;
    _cullMaskLeft = settings._cullMaskLeft;
    _cullMaskRight = settings._cullMaskRight;
}

void CullSettings::inheritCullSettings(const CullSettings& settings)
{
    // The mask comes from the source, not from this object: the giver decides what it passes on.
    // Use the two-argument overload to choose the settings on the receiving side.
    inheritCullSettings(settings, settings.getInheritanceMask());
}

// Each bit is tested on its own and guards one member, so the order of the lines does not matter
// and a mask of 0 changes nothing. With CULL_MASK | LOD_SCALE, for example, just _cullMask and
// _LODScale are replaced. A new setting needs its own bit and line here as well as a line in
// setCullSettings().
void CullSettings::inheritCullSettings(const CullSettings& settings, unsigned int inheritanceMask)
{
    if (inheritanceMask & COMPUTE_NEAR_FAR_MODE) _computeNearFar = settings._computeNearFar;
    if (inheritanceMask & NEAR_FAR_RATIO) _nearFarRatio = settings._nearFarRatio;
    if (inheritanceMask & IMPOSTOR_ACTIVE) _impostorActive = settings._impostorActive;
    if (inheritanceMask & DEPTH_SORT_IMPOSTOR_SPRITES) _depthSortImpostorSprites = settings._depthSortImpostorSprites;
    if (inheritanceMask & IMPOSTOR_PIXEL_ERROR_THRESHOLD) _impostorPixelErrorThreshold = settings._impostorPixelErrorThreshold;
    if (inheritanceMask & NUM_FRAMES_TO_KEEP_IMPOSTORS_SPRITES) _numFramesToKeepImpostorSprites = settings._numFramesToKeepImpostorSprites;
    if (inheritanceMask & CULL_MASK) _cullMask = settings._cullMask;
    if (inheritanceMask & CULL_MASK_LEFT) _cullMaskLeft = settings._cullMaskLeft;
    if (inheritanceMask & CULL_MASK_RIGHT) _cullMaskRight = settings._cullMaskRight;
    if (inheritanceMask & CULLING_MODE) _cullingMode = settings._cullingMode;
    if (inheritanceMask & LOD_SCALE) _LODScale = settings._LODScale;
    if (inheritanceMask & SMALL_FEATURE_CULLING_PIXEL_SIZE) _smallFeatureCullingPixelSize = settings._smallFeatureCullingPixelSize;
    // A null callback is inherited like any other value: if the bit is set and the source has
    // none, the callback held here is dropped.
    if (inheritanceMask & CLAMP_PROJECTION_MATRIX_CALLBACK) _clampProjectionMatrixCallback = settings._clampProjectionMatrixCallback;
}

void CullSettings::setClampProjectionMatrixCallback(ClampProjectionMatrixCallback* cpmc)
{
    _clampProjectionMatrixCallback = cpmc;
}

void CullSettings::write(std::ostream& out) const
{
    // The address tells apart several settings objects written to the same stream.
    out << "CullSettings: " << this << " {" << std::endl;
    out << "    _inheritanceMask = " << _inheritanceMask << std::endl;
    out << "    _computeNearFar = " << _computeNearFar << std::endl;
    out << "    _cullingMode = " << _cullingMode << std::endl;
    out << "    _LODScale = " << _LODScale << std::endl;
    out << "    _smallFeatureCullingPixelSize = " << _smallFeatureCullingPixelSize << std::endl;
    out << "    _clampProjectionMatrixCallback = " << _clampProjectionMatrixCallback.get() << std::endl;
    out << "    _nearFarRatio = " << _nearFarRatio << std::endl;
    out << "    _impostorActive = " << _impostorActive << std::endl;
    out << "    _depthSortImpostorSprites = " << _depthSortImpostorSprites << std::endl;
    out << "    _impostorPixelErrorThreshold = " << _impostorPixelErrorThreshold << std::endl;
    out << "    _numFramesToKeepImpostorSprites = " << _numFramesToKeepImpostorSprites << std::endl;
    // The masks follow the stream's number format: a full mask reads 4294967295 in decimal, so
    // switch the stream to hex beforehand to see the bits.
    out << "    _cullMask = " << _cullMask << std::endl;
    out << "    _cullMaskLeft = " << _cullMaskLeft << std::endl;
    out << "    _cullMaskRight = " << _cullMaskRight << std::endl;
    out << "}" << std::endl;
}

}
