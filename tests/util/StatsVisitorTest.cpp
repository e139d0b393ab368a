// StatsVisitor on small hand-built scenes: per-kind unique and instanced counts, shared geodes
// and StateSets, primitive totals of distinct drawables versus every visit, reset and copies,
// and the printed table compared line by line with the layout written out by hand.
#include <kivUtil/StatsVisitor>

#include <kiv/Geode>
#include <kiv/Geometry>
#include <kiv/Group>
#include <kiv/LOD>
#include <kiv/MatrixTransform>
#include <kiv/PrimitiveSet>
#include <kiv/StateSet>
#include <kiv/Switch>

#include <gtest/gtest.h>

#include <ios>
#include <sstream>
#include <string>
#include <vector>

namespace {

/** A drawable that is not a Geometry: it reports one line strip of four vertices through
  * begin/vertex/end. */
class LineStripDrawable : public kiv::Drawable
{
    public:
        LineStripDrawable() {}
        LineStripDrawable(const LineStripDrawable& rhs, const kiv::CopyOp& copyop = kiv::CopyOp::SHALLOW_COPY)
            : kiv::Drawable(rhs, copyop) {}
        META_Object(kivtest, LineStripDrawable)

        void drawImplementation(kiv::RenderInfo&) const override {}
        using kiv::Drawable::accept;
        using kiv::Drawable::supports;
        // Tells the visitor that it may call accept below; without this the strip's vertices and
        // lines would be missing from the totals.
        bool supports(const kiv::PrimitiveFunctor&) const override { return true; }
        void accept(kiv::PrimitiveFunctor& functor) const override
        {
            // Four vertices in a strip make 4 - 1 = 3 lines, the figure the totals below rely on.
            functor.begin(GL_LINE_STRIP);
            for (int i = 0; i < 4; ++i) functor.vertex(float(i), 0.0f, 0.0f);
            functor.end();
        }

