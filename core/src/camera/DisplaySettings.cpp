/*
 * Holds the stereo, screen and framebuffer settings that describe how a display should be set up,
 * with one shared instance for the whole process. Every constructor fills the fields through
 * setDefaults() or setDisplaySettings(), so a new field has to be added to both or it starts out
 * uninitialised. Copying replaces all the settings, while merge() only raises requirements, which
 * lets several requests be combined into one that covers them. Nothing here locks, so changes to
 * the shared instance need outside coordination between threads.
 */
#include <kiv/DisplaySettings>

#include <kiv/ref_ptr>

#include <algorithm>

namespace kiv {

DisplaySettings* DisplaySettings::instance()
{
    // The reference is allocated on the heap and never deleted, so the settings remain usable
    // while other statics are being destroyed at exit.
    static ref_ptr<DisplaySettings>* s_instance = new ref_ptr<DisplaySettings>(new DisplaySettings);
    return s_instance->get();
}

DisplaySettings::DisplaySettings() : Referenced(true)
{
    setDefaults();
}

// The base class is constructed afresh, since the reference count belongs to the object and not to
// its settings.
DisplaySettings::DisplaySettings(const DisplaySettings& rhs) : Referenced(true)
{
    setDisplaySettings(rhs);
}

DisplaySettings& DisplaySettings::operator=(const DisplaySettings& rhs)
{
    if (&rhs != this) setDisplaySettings(rhs);
    return *this;
}

void DisplaySettings::setDefaults()
{
    _stereo = false;
    _stereoMode = QUAD_BUFFER;
    _eyeSeparation = 0.05f;
    _screenWidth = 0.325f;
    _screenHeight = 0.26f;
    _screenDistance = 0.5f;
    _displayType = MONITOR;

    _splitStereoHorizontalEyeMapping = LEFT_EYE_LEFT_VIEWPORT;
    _splitStereoHorizontalSeparation = 42;
    _splitStereoVerticalEyeMapping = LEFT_EYE_TOP_VIEWPORT;
    _splitStereoVerticalSeparation = 42;
    _splitStereoAutoAdjustAspectRatio = true;

    _doubleBuffer = true;
    _RGB = true;
    _depthBuffer = true;
    _minimumNumAlphaBits = 0;
    _minimumNumStencilBits = 0;
    _minimumNumAccumRedBits = 0;
    _minimumNumAccumGreenBits = 0;
    _minimumNumAccumBlueBits = 0;
    _minimumNumAccumAlphaBits = 0;
    _numMultiSamples = 0;
    // merge() can raise this limit above 32 but not lower it.
    _maxNumOfGraphicsContexts = 32;
}

void DisplaySettings::setDisplaySettings(const DisplaySettings& rhs)
{
    _stereo = rhs._stereo;
    _stereoMode = rhs._stereoMode;
    _eyeSeparation = rhs._eyeSeparation;
    _screenWidth = rhs._screenWidth;
    _screenHeight = rhs._screenHeight;
    _screenDistance = rhs._screenDistance;
    _displayType = rhs._displayType;

    _splitStereoHorizontalEyeMapping = rhs._splitStereoHorizontalEyeMapping;
    _splitStereoHorizontalSeparation = rhs._splitStereoHorizontalSeparation;
    _splitStereoVerticalEyeMapping = rhs._splitStereoVerticalEyeMapping;
    _splitStereoVerticalSeparation = rhs._splitStereoVerticalSeparation;
    _splitStereoAutoAdjustAspectRatio = rhs._splitStereoAutoAdjustAspectRatio;

    _doubleBuffer = rhs._doubleBuffer;
    _RGB = rhs._RGB;
    _depthBuffer = rhs._depthBuffer;
    _minimumNumAlphaBits = rhs._minimumNumAlphaBits;
    _minimumNumStencilBits = rhs._minimumNumStencilBits;
    _minimumNumAccumRedBits = rhs._minimumNumAccumRedBits;
    _minimumNumAccumGreenBits = rhs._minimumNumAccumGreenBits;
    _minimumNumAccumBlueBits = rhs._minimumNumAccumBlueBits;
    _minimumNumAccumAlphaBits = rhs._minimumNumAccumAlphaBits;
    _numMultiSamples = rhs._numMultiSamples;
    _maxNumOfGraphicsContexts = rhs._maxNumOfGraphicsContexts;
}

// Flags are switched on but never off, and numbers take the larger value: 8 alpha bits here and 0
// in rhs stay 8, while 0 samples here and 4 in rhs become 4. Fields not named below, such as the
// stereo mode and the screen size, keep this object's values.
void DisplaySettings::merge(const DisplaySettings& rhs)
{
    if (rhs._stereo) _stereo = true;
    if (rhs._doubleBuffer) _doubleBuffer = true;
    if (rhs._depthBuffer) _depthBuffer = true;
    _minimumNumAlphaBits = std::max(_minimumNumAlphaBits, rhs._minimumNumAlphaBits);
    _minimumNumStencilBits = std::max(_minimumNumStencilBits, rhs._minimumNumStencilBits);
    _minimumNumAccumRedBits = std::max(_minimumNumAccumRedBits, rhs._minimumNumAccumRedBits);
    _minimumNumAccumGreenBits = std::max(_minimumNumAccumGreenBits, rhs._minimumNumAccumGreenBits);
    _minimumNumAccumBlueBits = std::max(_minimumNumAccumBlueBits, rhs._minimumNumAccumBlueBits);
    _minimumNumAccumAlphaBits = std::max(_minimumNumAccumAlphaBits, rhs._minimumNumAccumAlphaBits);
    _numMultiSamples = std::max(_numMultiSamples, rhs._numMultiSamples);
    _maxNumOfGraphicsContexts = std::max(_maxNumOfGraphicsContexts, rhs._maxNumOfGraphicsContexts);
}

void DisplaySettings::setMinimumNumAccumBits(unsigned int red, unsigned int green, unsigned int blue, unsigned int alpha)
{
    _minimumNumAccumRedBits = red;
    _minimumNumAccumGreenBits = green;
    _minimumNumAccumBlueBits = blue;
    _minimumNumAccumAlphaBits = alpha;
}

bool DisplaySettings::getAccumBuffer() const
{
    // There is no separate flag for the accumulation buffer: asking for bits in one channel is
    // enough to request it.
    return (_minimumNumAccumRedBits + _minimumNumAccumGreenBits + _minimumNumAccumBlueBits + _minimumNumAccumAlphaBits) != 0;
}

}
