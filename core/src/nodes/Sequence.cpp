// Sequence: one child shown at a time; a started sequence steps through its interval of
// frames during update traversals, from the frame stamp's simulation time.
#include <kiv/Sequence>

#include <kiv/FrameStamp>
#include <kiv/Notify>

#include <algorithm>

namespace kiv {

// Keeps the index of the shown child in _value and moves it by comparing simulation time with the
// frame lengths in _frameTime, a list parallel to the children. setMode() prepares the state and
// asks for update traversals; an update traversal then calls advanceTo(), which may pass several
// frames at once, before the shown child is visited. When the repeats run out, advanceTo() stops
// the sequence and withdraws the request itself.
Sequence::Sequence()
    : _value(0),
      _loopMode(LOOP),
      _begin(0),
      _end(-1),
      _speed(1.0f),
      _nreps(-1),
      _nrepsRemaining(-1),
      _step(1),
      _mode(STOP),
      _lastTime(0.0),
      _frameStartTime(0.0),
      _timeInitialized(false),
      _requestingUpdate(false)
{
}

Sequence::Sequence(const Sequence& seq, const CopyOp& copyop)
    : Group(seq, copyop),
      _value(seq._value),
      _frameTime(seq._frameTime),
      _loopMode(seq._loopMode),
      _begin(seq._begin),
      _end(seq._end),
      _speed(seq._speed),
      _nreps(seq._nreps),
      _nrepsRemaining(seq._nrepsRemaining),
      _step(seq._step),
      _mode(seq._mode),
      _lastTime(seq._lastTime),
      _frameStartTime(seq._frameStartTime),
      _timeInitialized(false),
      _requestingUpdate(false)
{
    // The copied mode alone brings no update traversals, so the request is raised again here. A
    // paused copy needs it too, as pausing does not withdraw it.
    setRequestingUpdate(_mode == START || _mode == PAUSE);
}

void Sequence::setRequestingUpdate(bool request)
{
    if (request == _requestingUpdate) return;
    _requestingUpdate = request;
    // The sequence itself needs the traversal, to advance its frames; its children count
    // only themselves.
    _selfRequiresUpdateTraversal = request;
    updateTraversalRequirementChanged();
}

void Sequence::childInserted(unsigned int pos, unsigned int oldNumChildren)
{
    if (pos < oldNumChildren)
    {
        // New children get a length of 1.0. Inserting in the middle shifts the later times along
        // with their children.
        if (pos <= _frameTime.size()) _frameTime.insert(_frameTime.begin() + pos, 1.0);
        else _frameTime.resize(pos + 1, 1.0);
    }
    else if (_frameTime.size() < _children.size())
    {
        _frameTime.resize(_children.size(), 1.0);
    }
}

void Sequence::childRemoved(unsigned int pos, unsigned int numRemoved)
{
    if (pos < _frameTime.size())
    {
        unsigned int end = std::min<unsigned int>(pos + numRemoved, static_cast<unsigned int>(_frameTime.size()));
        _frameTime.erase(_frameTime.begin() + pos, _frameTime.begin() + end);
    }
}

void Sequence::setTime(unsigned int frame, double t)
{
    if (t < 0.0) t = 0.0;
    if (frame >= _frameTime.size()) _frameTime.resize(frame + 1, 1.0);
    _frameTime[frame] = t;
}

double Sequence::getTime(unsigned int frame) const
{
    return frame < _frameTime.size() ? _frameTime[frame] : 0.0;
}

void Sequence::setInterval(LoopMode mode, int begin, int end)
{
    _loopMode = mode;
    _begin = begin < 0 ? 0 : begin;
    _end = end;
}

void Sequence::setDuration(float speed, int nreps)
{
    _speed = speed;
    // Any negative count becomes -1, which never runs down, so the sequence repeats without end.
    _nreps = nreps < 0 ? -1 : nreps;
    _nrepsRemaining = _nreps;
}

int Sequence::resolvedEnd() const
{
    int last = static_cast<int>(_children.size()) - 1;
    // With 5 children, an end of -1 or 9 resolves to 4 and an end of 2 stays 2. Without children
    // the result is -1.
    int end = (_end < 0 || _end > last) ? last : _end;
    return end;
}

void Sequence::setMode(SequenceMode mode)
{
    switch (mode)
    {
        case START:
            _value = std::min(_begin, std::max(0, static_cast<int>(_children.size()) - 1));
            _step = (_begin <= resolvedEnd()) ? 1 : -1;
            _nrepsRemaining = _nreps;
            // No time is known here, so the first advanceTo() takes its own time as the start of
            // the frame.
            _timeInitialized = false;
            _lastTime = 0.0;
            _frameStartTime = 0.0;
            _mode = START;
            setRequestingUpdate(true);
            break;
        case STOP:
            _mode = STOP;
            setRequestingUpdate(false);
            break;
        case PAUSE:
            // Pausing a stopped sequence does nothing, so a later RESUME cannot start it.
            if (_mode == START) _mode = PAUSE;
            break;
        case RESUME:
            if (_mode == PAUSE)
            {
                // The time spent paused does not count towards the current frame.
                _timeInitialized = false;
                _mode = START;
            }
            break;
    }
}

void Sequence::advanceTo(double t)
{
    if (_children.empty()) return;
    if (!_timeInitialized)
    {
        // Resuming keeps the part of the frame already shown.
        double shown = (_mode == START && _lastTime > _frameStartTime) ? _lastTime - _frameStartTime : 0.0;
        // If a frame began at 10.0 and was last updated at 10.4, resuming at 20.0 sets its start
        // to 19.6, so 0.4 of it counts as shown.
        _frameStartTime = t - shown;
        _lastTime = t;
        _timeInitialized = true;
        return;
    }
    _lastTime = t;
    if (_speed <= 0.0f) return;

    int first = std::min(_begin, static_cast<int>(_children.size()) - 1);
    int last = resolvedEnd();
    int lo = std::min(first, last);
    int hi = std::max(first, last);
    // The interval may run backwards: from 4 to 1, dir is -1, while lo and hi stay ordered for the
    // range tests.
    int dir = first <= last ? 1 : -1;
    // A frame picked by setValue() outside the interval restarts at its beginning.
    if (_value < lo || _value > hi) { _value = first; _step = dir; }

    // Every frame of zero length is passed without waiting; a whole cycle of them stops the
    // stepping for this traversal.
    unsigned int zeroFramesInARow = 0;
    while (_mode == START)
    {
        // Speed divides the length: a frame of 1.0 at speed 2 lasts 0.5.
        double frameLength = getTime(static_cast<unsigned int>(_value)) / _speed;
        if (frameLength > 0.0)
        {
            zeroFramesInARow = 0;
            if (t - _frameStartTime < frameLength) break;
            // Adding the length instead of taking t keeps the remainder. With lengths of 1.0, a
            // start of 0 and t = 2.5, two frames pass and the third is already 0.5 old.
            _frameStartTime += frameLength;
        }
        else if (++zeroFramesInARow > 2u * (hi - lo + 1u))
        {
            break;
        }

        int next = _value + _step;
        if (_loopMode == LOOP)
        {
            if (next < lo || next > hi)
            {
                // Stopping leaves _value on the last frame of the interval. With 2 repeats over
                // frames 0 to 2, the second exit from frame 2 ends it.
                if (_nrepsRemaining > 0 && --_nrepsRemaining == 0) { _mode = STOP; setRequestingUpdate(false); break; }
                next = first;
            }
        }
        else
        {
            if (next < lo || next > hi)
            {
                // Turning round does not show the end frame twice: 0 to 2 runs 0, 1, 2, 1, 0. An
                // interval of a single frame stays where it is.
                _step = -_step;
                next = _value + _step;
                if (next < lo || next > hi) next = _value;
            }
            // A swing repeat ends when the sequence is back at its first frame.
            if (next == first && _step != dir)
            {
                // _value is set before leaving, so a finished swing rests on its first frame.
                if (_nrepsRemaining > 0 && --_nrepsRemaining == 0) { _value = next; _mode = STOP; setRequestingUpdate(false); break; }
            }
        }
        _value = next;
    }
}

void Sequence::traverse(NodeVisitor& nv)
{
    // Advancing comes first, so the same traversal already visits the new frame.
    if (nv.getVisitorType() == NodeVisitor::UPDATE_VISITOR && _mode == START && nv.getFrameStamp())
    {
        advanceTo(nv.getFrameStamp()->getSimulationTime());
    }

    if (nv.getTraversalMode() != NodeVisitor::TRAVERSE_ACTIVE_CHILDREN)
    {
        Group::traverse(nv);
        return;
    }
    // An index left without a child shows nothing.
    if (_value >= 0 && static_cast<unsigned int>(_value) < _children.size())
    {
        acceptChild(_children[_value].get(), nv);
    }
}

}