    protected:
        // Protected, as usual for reference-counted objects: instances live on the heap and are
        // deleted when the last reference goes.
        ~LineStripDrawable() override {}
};

/** A geometry of `vertices` vertices drawn once with mode. */
kiv::ref_ptr<kiv::Geometry> makeGeometry(GLenum mode, unsigned int vertices)
{
    kiv::ref_ptr<kiv::Geometry> geometry = new kiv::Geometry;
    kiv::ref_ptr<kiv::Vec3Array> coords = new kiv::Vec3Array;
    // The y values alternate between 0 and 1; the tests look only at how many vertices there are,
    // not at where they lie.
    for (unsigned int i = 0; i < vertices; ++i) coords->push_back(kiv::Vec3(float(i), float(i % 2), 0.0f));
    geometry->setVertexArray(coords.get());
    // One primitive set over the whole array, so 6 vertices drawn as GL_TRIANGLES count as 2
    // primitives and 4 drawn as GL_QUADS as 1.
    geometry->addPrimitiveSet(new kiv::DrawArrays(mode, 0, static_cast<GLsizei>(vertices)));
    return geometry;
}

std::vector<std::string> splitLines(const std::string& text)
{
    // getline drops the line ends, and a final one adds no empty last line. Whether the text ends
    // in a newline therefore has to be checked on the text itself.
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

/** root (Group, StateSet A)
  *  +- MatrixTransform -- geodeG
  *  +- Switch ----------- geodeG          (the same geode again)
  *  +- LOD -------------- geodeH
  * geodeG: quad geometry (4 vertices, 1 quad, StateSet B on the geometry)
  * geodeH: triangle geometry (6 vertices, 2 triangles) and a line-strip drawable
  *         (4 vertices, 3 lines) that is not a Geometry. */
struct MixedScene
{
    // The initialisers create all the objects first, and the constructor body then only links
    // them. The references held here also let a test name any node directly.
    kiv::ref_ptr<kiv::Group> root = new kiv::Group;
    kiv::ref_ptr<kiv::MatrixTransform> transform = new kiv::MatrixTransform;
    kiv::ref_ptr<kiv::Switch> switchNode = new kiv::Switch;
    kiv::ref_ptr<kiv::LOD> lod = new kiv::LOD;
    kiv::ref_ptr<kiv::Geode> geodeG = new kiv::Geode;
    kiv::ref_ptr<kiv::Geode> geodeH = new kiv::Geode;
    kiv::ref_ptr<kiv::Geometry> quad = makeGeometry(GL_QUADS, 4);
    kiv::ref_ptr<kiv::Geometry> triangles = makeGeometry(GL_TRIANGLES, 6);
    kiv::ref_ptr<LineStripDrawable> strip = new LineStripDrawable;

    MixedScene()
    {
        // Two StateSets in all: this one is met once and the quad's twice, through both parents of
        // geodeG, which gives 2 unique and 3 instanced.
        root->setStateSet(new kiv::StateSet);
        quad->setStateSet(new kiv::StateSet);
        geodeG->addDrawable(quad.get());
        geodeH->addDrawable(triangles.get());
        geodeH->addDrawable(strip.get());
        transform->addChild(geodeG.get());
        // Second parent of geodeG. This is what makes the instanced counts exceed the unique ones:
        // everything below geodeG is met twice.
        switchNode->addChild(geodeG.get(), true);
        // The walk takes all children, so the distance range does not decide whether geodeH is
        // counted.
        lod->addChild(geodeH.get(), 0.0f, 1000.0f);
        root->addChild(transform.get());
        root->addChild(switchNode.get());
        root->addChild(lod.get());
    }
};

TEST(StatsVisitor, NamesCarryTheirQuoteMarksAndTraversalCoversAllChildren)
{
    kivUtil::StatsVisitor stats;
    // The quote marks are part of the returned string, hence the escaped ones inside the literal.
    EXPECT_STREQ(stats.libraryName(), "\"kivUtil\"");
    EXPECT_STREQ(stats.className(), "\"StatsVisitor\"");
    EXPECT_EQ(stats.getTraversalMode(), kiv::NodeVisitor::TRAVERSE_ALL_CHILDREN);
}

TEST(StatsVisitor, PrintWritesTheTableLineByLine)
{
    MixedScene scene;
    kivUtil::StatsVisitor stats;
    // The walk fills the sets of distinct objects and the instanced totals; the unique vertex and
    // primitive totals come only with totalUpStats.
    scene.root->accept(stats);
    stats.totalUpStats();

    std::ostringstream out;
    stats.print(out);

    // Unique vertices 4 + 6 + 4, instanced 4*2 + 6 + 4; unique primitives 1 + 2 + 3,
    // instanced 1*2 + 2 + 3.
    const std::vector<std::string> expected = {
        "Object Type\t#Unique\t#Instanced",
        "StateSet      \t2\t3",
        "Group      \t1\t1",
        "Transform  \t1\t1",
        "LOD        \t1\t1",
        "Switch     \t1\t1",
        "Geode      \t2\t3",
        "Drawable   \t3\t4",
        "Geometry   \t2\t3",
        "Vertices   \t14\t18",
        "Primitives \t6\t7",
    };
    const std::string text = out.str();
    // Has to stop the test here, since back() on an empty string is undefined.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const std::vector<std::string> lines = splitLines(text);
    // Also an assertion, because the loop below indexes lines by the size of expected.
    ASSERT_EQ(lines.size(), expected.size()) << text;
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << "line " << i + 1;
}

TEST(StatsVisitor, PrintDoesNotTotalUpAndWritesDecimalWhateverTheStreamBase)
{
    MixedScene scene;
    kivUtil::StatsVisitor stats;
    scene.root->accept(stats);

    // Without totalUpStats the unique record is still empty.
    std::ostringstream before;
    // print only reads the records. The instanced column is already complete after the walk, while
    // the unique one still holds 0.
    stats.print(before);
    std::vector<std::string> lines = splitLines(before.str());
    // One header and ten rows; index 9 is the vertices row and index 10 the primitives row.
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[9], "Vertices   \t0\t18");
    EXPECT_EQ(lines[10], "Primitives \t0\t7");

    // A stream left in hexadecimal still gets decimal counts (18 would read "12"), and keeps
    // its own base afterwards.
    stats.totalUpStats();
    std::ostringstream hexOut;
    hexOut << std::hex;
    stats.print(hexOut);
    lines = splitLines(hexOut.str());
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[9], "Vertices   \t14\t18");
    EXPECT_EQ(lines[10], "Primitives \t6\t7");
    // 255 is written as ff only if the stream is still hexadecimal, and no label in the table
    // contains those letters.
    hexOut << 255;
    EXPECT_NE(hexOut.str().find("ff"), std::string::npos);
}

