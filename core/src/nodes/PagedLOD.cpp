// PagedLOD: per-range file names, and requests for the children not loaded yet.
#include <kiv/PagedLOD>

#include <kiv/FrameStamp>
#include <kiv/Notify>

#include <algorithm>

namespace kiv {

// Keeps one data entry per child index, where entries past the last child describe children still
// to be loaded. In an active-children traversal, each range containing the current value either
// visits and stamps its child or, if the child is missing, asks the visitor's request handler for
// the file. The insertion and removal hooks shift the entries so that they stay lined up with the
// children.
PagedLOD::PagedLOD()
{
}

PagedLOD::PagedLOD(const PagedLOD& plod, const CopyOp& copyop)
    : LOD(plod, copyop),
      _databasePath(plod._databasePath),
      _perRangeDataList(plod._perRangeDataList)
{
}

PagedLOD::PerRangeData& PagedLOD::perRangeData(unsigned int childNo)
{
    // Grows the list on demand, so a file name can be set before its child exists. The returned
    // reference lasts only until the list is next resized.
    if (childNo >= _perRangeDataList.size()) _perRangeDataList.resize(childNo + 1);
    return _perRangeDataList[childNo];
}

void PagedLOD::childInserted(unsigned int pos, unsigned int oldNumChildren)
{
    LOD::childInserted(pos, oldNumChildren);
    // An insertion in the middle shifts later entries up by one. An appended child instead takes
    // over the entry already waiting at its index: with 2 children and 4 entries, the new child 2
    // uses entry 2 and its file name.
    if (pos < oldNumChildren)
    {
        if (pos <= _perRangeDataList.size()) _perRangeDataList.insert(_perRangeDataList.begin() + pos, PerRangeData());
        else _perRangeDataList.resize(pos + 1);
    }
    else if (_perRangeDataList.size() < _children.size())
    {
        _perRangeDataList.resize(_children.size());
    }
}

void PagedLOD::childRemoved(unsigned int pos, unsigned int numRemoved)
{
    LOD::childRemoved(pos, numRemoved);
    if (pos >= _perRangeDataList.size()) return;
    // The list may be shorter than the children: removing 2 at position 2 from 3 entries gives end
    // = min(4, 3) = 3, so one entry goes.
    unsigned int end = std::min<unsigned int>(pos + numRemoved, static_cast<unsigned int>(_perRangeDataList.size()));
    _perRangeDataList.erase(_perRangeDataList.begin() + pos, _perRangeDataList.begin() + end);
}

bool PagedLOD::addChild(Node* child, float min, float max, const std::string& filename,
                        float priorityOffset, float priorityScale)
{
    // Read before adding, because this is the index the new child will get.
    unsigned int pos = getNumChildren();
    if (!LOD::addChild(child, min, max)) return false;
    PerRangeData& data = perRangeData(pos);
    data._filename = filename;
    data._priorityOffset = priorityOffset;
    data._priorityScale = priorityScale;
    return true;
}

void PagedLOD::setFileName(unsigned int childNo, const std::string& filename)
{
    perRangeData(childNo)._filename = filename;
}

const std::string& PagedLOD::getFileName(unsigned int childNo) const
{
    static const std::string s_empty;
    return childNo < _perRangeDataList.size() ? _perRangeDataList[childNo]._filename : s_empty;
}

void PagedLOD::setPriorityOffset(unsigned int childNo, float offset)
{
    perRangeData(childNo)._priorityOffset = offset;
}

void PagedLOD::setPriorityScale(unsigned int childNo, float scale)
{
    perRangeData(childNo)._priorityScale = scale;
}

void PagedLOD::traverse(NodeVisitor& nv)
{
    // Other modes ignore the ranges, so they neither stamp children nor request files.
    if (nv.getTraversalMode() != NodeVisitor::TRAVERSE_ACTIVE_CHILDREN)
    {
        Group::traverse(nv);
        return;
    }

    const FrameStamp* fs = nv.getFrameStamp();
    double timeStamp = fs ? fs->getReferenceTime() : 0.0;
    unsigned int frameNumber = fs ? fs->getFrameNumber() : 0u;

    float value = computeRangeValue(nv);
    for (unsigned int i = 0; i < getNumRanges(); ++i)
    {
        const MinMaxPair& range = _rangeList[i];
        // Ranges are half-open: at value 100, a range of 0 to 100 is skipped and one of 100 to 200
        // matches.
        if (!(range.first <= value && value < range.second)) continue;

        if (i < getNumChildren())
        {
            if (i < _perRangeDataList.size())
            {
                // Parallel culls of one scene stamp the same child at once: relaxed atomic
                // stores (every writer stores the latest frame's values).
                __atomic_store(&_perRangeDataList[i]._timeStamp, &timeStamp, __ATOMIC_RELAXED);
                __atomic_store_n(&_perRangeDataList[i]._frameNumber, frameNumber, __ATOMIC_RELAXED);
            }
            acceptChild(_children[i].get(), nv);
        }
        else if (NodeVisitor::DatabaseRequestHandler* handler = nv.getDatabaseRequestHandler())
        {
            // Closer to the near end of the range means more urgent.
            const std::string& filename = getFileName(i);
            if (filename.empty()) continue;
            float span = range.second - range.first;
            // For a range of 0 to 100 and value 25, closeness is 0.75; offset 1 and scale 2 then
            // give priority 2.5.
            float closeness = span > 0.0f ? (range.second - value) / span : 1.0f;
            float priority = getPriorityOffset(i) + getPriorityScale(i) * closeness;
            handler->requestNodeFile(_databasePath + filename, this, priority, fs);
        }
    }
}

}
