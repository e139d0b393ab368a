// Scene-graph statistics: one walk over every child counts, per node kind, how many times each
// kind is reached (instanced) and how many distinct objects of it there are (unique, kept in
// ordered pointer sets). Drawables feed their primitives into a Statistics record on every
// visit; the unique record is filled afterwards from the set of distinct drawables, so shared
// geometry is counted once there however often the graph reaches it.
//
// Cost: O(log n) per node, drawable or StateSet reached, plus each drawable's primitive walk
// (once per visit, and once more per distinct drawable in totalUpStats). Memory: one set entry
// per distinct object.

#include <kivUtil/StatsVisitor>

#include <kiv/Drawable>
#include <kiv/Geode>
#include <kiv/Geometry>
#include <kiv/Group>
#include <kiv/LOD>
#include <kiv/Node>
#include <kiv/StateSet>
#include <kiv/Switch>
#include <kiv/Transform>

#include <ios>

namespace kivUtil {

namespace {

unsigned int sumPrimitives(const Statistics& stats)
{
    unsigned int total = 0;
    for (Statistics::PrimitiveCountMap::const_iterator itr = stats.GetPrimitivesBegin();
         itr != stats.GetPrimitivesEnd(); ++itr)
        total += itr->second;
    return total;
}

}

StatsVisitor::StatsVisitor()
    : kiv::NodeVisitor(kiv::NodeVisitor::TRAVERSE_ALL_CHILDREN),
      _instancedGroupCount(0),
      _instancedSwitchCount(0),
      _instancedLODCount(0),
      _instancedTransformCount(0),
      _instancedGeodeCount(0),
      _instancedDrawableCount(0),
      _instancedGeometryCount(0),
      _instancedStateSetCount(0)
{
}

StatsVisitor::StatsVisitor(const StatsVisitor& rhs)
    : kiv::Referenced(),
      kiv::NodeVisitor(rhs)
{
    *this = rhs;
}

StatsVisitor& StatsVisitor::operator=(const StatsVisitor& rhs)
{
    if (&rhs == this) return *this;

    // The node-visitor part cannot be assigned (it carries a node path of a traversal that
    // may be under way); only what this visitor has counted is copied.
    _instancedGroupCount = rhs._instancedGroupCount;
    _instancedSwitchCount = rhs._instancedSwitchCount;
    _instancedLODCount = rhs._instancedLODCount;
    _instancedTransformCount = rhs._instancedTransformCount;
    _instancedGeodeCount = rhs._instancedGeodeCount;
    _instancedDrawableCount = rhs._instancedDrawableCount;
    _instancedGeometryCount = rhs._instancedGeometryCount;
    _instancedStateSetCount = rhs._instancedStateSetCount;
    _uniqueGroups = rhs._uniqueGroups;
    _uniqueTransforms = rhs._uniqueTransforms;
    _uniqueLODs = rhs._uniqueLODs;
    _uniqueSwitches = rhs._uniqueSwitches;
    _uniqueGeodes = rhs._uniqueGeodes;
    _uniqueDrawables = rhs._uniqueDrawables;
    _uniqueGeometries = rhs._uniqueGeometries;
    _uniqueStateSets = rhs._uniqueStateSets;
    _uniqueStatistics = rhs._uniqueStatistics;
    _instancedStatistics = rhs._instancedStatistics;
    return *this;
}

StatsVisitor::~StatsVisitor() {}

const char* StatsVisitor::libraryName() const { return "\"kivUtil\""; }

const char* StatsVisitor::className() const { return "\"StatsVisitor\""; }

void StatsVisitor::reset()
{
    _instancedGroupCount = 0;
    _instancedSwitchCount = 0;
    _instancedLODCount = 0;
    _instancedTransformCount = 0;
    _instancedGeodeCount = 0;
    _instancedDrawableCount = 0;
    _instancedGeometryCount = 0;
    _instancedStateSetCount = 0;

    _uniqueGroups.clear();
    _uniqueTransforms.clear();
    _uniqueLODs.clear();
    _uniqueSwitches.clear();
    _uniqueGeodes.clear();
    _uniqueDrawables.clear();
    _uniqueGeometries.clear();
    _uniqueStateSets.clear();

    _uniqueStatistics.reset();
    _instancedStatistics.reset();
}

void StatsVisitor::countStateSet(kiv::StateSet* stateset)
{
    if (!stateset) return;
    ++_instancedStateSetCount;
    _uniqueStateSets.insert(stateset);
}

void StatsVisitor::countNode(kiv::Node& node, unsigned int& instancedCount, NodeSet& uniqueNodes)
{
    countStateSet(node.getStateSet());
    ++instancedCount;
    uniqueNodes.insert(&node);
}

void StatsVisitor::apply(kiv::Node& node)
{
    countStateSet(node.getStateSet());
    traverse(node);
}

void StatsVisitor::apply(kiv::Group& node)
{
    countNode(node, _instancedGroupCount, _uniqueGroups);
    traverse(node);
}

void StatsVisitor::apply(kiv::Switch& node)
{
    countNode(node, _instancedSwitchCount, _uniqueSwitches);
    traverse(node);
}

void StatsVisitor::apply(kiv::LOD& node)
{
    countNode(node, _instancedLODCount, _uniqueLODs);
    traverse(node);
}

void StatsVisitor::apply(kiv::Transform& node)
{
    countNode(node, _instancedTransformCount, _uniqueTransforms);
    traverse(node);
}

void StatsVisitor::apply(kiv::Geode& node)
{
    countNode(node, _instancedGeodeCount, _uniqueGeodes);

    for (unsigned int i = 0; i < node.getNumDrawables(); ++i)
    {
        kiv::Drawable* drawable = node.getDrawable(i);
        if (drawable) apply(*drawable);
    }

    traverse(node);
}

void StatsVisitor::apply(kiv::Drawable& drawable)
{
    countStateSet(drawable.getStateSet());

    ++_instancedDrawableCount;
    drawable.accept(_instancedStatistics);
    _uniqueDrawables.insert(&drawable);

    kiv::Geometry* geometry = dynamic_cast<kiv::Geometry*>(&drawable);
    if (geometry)
    {
        ++_instancedGeometryCount;
        _uniqueGeometries.insert(geometry);
    }
}

void StatsVisitor::totalUpStats()
{
    _uniqueStatistics.reset();
    for (DrawableSet::const_iterator itr = _uniqueDrawables.begin(); itr != _uniqueDrawables.end(); ++itr)
        (*itr)->accept(_uniqueStatistics);
}

void StatsVisitor::print(std::ostream& out)
{
    const unsigned int uniquePrimitives = sumPrimitives(_uniqueStatistics);
    const unsigned int instancedPrimitives = sumPrimitives(_instancedStatistics);

    // Counts are always written in decimal; the caller's base is put back afterwards, every
    // other setting of the stream applies as it is.
    const std::ios_base::fmtflags baseFlags = out.flags() & std::ios_base::basefield;
    out.setf(std::ios_base::dec, std::ios_base::basefield);

    out << "Object Type\t#Unique\t#Instanced" << std::endl;
    out << "StateSet      \t" << _uniqueStateSets.size() << "\t" << _instancedStateSetCount << std::endl;
    out << "Group      \t" << _uniqueGroups.size() << "\t" << _instancedGroupCount << std::endl;
    out << "Transform  \t" << _uniqueTransforms.size() << "\t" << _instancedTransformCount << std::endl;
    out << "LOD        \t" << _uniqueLODs.size() << "\t" << _instancedLODCount << std::endl;
    out << "Switch     \t" << _uniqueSwitches.size() << "\t" << _instancedSwitchCount << std::endl;
    out << "Geode      \t" << _uniqueGeodes.size() << "\t" << _instancedGeodeCount << std::endl;
    out << "Drawable   \t" << _uniqueDrawables.size() << "\t" << _instancedDrawableCount << std::endl;
    out << "Geometry   \t" << _uniqueGeometries.size() << "\t" << _instancedGeometryCount << std::endl;
    out << "Vertices   \t" << _uniqueStatistics._vertexTotal << "\t" << _instancedStatistics._vertexTotal << std::endl;
    out << "Primitives \t" << uniquePrimitives << "\t" << instancedPrimitives << std::endl;

    out.setf(baseFlags, std::ios_base::basefield);
}

}