TEST(StatsVisitor, GeodeSharedByTwoGroupsIsOneUniqueAndTwoInstanced)
{
    // Two groups under a root reach the same geode; the geode and its geometry share one
    // StateSet object.
    kiv::ref_ptr<kiv::StateSet> shared = new kiv::StateSet;
    kiv::ref_ptr<kiv::Geometry> geometry = makeGeometry(GL_TRIANGLES, 9);
    geometry->setStateSet(shared.get());
    kiv::ref_ptr<kiv::Geode> geode = new kiv::Geode;
    geode->setStateSet(shared.get());
    geode->addDrawable(geometry.get());

    kiv::ref_ptr<kiv::Group> root = new kiv::Group;
    kiv::ref_ptr<kiv::Group> left = new kiv::Group;
    kiv::ref_ptr<kiv::Group> right = new kiv::Group;
    left->addChild(geode.get());
    right->addChild(geode.get());
    root->addChild(left.get());
    root->addChild(right.get());

    kivUtil::StatsVisitor stats;
    root->accept(stats);
    stats.totalUpStats();

    // The root, left and right are three distinct groups, each reached once, so both group counts
    // are 3.
    EXPECT_EQ(stats._uniqueGroups.size(), 3u);
    EXPECT_EQ(stats._instancedGroupCount, 3u);
    EXPECT_EQ(stats._uniqueGeodes.size(), 1u);
    EXPECT_EQ(stats._instancedGeodeCount, 2u);
    EXPECT_EQ(stats._uniqueDrawables.size(), 1u);
    // The geode has a single drawable, which is visited once for each of the geode's two parents.
    EXPECT_EQ(stats._instancedDrawableCount, 2u);
    EXPECT_EQ(stats._uniqueGeometries.size(), 1u);
    EXPECT_EQ(stats._instancedGeometryCount, 2u);
    // Reached on the geode and on the geometry, twice each: four visits of one object.
    EXPECT_EQ(stats._uniqueStateSets.size(), 1u);
    EXPECT_EQ(stats._instancedStateSetCount, 4u);
    // Looking the object up by address shows that the one entry is the shared StateSet itself.
    EXPECT_EQ(stats._uniqueStateSets.count(shared.get()), 1u);

    EXPECT_EQ(stats._uniqueStatistics._vertexTotal, 9u);
    EXPECT_EQ(stats._instancedStatistics._vertexTotal, 18u);
    // 9 vertices make 3 triangles, and two visits make 6. at() throws if the mode was never
    // counted, which fails the test as well.
    EXPECT_EQ(stats._uniqueStatistics.getPrimitiveCountMap().at(GL_TRIANGLES), 3u);
    EXPECT_EQ(stats._instancedStatistics.getPrimitiveCountMap().at(GL_TRIANGLES), 6u);
}

// Switch, LOD and MatrixTransform are all groups by type, as the shared node pointer shows, yet
// none of them may add to the group count.
TEST(StatsVisitor, EachNodeKindCountsOnlyItself)
{
    struct Case
    {
        const char* name;
        kiv::ref_ptr<kiv::Group> node;
        unsigned int groups, switches, lods, transforms;
    };
    // Each row has a single 1, in the column of its own kind; the zeros check that a visit is not
    // counted a second time under a base type.
    const Case cases[] = {
        { "group", new kiv::Group, 1, 0, 0, 0 },
        { "switch", new kiv::Switch, 0, 1, 0, 0 },
        { "lod", new kiv::LOD, 0, 0, 1, 0 },
        { "matrix_transform", new kiv::MatrixTransform, 0, 0, 0, 1 },
    };
    // The visitor is created anew for each case, so no counts carry over from one kind to the
    // next.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        kiv::ref_ptr<kiv::Geode> geode = new kiv::Geode;
        c.node->addChild(geode.get());
        kivUtil::StatsVisitor stats;
        c.node->accept(stats);
        EXPECT_EQ(stats._instancedGroupCount, c.groups);
        // The unique set is compared as well as the counter, since the two are separate members
        // and could get out of step.
        EXPECT_EQ(stats._uniqueGroups.size(), c.groups);
        EXPECT_EQ(stats._instancedSwitchCount, c.switches);
        EXPECT_EQ(stats._uniqueSwitches.size(), c.switches);
        EXPECT_EQ(stats._instancedLODCount, c.lods);
        EXPECT_EQ(stats._uniqueLODs.size(), c.lods);
        EXPECT_EQ(stats._instancedTransformCount, c.transforms);
        EXPECT_EQ(stats._uniqueTransforms.size(), c.transforms);
        // The child below is reached through every kind.
        EXPECT_EQ(stats._instancedGeodeCount, 1u);
    }
}

