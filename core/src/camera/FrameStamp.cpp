/*
 * Holds a frame's number, reference, simulation and calendar times as a reference-counted value;
 * copies take the times but not the reference count.
 */
#include <kiv/FrameStamp>

#include <cstring>

namespace kiv {

FrameStamp::FrameStamp() : Referenced(true), _frameNumber(0), _referenceTime(0.0), _simulationTime(0.0)
{
    // The calendar time is a plain structure without a constructor, so it is zeroed by hand.
    std::memset(&_calendarTime, 0, sizeof(_calendarTime));
}

FrameStamp::FrameStamp(const FrameStamp& rhs)
    : Referenced(true), _frameNumber(rhs._frameNumber), _referenceTime(rhs._referenceTime),
      _simulationTime(rhs._simulationTime), _calendarTime(rhs._calendarTime)
{
}

FrameStamp& FrameStamp::operator=(const FrameStamp& rhs)
{
    if (&rhs == this) return *this;
    _frameNumber = rhs._frameNumber;
    _referenceTime = rhs._referenceTime;
    _simulationTime = rhs._simulationTime;
    _calendarTime = rhs._calendarTime;
    return *this;
}

}