TEST(StatsVisitor, PlainNodesCountOnlyTheirStateSet)
{
    kiv::ref_ptr<kiv::Node> node = new kiv::Node;
    node->setStateSet(new kiv::StateSet);
    kivUtil::StatsVisitor stats;
    node->accept(stats);
    EXPECT_EQ(stats._instancedStateSetCount, 1u);
    EXPECT_EQ(stats._uniqueStateSets.size(), 1u);
    // The counts cannot be negative, so a sum of 0 means that all three are 0.
    EXPECT_EQ(stats._instancedGroupCount + stats._instancedGeodeCount + stats._instancedTransformCount, 0u);
}

TEST(StatsVisitor, ResetForgetsEverythingAndCopiesKeepEverything)
{
    MixedScene scene;
    kivUtil::StatsVisitor stats;
    scene.root->accept(stats);
    stats.totalUpStats();

    // Both copies are made after totalUpStats and before reset, so they hold full records and
    // would show it if they shared state with the original.
    kivUtil::StatsVisitor copy(stats);
    kivUtil::StatsVisitor assigned;
    assigned = stats;

    stats.reset();
    EXPECT_EQ(stats._instancedGeodeCount, 0u);
    EXPECT_EQ(stats._instancedStateSetCount, 0u);
    // The sets are emptied along with the counters; an entry left behind would keep an object from
    // counting as new in the next walk.
    EXPECT_TRUE(stats._uniqueDrawables.empty());
    EXPECT_TRUE(stats._uniqueStateSets.empty());
    // The nested statistics records have to be cleared too, both the instanced and the unique one.
    EXPECT_EQ(stats._instancedStatistics._vertexTotal, 0u);
    EXPECT_TRUE(stats._instancedStatistics.getPrimitiveCountMap().empty());
    EXPECT_EQ(stats._uniqueStatistics._vertexTotal, 0u);

    for (const kivUtil::StatsVisitor* other : { &copy, &assigned })
    {
        // geodeG is met twice and geodeH once, which makes 3 visits of 2 geodes.
        EXPECT_EQ(other->_instancedGeodeCount, 3u);
        EXPECT_EQ(other->_uniqueGeodes.size(), 2u);
        EXPECT_EQ(other->_uniqueDrawables.size(), 3u);
        EXPECT_EQ(other->_instancedStatistics._vertexTotal, 18u);
        EXPECT_EQ(other->_uniqueStatistics._vertexTotal, 14u);
        EXPECT_EQ(other->getTraversalMode(), kiv::NodeVisitor::TRAVERSE_ALL_CHILDREN);
    }

    // A second walk after reset counts the scene afresh rather than on top.
    scene.root->accept(stats);
    // Counting on top of the old figures would give 6 geodes if reset had left them.
    EXPECT_EQ(stats._instancedGeodeCount, 3u);
    EXPECT_EQ(stats._instancedStatistics._vertexTotal, 18u);
}

TEST(StatsVisitor, TotalUpStatsRecountsRatherThanAccumulates)
{
    MixedScene scene;
    kivUtil::StatsVisitor stats;
    scene.root->accept(stats);
    stats.totalUpStats();
    // The second call must give the same figures: adding to the first would make 28 vertices
    // instead of 14.
    stats.totalUpStats();
    EXPECT_EQ(stats._uniqueStatistics._vertexTotal, 14u);
    EXPECT_EQ(stats._uniqueStatistics.getPrimitiveCountMap().at(GL_LINE_STRIP), 3u);
    EXPECT_EQ(stats._uniqueStatistics.getPrimitiveCountMap().at(GL_QUADS), 1u);
}

}
